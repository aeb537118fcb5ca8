// The web login in a real browser: Debian's Chromium opens the login page that `torvelin web open`
// hands to the opener (a recorder stands in for xdg-open), is signed in with both cookies, keeps
// the session on reload and loses it when the daemon restarts.
//
//   TORVELIN=build/default/cmd/torvelin/torvelin node web/e2e/login.test.mjs
// CHROMIUM names the browser (default: chromium on the PATH). Exit code 77: skipped.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import assert from 'node:assert/strict';

const SKIP = 77;
const require = createRequire(import.meta.url);
let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  console.log(`SKIP: playwright-core is not installed (scripts/setup runs npm ci in web/): ${e.message}`);
  process.exit(SKIP);
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/bin'])) {
    const p = path.join(dir, 'chromium');
    if (fs.existsSync(p)) return p;
  }
  return '';
}

const program = process.env.TORVELIN;
const browserPath = findChromium();
if (!program) {
  console.error('TORVELIN must name the built torvelin program');
  process.exit(2);
}
if (!browserPath) {
  console.log('SKIP: no chromium on the PATH (scripts/setup installs Debian\'s chromium)');
  process.exit(SKIP);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(cond, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) return v;
    await sleep(50);
  }
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'web-browser-'));
const home = path.join(tmp, 'home');
const work = path.join(tmp, 'work');
const state = path.join(home, '.torvelin', 'state');
const opened = path.join(home, 'opened');
fs.mkdirSync(state, { recursive: true, mode: 0o700 });
fs.mkdirSync(path.join(home, 'bin'));
fs.mkdirSync(work);
fs.writeFileSync(path.join(state, 'config.json'), '{"tray": {"enabled": false}, "web": {}}');
fs.writeFileSync(path.join(home, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`,
  { mode: 0o755 });
const env = { HOME: home, PATH: `${home}/bin:/usr/bin:/bin`, LANG: 'C.UTF-8' };
const portinfo = path.join(state, 'portinfo.json');

let daemon = null;
async function startDaemon() {
  const before = fs.existsSync(portinfo) ? fs.statSync(portinfo).mtimeMs : -1;
  const err = fs.openSync(path.join(tmp, `stderr-${Date.now()}`), 'w');
  daemon = spawn(program, ['daemon', 'serve', '--dir', work, '--no-initial-backup', '--quiet',
    '100ms', '--project-scan-interval', '0'], { env, stdio: ['ignore', 'ignore', err] });
  const ok = await waitFor(() => fs.existsSync(portinfo) && fs.statSync(portinfo).mtimeMs !== before);
  assert.ok(ok, 'the daemon wrote no portinfo.json');
  return JSON.parse(fs.readFileSync(portinfo, 'utf8'));
}
async function stopDaemon() {
  if (!daemon || daemon.exitCode !== null) return;
  const done = new Promise((r) => daemon.once('exit', r));
  daemon.kill('SIGTERM');
  await done;
}

let context = null;
let failed = false;
try {
  const first = await startDaemon();
  const r = spawnSync(program, ['web', 'open'], { env, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const page_file = await waitFor(() => fs.existsSync(opened) &&
    fs.readFileSync(opened, 'utf8').trim().split('\n').pop());
  assert.ok(page_file && page_file.endsWith('.html'), `opener got ${page_file}`);

  context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    executablePath: browserPath,
    headless: true,
    chromiumSandbox: process.getuid() !== 0,  // Playwright adds --no-sandbox only without it
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] || await context.newPage();
  await page.goto('file://' + page_file);
  // The page posts its token and the answer sends the browser on to the dashboard.
  await page.waitForURL(first.origin + '/', { timeout: 20000 });
  const cookies = await context.cookies(first.origin);
  const names = cookies.map((c) => c.name).sort();
  assert.deepEqual(names, ['__Host-torvelin_csrf', '__Host-torvelin_session']);
  for (const c of cookies) {
    assert.equal(c.secure, true);
    assert.equal(c.sameSite, 'Strict');
    assert.equal(c.httpOnly, c.name === '__Host-torvelin_session');
  }
  assert.ok(!fs.existsSync(page_file), 'the login page outlived its token');
  const session = async () => page.evaluate(async () => {
    const res = await fetch('/api/auth/session');
    return { status: res.status, body: await res.text() };
  });
  let s = await session();
  assert.equal(s.status, 200, s.body);
  assert.equal(JSON.parse(s.body).user, 'local');
  await page.reload();
  s = await session();
  assert.equal(s.status, 200, 'the session did not survive a reload');
  // An unsafe request carrying the CSRF cookie's value in the header passes the guards.
  const post = await page.evaluate(async () => {
    const csrf = document.cookie.split('; ').find((c) => c.startsWith('__Host-torvelin_csrf='));
    const res = await fetch('/api/nothing', { method: 'POST', headers: { 'X-CSRF-Token': csrf.split('=')[1] } });
    return res.status;
  });
  assert.equal(post, 404);

  await stopDaemon();
  const second = await startDaemon();
  assert.notEqual(second.origin, first.origin);
  await page.goto(second.origin + '/');
  s = await session();
  assert.equal(s.status, 401, 'a session of the earlier run still counted');
  console.log('ok: login page, both cookies, reload, restart');
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  if (context) await context.close();
  await stopDaemon();
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
