// The usage of a streamed chat completion, as the official library reads it
// through the built gateway: the gateway asks the upstream for the counts
// its ledger needs, but the client gets them only when it asked
// (stream_options.include_usage), as the API itself would send them; a
// client that reads the first choice of every chunk must never meet a chunk
// without one.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

// The runtime's own fetch, as in responses.test.mjs.
import "openai/shims/web";
import OpenAI from "openai";

import { startFakeUpstream, startGateway } from "./gateway.mjs";

let upstream;
let gateway;
let openai;

before(async () => {
  upstream = await startFakeUpstream();
  gateway = await startGateway([{ name: "plain", baseURL: upstream.recipeURL("events=4,model=plain"), model: "plain" }]);
  openai = new OpenAI({ apiKey: gateway.key, baseURL: `${gateway.url}/v1`, maxRetries: 0 });
});

after(async () => {
  try {
    await gateway?.stop();
  } finally {
    await upstream?.stop();
  }
});

const body = { model: "vastolin/plain", messages: [{ role: "user", content: "Say something." }], stream: true };

test("chat completions: a stream carries usage only when the client asked for it", async () => {
  const cases = [
    { what: "without stream_options", options: undefined, sees: false },
    { what: "include_usage false", options: { include_usage: false }, sees: false },
    { what: "include_usage true", options: { include_usage: true }, sees: true },
  ];
  for (const c of cases) {
    const request = c.options ? { ...body, stream_options: c.options } : body;
    let text = "";
    let usage = null;
    let chunksWithoutChoice = 0;
    for await (const chunk of await openai.chat.completions.create(request)) {
      if (chunk.usage) usage = chunk.usage;
      const [choice] = chunk.choices;
      if (!choice) {
        chunksWithoutChoice++;
        continue;
      }
      text += choice.delta?.content ?? "";
    }
    assert.ok(text.length > 0, `${c.what}: streamed text`);
    if (c.sees) {
      assert.ok(usage?.completion_tokens > 0, `${c.what}: the usage the client asked for`);
    } else {
      assert.equal(usage, null, `${c.what}: no usage`);
      assert.equal(chunksWithoutChoice, 0, `${c.what}: every chunk has a choice`);
    }
  }
});
