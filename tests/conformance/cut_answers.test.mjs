// Answers that end short, as the official client libraries read them
// through the built gateway: the fake upstream cuts its answer at the
// request's max_tokens or at an output limit of its own and says "length",
// or its content filter stops it half way. Each library must learn that the
// answer is not whole, in its dialect's words: the chat completion's
// finish_reason, the Responses status with its incomplete_details (and a
// stream that ends with "response.incomplete"), the Anthropic stop_reason;
// buffered and streamed.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

// The runtime's own fetch, as in responses.test.mjs.
import "openai/shims/web";
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";

import { startFakeUpstream, startGateway } from "./gateway.mjs";

// "cutter" would write 8 pieces of 12 bytes, one token each, and is cut at
// the request's max_tokens when that is lower; "filter" writes 2 of its 4
// pieces before its content filter stops it.
const fakeText = (pieces) => "lorem ipsum dolor sit amet consectetur adipiscing elit sed do ".repeat(2).slice(0, pieces * 12);

let upstream;
let gateway;
let openai;
let anthropic;

before(async () => {
  upstream = await startFakeUpstream();
  gateway = await startGateway([
    { name: "cutter", baseURL: upstream.recipeURL("fault=length,events=8,event_bytes=12,model=cutter"), model: "cutter" },
    { name: "filter", baseURL: upstream.recipeURL("fault=content_filter,events=4,event_bytes=12,model=filter"), model: "filter" },
  ]);
  openai = new OpenAI({ apiKey: gateway.key, baseURL: `${gateway.url}/v1`, maxRetries: 0 });
  anthropic = new Anthropic({ apiKey: gateway.key, baseURL: gateway.url, maxRetries: 0 });
});

after(async () => {
  try {
    await gateway?.stop();
  } finally {
    await upstream?.stop();
  }
});

const question = [{ role: "user", content: "Tell me everything." }];

test("chat completions: a cut or filtered answer keeps the upstream's finish_reason", async () => {
  const cases = [
    { model: "vastolin/cutter", max_tokens: 5, text: fakeText(5), finish: "length" },
    { model: "vastolin/cutter", max_tokens: 256, text: fakeText(8), finish: "length" },
    { model: "vastolin/filter", max_tokens: 256, text: fakeText(2), finish: "content_filter" },
  ];
  for (const c of cases) {
    const what = `${c.model} under ${c.max_tokens} tokens`;
    const body = { model: c.model, max_tokens: c.max_tokens, messages: question };
    const buffered = await openai.chat.completions.create(body);
    assert.equal(buffered.choices[0].message.content, c.text, `${what}: buffered text`);
    assert.equal(buffered.choices[0].finish_reason, c.finish, `${what}: buffered finish_reason`);

    let text = "";
    let finish = null;
    for await (const chunk of await openai.chat.completions.create({ ...body, stream: true })) {
      const [choice] = chunk.choices;
      if (!choice) continue;
      text += choice.delta?.content ?? "";
      if (choice.finish_reason) finish = choice.finish_reason;
    }
    assert.equal(text, c.text, `${what}: streamed text`);
    assert.equal(finish, c.finish, `${what}: streamed finish_reason`);
  }
});

const messageText = (response) =>
  response.output
    .filter((item) => item.type === "message")
    .flatMap((item) => item.content.map((part) => part.text))
    .join("");

test("responses: a cut or filtered answer is incomplete, buffered and at the end of its stream", async () => {
  const cases = [
    { model: "vastolin/cutter", max_output_tokens: 5, text: fakeText(5), reason: "max_output_tokens" },
    { model: "vastolin/cutter", max_output_tokens: 256, text: fakeText(8), reason: "max_output_tokens" },
    { model: "vastolin/filter", max_output_tokens: 256, text: fakeText(2), reason: "content_filter" },
  ];
  for (const c of cases) {
    const what = `${c.model} under ${c.max_output_tokens} tokens`;
    const body = { model: c.model, max_output_tokens: c.max_output_tokens, input: "Tell me everything." };
    const buffered = await openai.responses.create(body);
    assert.equal(buffered.status, "incomplete", `${what}: buffered status`);
    assert.deepEqual(buffered.incomplete_details, { reason: c.reason }, `${what}: buffered incomplete_details`);
    assert.equal(buffered.error, null);
    assert.equal(messageText(buffered), c.text, `${what}: buffered text`);

    // The stream helper takes every event in order; the last one carries
    // the incomplete response, and no event says it completed.
    const stream = openai.responses.stream(body);
    const events = [];
    for await (const event of stream) events.push(event);
    events.forEach((event, i) => assert.equal(event.sequence_number, i, `${what}: sequence number of ${event.type}`));
    assert.equal(events[0].type, "response.created");
    assert.equal(events.at(-1).type, "response.incomplete", `${what}: last event`);
    assert.ok(!events.some((e) => e.type === "response.completed"), `${what}: nothing completed`);
    const streamed = events.at(-1).response;
    assert.equal(streamed.id, events[0].response.id);
    assert.equal(streamed.status, "incomplete", `${what}: streamed status`);
    assert.deepEqual(streamed.incomplete_details, { reason: c.reason }, `${what}: streamed incomplete_details`);
    assert.equal(messageText(streamed), c.text, `${what}: streamed text`);
    const deltas = events.filter((e) => e.type === "response.output_text.delta").map((e) => e.delta);
    assert.equal(deltas.join(""), c.text, `${what}: streamed deltas`);

    // The cut answer is stored like any other: both continue.
    for (const previous of [buffered, streamed]) {
      const next = await openai.responses.create({ ...body, previous_response_id: previous.id, input: "Go on." });
      assert.equal(next.previous_response_id, previous.id);
    }
  }
});

test("anthropic messages: a cut answer stops for max_tokens, whoever set the limit, and a filtered one for refusal", async () => {
  const cases = [
    { model: "vastolin/cutter", max_tokens: 5, text: fakeText(5), stop: "max_tokens" },
    // Below the request's limit: the upstream stopped at a limit of its own.
    { model: "vastolin/cutter", max_tokens: 256, text: fakeText(8), stop: "max_tokens" },
    { model: "vastolin/filter", max_tokens: 256, text: fakeText(2), stop: "refusal" },
  ];
  for (const c of cases) {
    const what = `${c.model} under ${c.max_tokens} tokens`;
    const body = { model: c.model, max_tokens: c.max_tokens, messages: question };
    const buffered = await anthropic.messages.create(body);
    assert.deepEqual(buffered.content, [{ type: "text", text: c.text }], `${what}: buffered content`);
    assert.equal(buffered.stop_reason, c.stop, `${what}: buffered stop_reason`);

    const streamed = await anthropic.messages.stream(body).finalMessage();
    assert.deepEqual(streamed.content, [{ type: "text", text: c.text }], `${what}: streamed content`);
    assert.equal(streamed.stop_reason, c.stop, `${what}: streamed stop_reason`);
  }
});
