// The web login in a real browser: Debian's Chromium opens the login page that `torvelin web open`
// hands to the opener (a recorder stands in for xdg-open), is signed in with both cookies, keeps
// the session on reload and loses it when the daemon restarts.
//
//   TORVELIN=build/default/cmd/torvelin/torvelin node web/e2e/login.test.mjs
// CHROMIUM names the browser (default: chromium on the PATH). Exit code 77: skipped.

import fs from 'node:fs';
import assert from 'node:assert/strict';
import { Home, loadChromium } from './harness.mjs';

const { chromium, browserPath, program } = loadChromium();
const h = new Home(program, 'web-browser-');

let context = null;
let failed = false;
try {
  const first = await h.startDaemon();
  const page_file = await h.webOpen();
  context = await h.launch(chromium, browserPath);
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

  await h.stopDaemon();
  const second = await h.startDaemon();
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
  await h.stopDaemon();
  h.remove();
}
process.exit(failed ? 1 : 0);
