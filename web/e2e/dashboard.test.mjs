// The dashboard in a real browser: signed in through `web open` and through the address of
// `web issue-token` (the token leaves the address bar and the history), every page shown with its
// heading and saved as a screenshot that is checked not to be blank, a client route loaded
// directly, and logout showing the signed-out notice. No console error and no CSP violation may
// occur on the dashboard's origin.
//
//   TORVELIN=build/default/cmd/torvelin/torvelin SCREENSHOTS=DIR node web/e2e/dashboard.test.mjs
// A build without the dashboard (its placeholder answers /) skips with exit code 77.

import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Home, SKIP, loadChromium, shootChecked } from './harness.mjs';

const { chromium, browserPath, program } = loadChromium();
const shots = process.env.SCREENSHOTS || path.join(os.tmpdir(), 'torvelin-dashboard-screenshots');
fs.mkdirSync(shots, { recursive: true });

// Every page of the shell: its address and its heading.
const PAGES = [
  ['/', 'Overview'], ['/agents', 'Agents'], ['/agents/claude-code', 'Agent'], ['/projects', 'Projects'],
  ['/projects/pending', 'Pending projects'], ['/conflicts', 'Conflicts'], ['/conflicts/x', 'Conflict'],
  ['/rules', 'Rules'], ['/rules/presets', 'Rule presets'], ['/rules/r1', 'Rule'], ['/events', 'Events'], ['/conversations', 'Conversations'],
  ['/backups', 'Native backups'], ['/pairing', 'Pairing'], ['/onboarding', 'Getting started'],
  ['/settings', 'Settings'], ['/settings/transport', 'Transport settings'], ['/help', 'Help'],
];

// The status of GET path, asked of the loopback with the origin's Host (node does not resolve
// the instance host name under .localhost itself).
function statusOf(origin, p) {
  const u = new URL(origin);
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: u.port, path: p, headers: { Host: u.host } }, (res) => {
      res.resume();
      resolve(res.statusCode);
    }).on('error', reject);
  });
}

const h = new Home(program, 'web-dashboard-');
let context = null;
let failed = false;
let skipped = false;
try {
  const info = await h.startDaemon();
  const origin = info.origin;
  if ((await statusOf(origin, '/')) === 503) {
    console.log('SKIP: this build carries no dashboard (its placeholder answers /)');
    skipped = true;
  } else {
    context = await h.launch(chromium, browserPath);
    const problems = [];
    await context.addInitScript(() => {
      document.addEventListener('securitypolicyviolation', (e) => {
        console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    const watch = (page) => {
      page.on('console', (m) => {
        // A failed request is reported below with its address (and the expected failures left
        // out); the console's own line for it names no address.
        if (m.type() === 'error' && /^Failed to load resource: the server responded with a status of (5|404)/.test(m.text())) return;
        if (m.type() === 'error' && (m.location().url || '').startsWith(origin)) problems.push(m.text());
        else if (m.type() === 'error' && m.text().startsWith('CSP violation')) problems.push(m.text());
      });
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      // This build has no native backup manager: its status answers 500 "native backup manager
      // not wired", which the backups page shows. Any other failure counts.
      // The conflict "x" and the rule "r1" do not exist: their details answer 404 and the pages
      // say so.
      page.on('response', (r) => {
        if (!r.url().startsWith(origin)) return;
        const missing = ['/api/conflicts/x', '/api/rules/r1'];
        if (r.status() === 404 && !missing.includes(new URL(r.url()).pathname)) {
          problems.push(`404 ${r.url()}`);
          return;
        }
        if (r.status() < 500) return;
        if (r.status() === 500 && new URL(r.url()).pathname === '/api/native-backups/status') return;
        problems.push(`${r.status()} ${r.url()}`);
      });
    };
    const page = context.pages()[0] || (await context.newPage());
    watch(page);
    const checker = await context.newPage(); // about:blank: decodes screenshots without the origin's CSP
    const heading = () => page.locator('h1').first().textContent({ timeout: 10000 });
    const waitHeading = async (text) => {
      await page.locator('h1', { hasText: text }).first().waitFor({ timeout: 10000 });
      assert.equal((await heading()).trim(), text);
    };

    // 1. `web open`: the login page posts its token and the browser lands on the dashboard.
    await page.goto('file://' + (await h.webOpen()));
    await page.waitForURL(origin + '/', { timeout: 20000 });
    await waitHeading('Overview');
    assert.match(await page.locator('.page p').first().textContent(), /Signed in as local/);

    // 2. Every page, reached through the navigation where it is listed, else by its address.
    for (const [route, title] of PAGES) {
      const link = page.locator(`nav a[href="${route}"]`);
      if ((await link.count()) > 0) await link.click();
      else await page.goto(origin + route);
      await page.waitForURL(origin + route);
      await waitHeading(title);
      const file = path.join(shots, `${route === '/' ? 'overview' : route.slice(1).replaceAll('/', '-')}.png`);
      await shootChecked(page, checker, file, route);
    }

    // 3. A client route loads directly, by address.
    await page.goto(origin + '/conflicts/x');
    await waitHeading('Conflict');
    assert.equal((await page.locator('.subject code').textContent()).trim(), 'x');

    // 4. Logout shows the signed-out notice and ends the session.
    await page.getByRole('button', { name: 'Sign out' }).click();
    await waitHeading('You are signed out');
    assert.deepEqual(await context.cookies(origin), [], 'logout left cookies behind');

    // 5. `web issue-token`: the address carries the token; the dashboard signs in with it and takes
    // it out of the address bar and of the history.
    const url = h.cli('web', 'issue-token').trim();
    assert.match(url, /\/\?bootstrap=/);
    await page.goto(url);
    await waitHeading('Overview');
    assert.ok(!page.url().includes('bootstrap'), `address bar still shows ${page.url()}`);
    assert.equal(page.url(), origin + '/');
    const cdp = await context.newCDPSession(page);
    const { entries } = await cdp.send('Page.getNavigationHistory');
    const leaked = entries.filter((e) => e.url.includes('bootstrap'));
    assert.deepEqual(leaked, [], 'the token stayed in the history');
    assert.equal(await page.evaluate(() => window.location.search), '');

    assert.deepEqual(problems, [], 'console errors or CSP violations on the dashboard');
    console.log(`ok: both logins, ${PAGES.length} pages with screenshots in ${shots}, client route, logout`);
  }
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  if (context) await context.close();
  await h.stopDaemon();
  h.remove();
}
process.exit(failed ? 1 : skipped ? SKIP : 0);
