// The pure client modules under node's test runner: the CSRF header, the back-off schedule, the
// event-stream client (with a fake fetch and fake timers), the login token's removal from the
// address and the text of error answers. The TypeScript sources are bundled for node first.
//
//   node --test web/test/

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as esbuild from 'esbuild';

const web = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const out = fs.mkdtempSync(path.join(os.tmpdir(), 'web-unit-'));
const mods = {};
before(async () => {
  const names = ['csrf', 'backoff', 'stream', 'bootstrap', 'api'];
  await esbuild.build({
    absWorkingDir: web,
    entryPoints: names.map((n) => `src/lib/${n}.ts`),
    outdir: out,
    outExtension: { '.js': '.mjs' },
    bundle: true,
    format: 'esm',
    platform: 'node',
    logLevel: 'error',
  });
  for (const n of names) mods[n] = await import(pathToFileURL(path.join(out, `${n}.mjs`)).href);
});
after(() => fs.rmSync(out, { recursive: true, force: true }));

describe('csrf', () => {
  test('unsafe methods echo the CSRF cookie, safe ones add nothing', () => {
    const { csrfHeaders } = mods.csrf;
    const cookies = 'other=1; __Host-torvelin_csrf=abc_DEF-123; x=y';
    for (const m of ['POST', 'PUT', 'PATCH', 'DELETE', 'delete', 'BREW']) {
      assert.deepEqual(csrfHeaders(m, cookies), { 'X-CSRF-Token': 'abc_DEF-123' }, m);
    }
    for (const m of ['GET', 'HEAD', 'OPTIONS', 'get']) assert.deepEqual(csrfHeaders(m, cookies), {}, m);
    assert.deepEqual(csrfHeaders('POST', 'x=1'), {}, 'no cookie, no header');
    assert.deepEqual(csrfHeaders('POST', 'x__Host-torvelin_csrf=evil'), {}, 'a longer name is another cookie');
    assert.deepEqual(csrfHeaders('POST', '__Host-torvelin_csrf='), {}, 'an empty cookie sends no header');
  });
});

describe('backoff', () => {
  test('1, 2, 4, 8, 16, then 30 seconds', () => {
    const { backoffDelayMs } = mods.backoff;
    const got = Array.from({ length: 9 }, (_, i) => backoffDelayMs(i));
    assert.deepEqual(got, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000]);
    assert.equal(backoffDelayMs(1e9), 30000);
    assert.equal(backoffDelayMs(-1), 1000);
    assert.equal(backoffDelayMs(NaN), 1000);
  });
});

// A fetch whose answers the test scripts one by one, and timers the test fires by hand.
function fakes(answers) {
  const waits = [];
  let pending = null;
  const deps = {
    fetch: async () => {
      const a = answers.shift();
      if (!a) return new Promise(() => {}); // the last attempt hangs
      if (a instanceof Error) throw a;
      return a;
    },
    setTimeout: (fn, ms) => {
      waits.push(ms);
      pending = fn;
      return waits.length;
    },
    clearTimeout: () => {
      pending = null;
    },
  };
  const fire = () => {
    const fn = pending;
    pending = null;
    fn?.();
  };
  return { deps, waits, fire };
}
const settle = () => new Promise((r) => setImmediate(r));
const sse = (text) => new Response(text, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });

describe('event stream', () => {
  test('retries on the back-off schedule and starts over after a stream that opened', async () => {
    const { EventStream } = mods.stream;
    const fail = () => new Error('refused');
    const answers = [fail(), new Response('no', { status: 503 }), fail(), fail(), fail(), fail(), fail(),
      sse('event: artifact.synced\ndata: {"a":1}\n\n'), fail()];
    const { deps, waits, fire } = fakes(answers);
    const events = [];
    const s = new EventStream({ url: '/api/events/stream', onEvent: (e) => events.push(e), deps });
    s.start();
    for (let i = 0; i < 8; i++) {
      await settle();
      fire();
    }
    await settle();
    // Seven failures, then a stream that opened and ended (the schedule starts over), then a failure.
    assert.deepEqual(waits, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 1000, 2000]);
    assert.deepEqual(events, [{ type: 'artifact.synced', data: '{"a":1}', id: '' }]);
    s.stop();
  });

  test('a 401 stops it for good', async () => {
    const { EventStream } = mods.stream;
    const { deps, waits } = fakes([new Response('unauthorized\n', { status: 401 })]);
    const states = [];
    const s = new EventStream({ url: '/x', onEvent: () => {}, onState: (st) => states.push(st), deps });
    s.start();
    await settle();
    assert.deepEqual(waits, []);
    assert.equal(states.at(-1), 'stopped');
  });

  test('frames split anywhere, comments, multi-line data, CRLF', () => {
    const { SseParser } = mods.stream;
    const text = ': keep-alive\r\nid: 7\r\nevent: a.b\r\ndata: one\r\ndata: two\r\n\r\ndata: plain\n\nevent: empty\n\n';
    for (let cut = 0; cut <= text.length; cut++) {
      const got = [];
      const p = new SseParser((e) => got.push(e));
      p.push(text.slice(0, cut));
      p.push(text.slice(cut));
      assert.deepEqual(got, [
        { type: 'a.b', data: 'one\ntwo', id: '7' },
        { type: 'message', data: 'plain', id: '7' },
      ], `cut at ${cut}`);
    }
  });
});

describe('bootstrap token', () => {
  test('taken out of the address, the rest kept', () => {
    const { splitBootstrap } = mods.bootstrap;
    assert.deepEqual(splitBootstrap('http://h:1/?bootstrap=abc.def'), { token: 'abc.def', cleaned: '/' });
    assert.deepEqual(splitBootstrap('http://h:1/conflicts/x?a=1&bootstrap=t#frag'),
      { token: 't', cleaned: '/conflicts/x?a=1#frag' });
    assert.deepEqual(splitBootstrap('http://h:1/rules?a=1'), { token: '', cleaned: 'http://h:1/rules?a=1' });
  });
});

describe('api errors', () => {
  test('the ErrorBody message, else the plain text, else the status', () => {
    const { errorText } = mods.api;
    const json = 'application/json; charset=utf-8';
    assert.deepEqual(errorText(400, json, '{"error":"rule id required","code":"validation"}\n'),
      { message: 'rule id required', code: 'validation' });
    assert.deepEqual(errorText(403, 'text/plain; charset=utf-8', 'csrf mismatch\n'), { message: 'csrf mismatch', code: '' });
    assert.deepEqual(errorText(500, json, 'not json'), { message: 'not json', code: '' });
    assert.deepEqual(errorText(502, '', ''), { message: 'HTTP 502', code: '' });
  });
});
