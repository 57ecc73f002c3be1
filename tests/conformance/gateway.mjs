// The built gateway for the conformance tests: the fake upstream executable
// on a loopback port, and `vastolin serve` on a temporary machine home whose
// ai.yaml routes to it. The executables come from the environment CTest
// sets (VASTOLIN_EXE, FAKE_UPSTREAM_EXE).
//
// Each test file starts what it needs in `before` and stops it in `after`;
// nothing here is shared between files, so CTest may run them side by side.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

// Start-up of an instrumented build on a loaded machine takes seconds; the
// limit only bounds a child that never becomes ready.
const startLimitMs = 90_000;
const stopLimitMs = 60_000;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the conformance tests through ctest`);
  return value;
}

// A child process and everything it wrote, until it is told to stop.
class child {
  constructor(exe, args, env) {
    this.out = '';
    this.err = '';
    this.exited = null;
    this.proc = spawn(exe, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.setEncoding('utf8').on('data', (d) => (this.out += d));
    this.proc.stderr.setEncoding('utf8').on('data', (d) => (this.err += d));
    this.done = once(this.proc, 'exit').then(([code, signal]) => (this.exited = { code, signal }));
  }

  // Waits until test(out, err) holds; false when the child ended first or
  // the limit passed.
  async waitFor(test, limitMs = startLimitMs) {
    const deadline = Date.now() + limitMs;
    while (Date.now() < deadline) {
      if (test(this.out, this.err)) return true;
      if (this.exited) return false;
      await new Promise((r) => setTimeout(r, 50));
    }
    return false;
  }

  // Terminates the child; its exit code, or null when it did not end in time.
  async stop() {
    if (!this.exited) this.proc.kill('SIGTERM');
    let timer;
    const limit = new Promise((r) => (timer = setTimeout(r, stopLimitMs, null)));
    const ended = await Promise.race([this.done, limit]);
    clearTimeout(timer);
    if (!ended) {
      this.proc.kill('SIGKILL');
      return null;
    }
    return ended.code;
  }
}

// A loopback port that was free a moment ago, for a child that must be told
// its address up front.
async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// The fake OpenAI-compatible upstream. recipeURL(recipe) is a base URL
// whose behaviour the recipe text names (tests/support/fake_upstream.h:
// "fault=tool_calls,events=4,model=caller" and the like; a recipe uses no
// character that a path segment would need escaped).
export async function startFakeUpstream() {
  const proc = new child(required('FAKE_UPSTREAM_EXE'), ['--listen', '127.0.0.1:0'], process.env);
  if (!(await proc.waitFor((out) => /listening \S+\n/.test(out)))) {
    await proc.stop();
    throw new Error(`the fake upstream did not start: ${proc.err}`);
  }
  const addr = /listening (\S+)\n/.exec(proc.out)[1];
  return {
    recipeURL: (recipe) => `http://${addr}/s/${recipe}/v1`,
    stop: () => proc.stop(),
  };
}

// `vastolin serve` on a temporary machine home whose ai.yaml routes to the
// given providers (each {name, baseURL, model, tools}), on a free loopback
// port. The result has the gateway's url, its client key, the machine home,
// the log so far, restart(), which ends the process and serves the same home
// again (on a new port: the url changes), and stop(), which fails when the
// gateway does not end cleanly (a sanitizer report makes its exit code
// non-zero). options.operatorKey, when given, is written to operator.key
// first.
export async function startGateway(providers, options = {}) {
  const dir = await mkdtemp(path.join(tmpdir(), 'vastolin-conformance-'));
  const home = path.join(dir, 'home');
  // No route health loop: its probes would reach the fake upstream beside
  // the clients' requests.
  let yaml = 'health_probe_interval_sec: -1\nproviders:\n';
  for (const p of providers) {
    yaml += `  - name: ${p.name}\n    base_url: ${p.baseURL}\n    model: ${p.model}\n    tier: cheap\n`;
    yaml += `    priority: 1\n    enabled: true\n    supports_tools: ${p.tools ? 'true' : 'false'}\n`;
  }
  await mkdir(home, { recursive: true, mode: 0o700 });
  await writeFile(path.join(home, 'ai.yaml'), yaml, { mode: 0o600 });
  if (options.operatorKey) await writeFile(path.join(home, 'operator.key'), `${options.operatorKey}\n`, { mode: 0o600 });

  const env = { ...process.env, VASTOLIN_HOME: home, HOME: dir };
  delete env.LOCALAPPDATA;
  let proc;
  try {
    proc = await serveHome(env);
  } catch (err) {
    await rm(dir, { recursive: true, force: true });
    throw err;
  }
  const gateway = {
    url: proc.url,
    key: (await readFile(path.join(home, 'gateway.agent.key'), 'utf8')).trim(),
    home,
    log: () => proc.err,
    async restart() {
      const code = await proc.stop();
      if (code !== 0) throw new Error(`the gateway ended with ${code}:\n${proc.err}`);
      proc = await serveHome(env);
      gateway.url = proc.url;
    },
    async stop() {
      const code = await proc.stop();
      await rm(dir, { recursive: true, force: true });
      if (code !== 0) throw new Error(`the gateway ended with ${code}:\n${proc.err}`);
    },
  };
  return gateway;
}

// One `vastolin serve` of the home in env, ready; a port taken by someone
// else in the meantime is retried on another one.
async function serveHome(env) {
  for (let attempt = 0; attempt < 3; attempt++) {
    const addr = `127.0.0.1:${await freePort()}`;
    const proc = new child(required('VASTOLIN_EXE'), ['serve', '--listen', addr], env);
    if (await proc.waitFor((out, err) => err.includes(`ready addr=http://${addr}`))) {
      proc.url = `http://${addr}`;
      return proc;
    }
    await proc.stop();
    if (!proc.err.includes(`listen ${addr}`)) throw new Error(`the gateway did not start:\n${proc.err}`);
  }
  throw new Error('the gateway found no free port');
}

// The events of an event-stream body as {event, data} pairs, data parsed.
export function sseEvents(body) {
  const events = [];
  for (const block of body.split('\n\n')) {
    if (!block.trim()) continue;
    let event = null;
    let data = '';
    for (const line of block.split('\n')) {
      if (line.startsWith('event:')) event = line.slice(6).trim();
      else if (line.startsWith('data:')) data += line.slice(5).trim();
    }
    events.push({ event, data: JSON.parse(data) });
  }
  return events;
}
