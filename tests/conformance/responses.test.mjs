// The Responses dialect driven by the official JavaScript client library
// against the built gateway: a buffered turn, a streamed turn with a
// function tool through the library's stream helper (which refuses events
// out of their order), continued turns by previous_response_id, a streamed
// text answer, a stream that breaks after its first text, which ends in a
// failed response after the text the helper gathered, and a custom tool's
// calls streamed and sent back.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

// The runtime's own fetch, not the library's bundled node-fetch: under
// Node.js 18 its check for a cut chunked body reports "Premature close" for
// every stream, which ends cleanly through the runtime's fetch and through
// node-fetch under Node.js 20.
import "openai/shims/web";
import OpenAI from "openai";

import { startFakeUpstream, startGateway } from "./gateway.mjs";

// The fake upstream's "caller" answers every request with a structured tool
// call (as tool-call deltas when streamed), so each of its turns ends in a
// function call item. "writer" answers text of `events` pieces of 16 bytes
// each; "breaker" streams half of its pieces and then breaks the connection.
const model = "vastolin/caller";
const fakeText = (events) => "lorem ipsum dolor sit amet consectetur adipiscing elit sed do ".repeat(2).slice(0, events * 16);

let upstream;
let gateway;
let client;

before(async () => {
  upstream = await startFakeUpstream();
  gateway = await startGateway([
    { name: "caller", baseURL: upstream.recipeURL("fault=tool_calls,events=4,model=caller"), model: "caller", tools: true },
    { name: "writer", baseURL: upstream.recipeURL("events=3,model=writer"), model: "writer" },
    { name: "breaker", baseURL: upstream.recipeURL("fault=reset_mid_body,events=4,model=breaker"), model: "breaker" },
    // Upstreams that read a request as the official API does (see the
    // block at the end): "checker" answers text, as JSON when asked for it;
    // "pair" makes two calls side by side.
    { name: "checker", baseURL: upstream.recipeURL("checks=1,events=3,model=checker"), model: "checker" },
    { name: "pair", baseURL: upstream.recipeURL("fault=tool_calls,calls=2,events=2,checks=1,model=pair"), model: "pair", tools: true },
  ]);
  client = new OpenAI({ apiKey: gateway.key, baseURL: `${gateway.url}/v1`, maxRetries: 0 });
});

after(async () => {
  try {
    await gateway?.stop();
  } finally {
    await upstream?.stop();
  }
});

const lookup = {
  type: "function",
  name: "lookup",
  description: "Looks a word up",
  strict: false,
  parameters: { type: "object", properties: { word: { type: "string" } } },
};

// The text of a response's message items, as output_text parts in order
// (the stream helper of the client library adds no output_text of its own).
const messageText = (response) =>
  response.output
    .filter((item) => item.type === "message")
    .flatMap((item) => item.content.filter((part) => part.type === "output_text").map((part) => part.text))
    .join("");

function checkCompleted(response, what) {
  assert.match(response.id, /^resp_[A-Za-z0-9_-]{12}$/, `${what}: id`);
  assert.equal(response.object, "response", `${what}: object`);
  assert.equal(response.status, "completed", `${what}: status`);
  assert.ok(Array.isArray(response.output) && response.output.length > 0, `${what}: output items`);
  for (const item of response.output) {
    assert.equal(item.status, "completed", `${what}: item status`);
    assert.ok(item.type === "message" || item.type === "function_call", `${what}: item type ${item.type}`);
  }
  assert.equal(typeof response.usage?.input_tokens, "number", `${what}: usage`);
  assert.equal(response.usage.total_tokens, response.usage.input_tokens + response.usage.output_tokens);
}

test("responses: buffered, continued, streamed with a function tool, and its outputs sent back", async () => {
  // Buffered.
  const first = await client.responses.create({ model, input: "Say hello.", instructions: "Be brief." });
  checkCompleted(first, "buffered turn");
  assert.equal(first.store, true, "buffered turn: stored");
  assert.equal(first.previous_response_id, null);

  // Continued by its id.
  const second = await client.responses.create({ model, previous_response_id: first.id, input: "Once more." });
  checkCompleted(second, "continued turn");
  assert.equal(second.previous_response_id, first.id);

  // Streamed with a function tool: every event passes the stream helper,
  // numbered from 0 without gaps; the call is done before the turn
  // completes, and the completed event comes last.
  const stream = client.responses.stream({ model, input: "Look up 'gateway'.", tools: [lookup] });
  const events = [];
  for await (const event of stream) events.push(event);
  const streamed = await stream.finalResponse();
  assert.ok(events.length >= 3, "streamed turn: events");
  events.forEach((event, i) => assert.equal(event.sequence_number, i, `sequence number of ${event.type}`));
  assert.equal(events[0].type, "response.created");
  assert.equal(events[0].response.store, false);
  assert.equal(events.at(-1).type, "response.completed");
  assert.ok(!events.some((e) => e.type === "response.failed"), "streamed turn: no failure");
  checkCompleted(streamed, "streamed turn");
  assert.equal(streamed.id, events[0].response.id, "streamed turn: one id");
  const calls = streamed.output.filter((item) => item.type === "function_call");
  assert.ok(calls.length > 0, "streamed turn: a function call");
  for (const call of calls) {
    assert.match(call.id, /^fc_/);
    assert.ok(call.call_id, "function call: call_id");
    const done = events.findIndex((e) => e.type === "response.output_item.done" && e.item.id === call.id);
    assert.ok(done > 0 && done < events.length - 1, `function call ${call.id} done before completion`);
    // (The library adds parsed arguments of its own to the final response.)
    for (const member of ["id", "type", "status", "call_id", "name", "arguments"])
      assert.equal(events[done].item[member], call[member], `function call ${call.id}: ${member}`);
  }

  // The calls' outputs go back in the continued turn.
  const answered = await client.responses.create({
    model,
    previous_response_id: streamed.id,
    input: calls.map((call) => ({ type: "function_call_output", call_id: call.call_id, output: "a gateway is a door" })),
  });
  checkCompleted(answered, "turn with the function outputs");
  assert.equal(answered.previous_response_id, streamed.id);

  // An unknown id is the gateway's 404.
  await assert.rejects(
    client.responses.create({ model, previous_response_id: "resp_unknown00000", input: "x" }),
    (err) => err.status === 404,
  );
});

test("responses: a streamed text answer through the stream helper", async () => {
  const stream = client.responses.stream({ model: "vastolin/writer", input: "Say something." });
  const deltas = [];
  stream.on("response.output_text.delta", (event) => deltas.push(event.delta));
  const events = [];
  for await (const event of stream) events.push(event);
  const answer = await stream.finalResponse();
  events.forEach((event, i) => assert.equal(event.sequence_number, i, `sequence number of ${event.type}`));
  assert.deepEqual(deltas, [fakeText(3).slice(0, 16), fakeText(3).slice(16, 32), fakeText(3).slice(32)]);
  checkCompleted(answer, "streamed text answer");
  assert.equal(answer.model, "vastolin/writer");
  assert.equal(messageText(answer), fakeText(3));
  assert.equal(answer.output.length, 1);
  assert.equal(answer.output[0].type, "message");
  assert.equal(answer.output[0].id, events.find((e) => e.type === "response.output_item.added").item.id);
});

test("responses: a stream that breaks after its first text ends as a failed response", async () => {
  // Continued from a stored turn, so the failed response shows what it continued.
  const first = await client.responses.create({ model: "vastolin/writer", input: "Say hello." });
  checkCompleted(first, "stored turn");

  const stream = client.responses.stream({ model: "vastolin/breaker", previous_response_id: first.id, input: "Go on." });
  const events = [];
  for await (const event of stream) events.push(event);
  // The helper ends with what it gathered from the events, the text as far
  // as it came; the failure itself is the response the last event carries.
  const gathered = await stream.finalResponse();
  const failed = events.at(-1).response;

  assert.deepEqual(
    events.map((e) => e.type),
    [
      "response.created",
      "response.in_progress",
      "response.output_item.added",
      "response.content_part.added",
      "response.output_text.delta",
      "response.output_text.delta",
      "response.failed",
    ],
  );
  events.forEach((event, i) => assert.equal(event.sequence_number, i, `sequence number of ${event.type}`));
  assert.equal(gathered.id, events[0].response.id);
  assert.equal(messageText(gathered), fakeText(2));
  assert.equal(failed.id, events[0].response.id);
  assert.equal(failed.object, "response");
  assert.equal(failed.status, "failed");
  assert.deepEqual(failed.error, {
    code: "provider_request_failed",
    message: "provider stream ended before completion; retry the request",
  });
  assert.equal(typeof failed.created_at, "number");
  assert.equal(failed.model, events[0].response.model);
  assert.equal(failed.previous_response_id, first.id);
  assert.equal(failed.store, false);
  // The text as far as it came, in the item the events announced.
  assert.equal(failed.output.length, 1);
  const [item] = failed.output;
  assert.equal(item.id, events[2].item.id);
  assert.equal(item.type, "message");
  assert.equal(item.status, "incomplete");
  assert.equal(item.content[0].text, fakeText(2));

  // Nothing was stored under the failed response's id.
  await assert.rejects(
    client.responses.create({ model: "vastolin/writer", previous_response_id: failed.id, input: "x" }),
    (err) => err.status === 404,
  );
});

// ---------------------------------------------------------------------------
// Histories a real upstream takes, and structured output. "checker" and
// "pair" refuse, as the official API does, a history whose tool messages do
// not answer the calls of the assistant message before them; "checker"
// answers {"text": ...} when "response_format" asks for JSON.

const saidSchema = {
  type: "json_schema",
  name: "said",
  schema: { type: "object", properties: { text: { type: "string" } }, required: ["text"], additionalProperties: false },
  strict: true,
};

test("responses: structured output asked in text.format, buffered and streamed", async () => {
  const parsed = await client.responses.parse({ model: "vastolin/checker", input: "Say something.", text: { format: saidSchema } });
  checkCompleted(parsed, "buffered structured output");
  assert.deepEqual(parsed.output_parsed, { text: fakeText(3) });
  assert.deepEqual(parsed.text, { format: saidSchema });

  const stream = client.responses.stream({ model: "vastolin/checker", input: "Say something.", text: { format: saidSchema } });
  const events = [];
  for await (const event of stream) events.push(event);
  const streamed = await stream.finalResponse();
  checkCompleted(streamed, "streamed structured output");
  assert.deepEqual(JSON.parse(messageText(streamed)), { text: fakeText(3) });
  assert.deepEqual(events.at(-1).response.text, { format: saidSchema });

  // Plain text is the default, and is what the result names.
  const plain = await client.responses.create({ model: "vastolin/checker", input: "Say something." });
  assert.equal(messageText(plain), fakeText(3));
  assert.deepEqual(plain.text, { format: { type: "text" } });
});

// The outputs of both calls, as a client sends them back.
const outputsOf = (calls) =>
  calls.map((call) => ({ type: "function_call_output", call_id: call.call_id, output: `looked up by ${call.call_id}` }));

test("responses: calls made side by side go back with their outputs as the library returned them", async () => {
  const stream = client.responses.stream({ model: "vastolin/pair", input: "Look up two words.", tools: [lookup], store: false });
  for await (const event of stream) assert.notEqual(event.type, "response.failed");
  const first = await stream.finalResponse();
  const calls = first.output.filter((item) => item.type === "function_call");
  assert.equal(calls.length, 2, "two calls side by side");
  assert.notEqual(calls[0].call_id, calls[1].call_id);

  const answered = await client.responses.create({
    model: "vastolin/pair",
    tools: [lookup],
    store: false,
    input: [{ role: "user", content: "Look up two words." }, ...calls, ...outputsOf(calls)],
  });
  checkCompleted(answered, "turn with both outputs");
});

test("responses: a later turn refers to the stored items of earlier answers", async () => {
  const greeting = await client.responses.create({ model: "vastolin/checker", input: "Say hello." });
  const looked = await client.responses.create({ model: "vastolin/pair", input: "Look up two words.", tools: [lookup] });
  assert.equal(greeting.store, true);
  assert.equal(looked.store, true);
  const calls = looked.output.filter((item) => item.type === "function_call");
  assert.equal(calls.length, 2);

  const reference = (item) => ({ type: "item_reference", id: item.id });
  const next = await client.responses.create({
    model: "vastolin/checker",
    input: [
      { role: "user", content: "Say hello." },
      reference(greeting.output[0]),
      { role: "user", content: "Look up two words." },
      ...calls.map(reference),
      ...outputsOf(calls),
    ],
  });
  checkCompleted(next, "turn of references");
  assert.equal(messageText(next), fakeText(3));

  await assert.rejects(
    client.responses.create({ model: "vastolin/checker", input: [{ type: "item_reference", id: "msg_unknown0000" }] }),
    (err) =>
      err.status === 400 &&
      err.error?.type === "invalid_request_error" &&
      err.error?.message ===
        'input[0] refers to item "msg_unknown0000", which is not stored here: it is unknown, expired, or belongs to another user',
  );
});

// A custom tool, as a coding client sends its patch tool: "pair" calls it
// twice, and takes the calls back only as the function calls the tool's
// messages answer.
const patchTool = {
  type: "custom",
  name: "x",
  description: "Applies a patch",
  format: { type: "grammar", syntax: "lark", definition: "start: /.+/" },
};

test("responses: a custom tool's calls through the stream helper, and their outputs sent back", async () => {
  const stream = client.responses.stream({
    model: "vastolin/pair",
    input: "Patch two files.",
    tools: [patchTool],
    tool_choice: "required",
    store: false,
  });
  const events = [];
  for await (const event of stream) events.push(event);
  const first = await stream.finalResponse();
  events.forEach((event, i) => assert.equal(event.sequence_number, i, `sequence number of ${event.type}`));
  assert.equal(first.status, "completed");
  const calls = first.output.filter((item) => item.type === "custom_tool_call");
  assert.equal(calls.length, 2, "two custom tool calls");
  for (const call of calls) {
    assert.match(call.id, /^ctc_/);
    assert.equal(call.name, "x");
    assert.equal(call.status, "completed");
    assert.equal(typeof call.input, "string");
    assert.ok(call.input.length > 0, "custom tool call: input");
    const deltas = events.filter((e) => e.type === "response.custom_tool_call_input.delta" && e.item_id === call.id);
    assert.equal(deltas.map((e) => e.delta).join(""), call.input, `custom tool call ${call.id}: deltas`);
    const done = events.find((e) => e.type === "response.custom_tool_call_input.done" && e.item_id === call.id);
    assert.equal(done?.input, call.input, `custom tool call ${call.id}: done`);
  }

  // Buffered, named by the choice, with the calls and their outputs of the
  // first turn: the upstream refuses a history whose tool messages answer
  // no call, so a 200 shows they went as the calls they answer.
  const answered = await client.responses.create({
    model: "vastolin/pair",
    tools: [patchTool],
    tool_choice: { type: "custom", name: "x" },
    store: false,
    input: [
      { role: "user", content: "Patch two files." },
      ...calls,
      ...calls.map((call) => ({ type: "custom_tool_call_output", call_id: call.call_id, output: "patched" })),
    ],
  });
  assert.equal(answered.status, "completed");
  assert.deepEqual(
    answered.output.map((item) => item.type),
    ["custom_tool_call", "custom_tool_call"],
  );

  // A hosted tool alone cannot meet "required": the gateway says so, and
  // nothing the upstream must refuse is sent.
  await assert.rejects(
    client.responses.create({
      model: "vastolin/checker",
      input: "Search.",
      tools: [{ type: "web_search" }],
      tool_choice: "required",
    }),
    (err) =>
      err.status === 400 &&
      err.error?.type === "invalid_request_error" &&
      /^tool_choice "required" cannot be met: this gateway does not offer the tools "web_search"/.test(
        err.error?.message,
      ),
  );
});
