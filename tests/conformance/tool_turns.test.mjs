// Answers of upstreams that behave as real OpenAI-compatible servers do, as
// the official client libraries read them through the built gateway: tool
// calls that repeat their whole name in every fragment and carry no id, or
// split their name in pieces; a content-filtered answer with nothing in it;
// a FastAPI-style 422 for a request the server finds invalid. The calls
// reach the libraries whole, with an id they can answer, and the answer
// reaches the upstream as a tool message that names the call; the filter
// and the 422 are the libraries' filtered answer and bad-request error, and
// the route serves the next request. Buffered and streamed.
import assert from "node:assert/strict";
import { once } from "node:events";
import http from "node:http";
import { after, before, test } from "node:test";

// The runtime's own fetch, as in responses.test.mjs.
import "openai/shims/web";
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";

import { startGateway } from "./gateway.mjs";

// ---------------------------------------------------------------------------
// The upstream: one chat-completions server whose path names its behaviour
// (/<name>/v1/chat/completions), answering as the request's "stream" asks.
// A request that ends in a tool message, or asks "Say hello.", is answered
// with plain text; any other request gets the named behaviour.

const argPieces = ['{"q"', ':"al', 'pha"}'];
const joinedArgs = argPieces.join("");
const plainText = "Done.";
const harmless = "Say hello.";
const question = "Look up alpha.";

const finished = (message, finish, deltas) => ({ message: { role: "assistant", ...message }, finish, deltas });
const calling = (call, fragments) =>
  finished(
    { content: null, tool_calls: [{ type: "function", ...call }] },
    "tool_calls",
    fragments.map((f) => ({ tool_calls: [{ index: 0, ...f }] })),
  );

const behaviours = {
  // The whole name in every fragment, and no id anywhere.
  repeated: calling(
    { function: { name: "lookup", arguments: joinedArgs } },
    argPieces.map((piece) => ({ type: "function", function: { name: "lookup", arguments: piece } })),
  ),
  // The name in two pieces; the id on the first fragment only.
  split: calling({ id: "call_s1", function: { name: "lookup", arguments: joinedArgs } }, [
    { id: "call_s1", type: "function", function: { name: "look", arguments: "" } },
    { function: { name: "up", arguments: argPieces[0] } },
    ...argPieces.slice(1).map((piece) => ({ function: { arguments: piece } })),
  ]),
  // The content filter stopped the answer before it said anything.
  filtered: finished({ content: null }, "content_filter", []),
  invalid: {
    status: 422,
    error: { detail: [{ type: "string_type", loc: ["body", "messages", 0, "content"], msg: "Input should be a valid string" }] },
  },
};
const text = finished({ content: plainText }, "stop", [{ content: plainText }]);

// The request bodies each behaviour was sent, in order.
const seen = Object.fromEntries(Object.keys(behaviours).map((name) => [name, []]));

function answer(res, request, behaviour) {
  const send = (status, type, body) => res.writeHead(status, { "content-type": type }).end(body);
  if (behaviour.error) return send(behaviour.status, "application/json", JSON.stringify(behaviour.error));
  const head = { id: "chatcmpl-fake", created: 1700000000, model: request.model };
  const usage = { prompt_tokens: 5, completion_tokens: 3, total_tokens: 8 };
  if (!request.stream) {
    const choice = { index: 0, message: behaviour.message, finish_reason: behaviour.finish };
    return send(200, "application/json", JSON.stringify({ ...head, object: "chat.completion", choices: [choice], usage }));
  }
  const chunk = (delta, finish_reason = null) => ({
    ...head,
    object: "chat.completion.chunk",
    choices: [{ index: 0, delta, finish_reason }],
  });
  const chunks = [chunk({ role: "assistant", content: "" }), ...behaviour.deltas.map((d) => chunk(d))];
  chunks.push(chunk({}, behaviour.finish));
  if (request.stream_options?.include_usage) chunks.push({ ...head, object: "chat.completion.chunk", choices: [], usage });
  send(200, "text/event-stream", chunks.map((c) => `data: ${JSON.stringify(c)}\n\n`).join("") + "data: [DONE]\n\n");
}

async function startUpstream() {
  const server = http.createServer(async (req, res) => {
    let raw = "";
    for await (const piece of req.setEncoding("utf8")) raw += piece;
    const name = /^\/(\w+)\/v1\/chat\/completions$/.exec(req.url)?.[1];
    if (req.method !== "POST" || !behaviours[name]) return res.writeHead(404).end();
    const request = JSON.parse(raw);
    seen[name].push(request);
    const last = JSON.stringify(request.messages.at(-1));
    const plain = request.messages.at(-1).role === "tool" || last.includes(harmless);
    answer(res, request, plain ? text : behaviours[name]);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return server;
}

let server;
let gateway;
let openai;
let anthropic;

before(async () => {
  server = await startUpstream();
  const base = `http://127.0.0.1:${server.address().port}`;
  gateway = await startGateway(
    Object.keys(behaviours).map((name) => ({ name, baseURL: `${base}/${name}/v1`, model: name, tools: true })),
  );
  openai = new OpenAI({ apiKey: gateway.key, baseURL: `${gateway.url}/v1`, maxRetries: 0 });
  anthropic = new Anthropic({ apiKey: gateway.key, baseURL: gateway.url, maxRetries: 0 });
});

after(async () => {
  try {
    await gateway?.stop();
  } finally {
    server?.closeAllConnections();
    if (server) await new Promise((done) => server.close(done));
  }
});

// Runs send and returns what it gave with the one request the upstream
// named by model was sent meanwhile.
async function sentOnce(model, send) {
  const list = seen[model.replace("vastolin/", "")];
  const before = list.length;
  const result = await send();
  assert.equal(list.length, before + 1, `${model}: one upstream request`);
  return { result, request: list.at(-1) };
}

// The continued turn reached the upstream as the call and its answer, both
// under the id the library was given.
function checkAnswered(request, id, what) {
  const call = request.messages.find((m) => m.role === "assistant" && m.tool_calls)?.tool_calls?.[0];
  assert.equal(call?.id, id, `${what}: the assistant's call upstream`);
  assert.equal(call.function.name, "lookup", `${what}: the call's name upstream`);
  assert.equal(request.messages.find((m) => m.role === "tool")?.tool_call_id, id, `${what}: the tool message upstream`);
}

const modes = [
  { stream: false, mode: "buffered" },
  { stream: true, mode: "streamed" },
];
const callers = [
  { model: "vastolin/repeated", anthropicId: /^toolu_/, callId: /^call_/ },
  { model: "vastolin/split", anthropicId: /^call_s1$/, callId: /^call_s1$/ },
];

// ---------------------------------------------------------------------------
// Tool calls.

const anthropicTool = {
  name: "lookup",
  description: "Looks a word up",
  input_schema: { type: "object", properties: { q: { type: "string" } } },
};
const anthropicSend = (stream, body) =>
  stream ? anthropic.messages.stream(body).finalMessage() : anthropic.messages.create(body);

test("anthropic messages: a repeated or split name and a missing id give one answerable tool_use", async () => {
  for (const { model, anthropicId } of callers) {
    for (const { stream, mode } of modes) {
      const what = `${model} ${mode}`;
      const body = { model, max_tokens: 256, tools: [anthropicTool], messages: [{ role: "user", content: question }] };
      const message = await anthropicSend(stream, body);
      assert.equal(message.stop_reason, "tool_use", `${what}: stop_reason`);
      assert.equal(message.content.length, 1, `${what}: one block`);
      const [call] = message.content;
      assert.equal(call.type, "tool_use", what);
      assert.equal(call.name, "lookup", `${what}: name`);
      assert.match(call.id, anthropicId, `${what}: id`);
      assert.deepEqual(call.input, { q: "alpha" }, `${what}: input`);

      const { result, request } = await sentOnce(model, () =>
        anthropicSend(stream, {
          ...body,
          messages: [
            ...body.messages,
            { role: "assistant", content: message.content },
            { role: "user", content: [{ type: "tool_result", tool_use_id: call.id, content: "alpha: the first letter" }] },
          ],
        }),
      );
      assert.deepEqual(result.content, [{ type: "text", text: plainText }], `${what}: the answered turn`);
      checkAnswered(request, call.id, what);
    }
  }
});

const responsesTool = {
  type: "function",
  name: "lookup",
  description: "Looks a word up",
  strict: false,
  parameters: { type: "object", properties: { q: { type: "string" } } },
};

// The text of a response's message items.
const messageText = (response) =>
  response.output
    .filter((item) => item.type === "message")
    .flatMap((item) => item.content.map((part) => part.text))
    .join("");

// The response and, streamed, the events the library's stream helper read.
async function respond(stream, body) {
  if (!stream) return { response: await openai.responses.create(body), events: [] };
  const helper = openai.responses.stream(body);
  const events = [];
  for await (const event of helper) events.push(event);
  events.forEach((event, i) => assert.equal(event.sequence_number, i, `sequence number of ${event.type}`));
  return { response: await helper.finalResponse(), events };
}

test("responses: a repeated or split name and a missing id give one answerable function_call", async () => {
  for (const { model, callId } of callers) {
    for (const { stream, mode } of modes) {
      const what = `${model} ${mode}`;
      const body = { model, input: question, tools: [responsesTool] };
      const { response, events } = await respond(stream, body);
      assert.equal(response.status, "completed", `${what}: status`);
      assert.deepEqual(response.output.map((item) => item.type), ["function_call"], `${what}: output`);
      const [call] = response.output;
      assert.equal(call.name, "lookup", `${what}: name`);
      assert.match(call.call_id, callId, `${what}: call_id`);
      assert.equal(call.arguments, joinedArgs, `${what}: arguments`);
      if (stream) {
        for (const type of ["response.output_item.added", "response.output_item.done"]) {
          const named = events.filter((e) => e.type === type).map((e) => [e.item.type, e.item.name, e.item.call_id]);
          assert.deepEqual(named, [["function_call", "lookup", call.call_id]], `${what}: ${type}`);
        }
        assert.equal(events.at(-1).type, "response.completed", `${what}: last event`);
      }

      // Answered by the stored turn, and by the whole history.
      const output = { type: "function_call_output", call_id: call.call_id, output: "alpha: the first letter" };
      for (const [how, next] of [
        ["previous_response_id", { previous_response_id: response.id, input: [output] }],
        ["the whole input", { input: [{ role: "user", content: question }, ...response.output, output] }],
      ]) {
        const { result, request } = await sentOnce(model, () => respond(stream, { model, tools: [responsesTool], ...next }));
        assert.equal(result.response.status, "completed", `${what} by ${how}: status`);
        assert.equal(messageText(result.response), plainText, `${what} by ${how}: text`);
        checkAnswered(request, call.call_id, `${what} by ${how}`);
      }
    }
  }
});

// ---------------------------------------------------------------------------
// A filtered answer, and a request the upstream finds invalid: the route
// goes on serving.

const filtered = "vastolin/filtered";
const invalid = "vastolin/invalid";

// The text and finish of a chat completion, buffered or gathered from its chunks.
async function chat(stream, body) {
  if (!stream) {
    const { choices } = await openai.chat.completions.create(body);
    return { content: choices[0].message.content ?? "", finish: choices[0].finish_reason };
  }
  let content = "";
  let finish = null;
  for await (const chunk of await openai.chat.completions.create({ ...body, stream: true })) {
    content += chunk.choices[0]?.delta?.content ?? "";
    finish = chunk.choices[0]?.finish_reason ?? finish;
  }
  return { content, finish };
}

// Each dialect's harmless request to model, answered with the plain text.
const hello = [{ role: "user", content: harmless }];
const served = {
  async chat(model, stream) {
    assert.deepEqual(await chat(stream, { model, messages: hello }), { content: plainText, finish: "stop" });
  },
  async anthropic(model, stream) {
    const message = await anthropicSend(stream, { model, max_tokens: 64, messages: hello });
    assert.deepEqual(message.content, [{ type: "text", text: plainText }]);
  },
  async responses(model, stream) {
    const { response } = await respond(stream, { model, input: harmless });
    assert.equal(messageText(response), plainText);
  },
};

test("an empty filtered answer is each library's filtered answer, and the route serves the next request", async () => {
  const messages = [{ role: "user", content: question }];
  for (const { stream, mode } of modes) {
    const { result: answer } = await sentOnce(filtered, () => chat(stream, { model: filtered, messages }));
    assert.deepEqual(answer, { content: "", finish: "content_filter" }, `chat ${mode}`);
    await served.chat(filtered, stream);

    const { result: message } = await sentOnce(filtered, () =>
      anthropicSend(stream, { model: filtered, max_tokens: 64, messages }),
    );
    assert.equal(message.stop_reason, "refusal", `anthropic ${mode}: stop_reason`);
    assert.deepEqual(message.content, [], `anthropic ${mode}: content`);
    await served.anthropic(filtered, stream);

    // The stream helper gathers only a completed response; the incomplete
    // one is what the last event carries.
    const { result } = await sentOnce(filtered, () => respond(stream, { model: filtered, input: question }));
    if (stream) assert.equal(result.events.at(-1).type, "response.incomplete", `responses ${mode}: last event`);
    const response = stream ? result.events.at(-1).response : result.response;
    assert.equal(response.status, "incomplete", `responses ${mode}: status`);
    assert.deepEqual(response.incomplete_details, { reason: "content_filter" }, `responses ${mode}: incomplete_details`);
    await served.responses(filtered, stream);
  }
});

test("a FastAPI-style 422 is each library's bad-request error with its reason, and the route serves the next request", async () => {
  const reason = "Input should be a valid string";
  const refused = async (what, send, errorClass) => {
    await sentOnce(invalid, () =>
      assert.rejects(send(), (err) => {
        assert.ok(err instanceof errorClass, `${what}: ${err}`);
        assert.equal(err.status, 400, what);
        assert.ok(err.message.includes(reason), `${what}: ${err.message}`);
        return true;
      }),
    );
  };
  const messages = [{ role: "user", content: question }];
  for (const { stream, mode } of modes) {
    await refused(`chat ${mode}`, () => chat(stream, { model: invalid, messages }), OpenAI.BadRequestError);
    await served.chat(invalid, stream);
    const anthropicBody = { model: invalid, max_tokens: 64, messages };
    await refused(`anthropic ${mode}`, () => anthropicSend(stream, anthropicBody), Anthropic.BadRequestError);
    await served.anthropic(invalid, stream);
    await refused(`responses ${mode}`, () => respond(stream, { model: invalid, input: question }), OpenAI.BadRequestError);
    await served.responses(invalid, stream);
  }
});
