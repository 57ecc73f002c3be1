// An answer's text as the official client libraries read it through the
// built gateway: byte for byte the upstream's, its white space included,
// buffered as streamed, in every dialect. The fake upstream's answer ends
// with a blank (two pieces of 31 bytes of its filler text, which ends
// "sed do "), as a code answer ends with its line feed.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

// The runtime's own fetch, as in responses.test.mjs.
import "openai/shims/web";
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";

import { startFakeUpstream, startGateway } from "./gateway.mjs";

const upstreamText = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do ";

let upstream;
let gateway;
let openai;
let anthropic;

before(async () => {
  upstream = await startFakeUpstream();
  gateway = await startGateway([
    { name: "blankend", baseURL: upstream.recipeURL("events=2,event_bytes=31,model=blankend"), model: "blankend" },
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

const model = "vastolin/blankend";
const question = [{ role: "user", content: "Write it out." }];

test("chat completions: the buffered answer keeps its white space, as the streamed one does", async () => {
  const buffered = await openai.chat.completions.create({ model, messages: question });
  assert.equal(buffered.choices[0].message.content, upstreamText);

  let text = "";
  for await (const chunk of await openai.chat.completions.create({ model, messages: question, stream: true }))
    text += chunk.choices[0]?.delta?.content ?? "";
  assert.equal(text, upstreamText);
});

const messageText = (response) =>
  response.output
    .filter((item) => item.type === "message")
    .flatMap((item) => item.content.map((part) => part.text))
    .join("");

test("responses: the buffered answer keeps its white space, as the streamed one does", async () => {
  const body = { model, input: "Write it out." };
  const buffered = await openai.responses.create(body);
  assert.equal(buffered.output_text, upstreamText);

  const streamed = await openai.responses.stream(body).finalResponse();
  assert.equal(messageText(streamed), upstreamText);
});

test("anthropic messages: the buffered answer keeps its white space, as the streamed one does", async () => {
  const body = { model, max_tokens: 256, messages: question };
  const buffered = await anthropic.messages.create(body);
  assert.deepEqual(buffered.content, [{ type: "text", text: upstreamText }]);

  const streamed = await anthropic.messages.stream(body).finalMessage();
  assert.deepEqual(streamed.content, [{ type: "text", text: upstreamText }]);
});
