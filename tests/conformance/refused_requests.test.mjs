// The error bodies of a failed walk as the official client libraries read
// them. An upstream whose context window a request exceeds refuses it with
// status 400, as a real one does: the client gets its library's bad-request
// error with the upstream's reason, type and code, in every dialect,
// buffered and before a stream began, and sends it once (a library retries
// a server error, never a bad request). The own failure of each OpenAI
// endpoint reaches the library as its API error with the gateway's message
// and the failure's category as its code.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

// The runtime's own fetch for the OpenAI library (see responses.test.mjs).
import 'openai/shims/web';
import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';

import { startFakeUpstream, startGateway } from './gateway.mjs';

// The window's recipe: a context of 64 tokens, a token for every four bytes
// of the request body the gateway sends upstream.
const windowRecipe = 'context_tokens=64,model=window';
const tooLong = [{ role: 'user', content: 'h'.repeat(2000) }];
const short = [{ role: 'user', content: 'hi' }];
const exceeded = /^This model's maximum context length is 64 tokens\. However, your messages resulted in \d+ tokens\. Please reduce the length of the messages\.$/;

let upstream;
let gateway;
// The libraries as an application uses them: with their default retries.
let openai;
let anthropic;

before(async () => {
  upstream = await startFakeUpstream();
  gateway = await startGateway([
    { name: 'window', baseURL: upstream.recipeURL(windowRecipe), model: 'window' },
    { name: 'broken', baseURL: upstream.recipeURL('fault=server_error,model=broken'), model: 'broken' },
    { name: 'broken-stream', baseURL: upstream.recipeURL('fault=server_error,model=broken-stream'), model: 'broken-stream' },
    { name: 'broken-responses', baseURL: upstream.recipeURL('fault=server_error,model=broken-responses'), model: 'broken-responses' },
    {
      name: 'broken-responses-stream',
      baseURL: upstream.recipeURL('fault=server_error,model=broken-responses-stream'),
      model: 'broken-responses-stream',
    },
  ]);
  openai = new OpenAI({ apiKey: gateway.key, baseURL: `${gateway.url}/v1` });
  anthropic = new Anthropic({ apiKey: gateway.key, baseURL: gateway.url });
});

after(async () => {
  try {
    await gateway?.stop();
  } finally {
    await upstream?.stop();
  }
});

// The chat completion requests the window's upstream has seen.
async function windowRequests() {
  const got = await fetch(`${upstream.recipeURL(windowRecipe)}/requests`);
  assert.equal(got.status, 200);
  return (await got.json()).requests;
}

// Runs send, which the library must reject with its bad-request error, and
// checks that the upstream was asked once.
async function refusedOnce(send, check) {
  const before = await windowRequests();
  await assert.rejects(send(), (err) => {
    check(err);
    return true;
  });
  assert.equal(await windowRequests(), before + 1, 'the request was sent once');
}

function checkOpenAIRefusal(err) {
  assert.ok(err instanceof OpenAI.BadRequestError, String(err));
  assert.equal(err.status, 400);
  assert.match(err.error.message, exceeded);
  assert.equal(err.message, `400 ${err.error.message}`);
  assert.equal(err.type, 'invalid_request_error');
  assert.equal(err.code, 'context_length_exceeded');
}

test('chat completions: the window answers a request within it', async () => {
  const completion = await openai.chat.completions.create({ model: 'vastolin/window', messages: short });
  assert.equal(completion.choices[0].finish_reason, 'stop');
});

test('chat completions: a refused request is the library\'s BadRequestError', async () => {
  await refusedOnce(() => openai.chat.completions.create({ model: 'vastolin/window', messages: tooLong }), checkOpenAIRefusal);
  await refusedOnce(
    () => openai.chat.completions.create({ model: 'vastolin/window', messages: tooLong, stream: true }),
    checkOpenAIRefusal,
  );
});

test('responses: a refused request is the library\'s BadRequestError', async () => {
  await refusedOnce(() => openai.responses.create({ model: 'vastolin/window', input: tooLong }), checkOpenAIRefusal);
  await refusedOnce(
    () => openai.responses.create({ model: 'vastolin/window', input: tooLong, stream: true }),
    checkOpenAIRefusal,
  );
});

test('Anthropic messages: a refused request is the library\'s BadRequestError', async () => {
  const check = (err) => {
    assert.ok(err instanceof Anthropic.BadRequestError, String(err));
    assert.equal(err.status, 400);
    assert.equal(err.error.type, 'error');
    assert.equal(err.error.error.type, 'invalid_request_error');
    assert.match(err.error.error.message, exceeded);
    assert.equal(err.error.error.code, 'context_length_exceeded');
  };
  const body = { model: 'vastolin/window', max_tokens: 16, messages: tooLong };
  await refusedOnce(() => anthropic.messages.create(body), check);
  await refusedOnce(() => anthropic.messages.create({ ...body, stream: true }), check);
});

test('chat completions: the gateway\'s own failure is the library\'s API error with its message', async () => {
  // One send each: a retry would find the failed route cooling and be
  // answered with a refusal instead.
  const once = new OpenAI({ apiKey: gateway.key, baseURL: `${gateway.url}/v1`, maxRetries: 0 });
  for (const [model, stream] of [
    ['vastolin/broken', false],
    ['vastolin/broken-stream', true],
  ]) {
    await assert.rejects(once.chat.completions.create({ model, messages: short, stream }), (err) => {
      assert.ok(err instanceof OpenAI.InternalServerError, `${model}: ${err}`);
      assert.ok(err instanceof OpenAI.APIError);
      assert.equal(err.status, 502);
      assert.equal(err.message, '502 no provider route returned a usable response');
      assert.equal(err.type, 'server_error');
      assert.equal(err.code, 'provider_unavailable');
      return true;
    });
  }
});

test('responses: the gateway\'s own failure is the library\'s API error with its message and code', async () => {
  // One send each, as on chat completions.
  const once = new OpenAI({ apiKey: gateway.key, baseURL: `${gateway.url}/v1`, maxRetries: 0 });
  for (const [model, stream] of [
    ['vastolin/broken-responses', false],
    ['vastolin/broken-responses-stream', true],
  ]) {
    await assert.rejects(once.responses.create({ model, input: 'hi', stream }), (err) => {
      assert.ok(err instanceof OpenAI.InternalServerError, `${model}: ${err}`);
      assert.equal(err.status, 502);
      assert.equal(err.message, '502 no provider route returned a usable response');
      assert.equal(err.type, 'provider_request_failed');
      assert.equal(err.code, 'provider_unavailable');
      return true;
    });
  }
});
