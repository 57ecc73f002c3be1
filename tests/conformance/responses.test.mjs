// The Responses dialect driven by the official JavaScript client library
// against the built gateway: a buffered turn, a streamed turn with a
// function tool through the library's stream helper (which refuses events
// out of their order), and continued turns by previous_response_id.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import OpenAI from "openai";

import { startFakeUpstream, startGateway } from "./gateway.mjs";

// The fake upstream answers every request with a structured tool call (as
// tool-call deltas when streamed), so each turn ends in a function call item.
const model = "vastolin/caller";

let upstream;
let gateway;
let client;

before(async () => {
  upstream = await startFakeUpstream();
  gateway = await startGateway([
    { name: "caller", baseURL: upstream.recipeURL("fault=tool_calls,events=4,model=caller"), model: "caller", tools: true },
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
