// The vendor's own JavaScript client for the Anthropic messages dialect
// against the built gateway: a buffered message, a streamed text answer, a
// streamed tool call gathered by the library's message stream, structured
// output parsed by the library's helpers, a tool result with a note beside
// it, and the token count. The library's stream parser must take every
// event the gateway sends, in the order it sends them.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import Anthropic from '@anthropic-ai/sdk';
import { jsonSchemaOutputFormat } from '@anthropic-ai/sdk/helpers/json-schema';

import { sseEvents, startFakeUpstream, startGateway } from './gateway.mjs';

// The fake upstream's answers: text of `events` pieces of 16 bytes each,
// 10 prompt tokens, and for tool calls one call of the function "x" with
// the text as its one argument, streamed in `events` pieces.
const fakePromptTokens = 10;
const fakeText = (events) => 'lorem ipsum dolor sit amet consectetur adipiscing elit sed do '.repeat(2).slice(0, events * 16);

let upstream;
let gateway;
let client;

before(async () => {
  upstream = await startFakeUpstream();
  gateway = await startGateway([
    { name: 'writer', baseURL: upstream.recipeURL('events=3,model=writer'), model: 'writer' },
    { name: 'caller', baseURL: upstream.recipeURL('fault=tool_calls,events=4,model=caller'), model: 'caller', tools: true },
    // Reads the request as the real API does: it refuses a history whose
    // tool results do not follow their calls, and answers the JSON a
    // response_format asks for ({"text": the text}).
    { name: 'checked', baseURL: upstream.recipeURL('checks=1,events=3,model=checked'), model: 'checked', tools: true },
  ]);
  client = new Anthropic({ apiKey: gateway.key, baseURL: gateway.url, maxRetries: 0 });
});

after(async () => {
  try {
    await gateway?.stop();
  } finally {
    await upstream?.stop();
  }
});

const question = [{ role: 'user', content: 'say something' }];
const tool = {
  name: 'x',
  description: 'takes a text',
  input_schema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] },
};

test('messages.create answers one message', async () => {
  const message = await client.messages.create({ model: 'vastolin/writer', max_tokens: 256, messages: question });
  assert.match(message.id, /^msg_[A-Za-z0-9_-]{12}$/);
  assert.equal(message.type, 'message');
  assert.equal(message.role, 'assistant');
  assert.equal(message.model, 'vastolin/writer');
  assert.deepEqual(message.content, [{ type: 'text', text: fakeText(3) }]);
  assert.equal(message.stop_reason, 'end_turn');
  assert.equal(message.stop_sequence, null);
  assert.equal(message.usage.input_tokens, fakePromptTokens);
  assert.ok(message.usage.output_tokens > 0);
});

test('messages.stream passes the text on as it comes', async () => {
  const stream = client.messages.stream({ model: 'vastolin/writer', max_tokens: 256, messages: question });
  const pieces = [];
  stream.on('text', (delta) => pieces.push(delta));
  const text = await stream.finalText();
  assert.equal(text, fakeText(3));
  assert.deepEqual(pieces, [fakeText(3).slice(0, 16), fakeText(3).slice(16, 32), fakeText(3).slice(32)]);
  const message = await stream.finalMessage();
  assert.equal(message.stop_reason, 'end_turn');
  assert.equal(message.model, 'vastolin/writer');
});

test('messages.stream with a tool gathers the whole call', async () => {
  const body = { model: 'vastolin/caller', max_tokens: 256, tools: [tool], messages: question };
  const stream = client.messages.stream(body);
  const seen = [];
  stream.on('streamEvent', (event) => seen.push(event.type));
  const message = await stream.finalMessage();
  assert.equal(message.stop_reason, 'tool_use');
  assert.equal(message.content.length, 1);
  const [call] = message.content;
  assert.equal(call.type, 'tool_use');
  assert.equal(call.id, 'call_fake');
  assert.equal(call.name, 'x');
  assert.deepEqual(call.input, { text: fakeText(4) });

  // The library took every event the gateway wrote, in order.
  const raw = await fetch(`${gateway.url}/v1/messages`, {
    method: 'POST',
    headers: { 'x-api-key': gateway.key, 'anthropic-version': '2023-06-01', 'content-type': 'application/json' },
    body: JSON.stringify({ ...body, stream: true }),
  });
  assert.equal(raw.status, 200);
  assert.equal(raw.headers.get('content-type'), 'text/event-stream');
  assert.equal(raw.headers.get('x-vastolin-provider'), 'caller');
  const events = sseEvents(await raw.text());
  for (const { event, data } of events) assert.equal(data.type, event);
  assert.deepEqual(
    seen,
    events.map((e) => e.event),
  );
  assert.deepEqual(seen, [
    'message_start',
    'content_block_start',
    'content_block_delta',
    'content_block_stop',
    'message_delta',
    'message_stop',
  ]);
});

test('messages.parse and messages.stream give the structured output the schema asks for', async () => {
  const format = jsonSchemaOutputFormat({
    type: 'object',
    properties: { text: { type: 'string' } },
    required: ['text'],
    additionalProperties: false,
  });
  const body = { model: 'vastolin/checked', max_tokens: 256, messages: question, output_config: { format } };
  const parsed = await client.messages.parse(body);
  assert.deepEqual(parsed.parsed_output, { text: fakeText(3) });
  assert.equal(parsed.content[0].type, 'text');
  const streamed = await client.messages.stream(body).finalMessage();
  assert.deepEqual(streamed.parsed_output, { text: fakeText(3) });
});

test('a tool result with a note beside it reaches an upstream that checks the history', async () => {
  const message = await client.messages.create({
    model: 'vastolin/checked',
    max_tokens: 256,
    tools: [tool],
    messages: [
      ...question,
      { role: 'assistant', content: [{ type: 'tool_use', id: 'toolu_1', name: 'x', input: { text: 'a' } }] },
      {
        role: 'user',
        content: [
          { type: 'text', text: 'the result:' },
          { type: 'tool_result', tool_use_id: 'toolu_1', content: [{ type: 'text', text: 'done' }] },
        ],
      },
    ],
  });
  assert.deepEqual(message.content, [{ type: 'text', text: fakeText(3) }]);
});

test('messages.countTokens answers the estimate', async () => {
  // The one element as the library sends it, {"role":"user","content":"abcd"},
  // is 32 characters: 8 tokens.
  const count = await client.messages.countTokens({
    model: 'vastolin/writer',
    messages: [{ role: 'user', content: 'abcd' }],
  });
  assert.equal(count.input_tokens, 8);
});

test('a refusal reaches the library as its API error', async () => {
  await assert.rejects(
    client.messages.create({ model: 'vastolin/nobody-holds-this', max_tokens: 16, messages: question }),
    (err) => {
      assert.ok(err instanceof Anthropic.NotFoundError, String(err));
      assert.equal(err.status, 404);
      assert.equal(err.error.type, 'error');
      assert.equal(err.error.error.type, 'model_not_found');
      return true;
    },
  );
});
