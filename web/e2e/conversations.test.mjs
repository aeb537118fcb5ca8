// The conversations page over a store of 1,011 conversations in Debian's Chromium, against the
// built daemon whose conversation answers are replaced by a walk of that many: the page goes
// through every conversation, a search that stops at its scan budget says how far it got and
// goes on until it finds the oldest one, and a 557-character title is shortened in the list and
// whole on the conversation's page. The pages are saved as screenshots checked not to be blank.
//
//   TORVELIN=build/default/cmd/torvelin/torvelin SCREENSHOTS=DIR node web/e2e/conversations.test.mjs

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Home, SKIP, loadChromium, screenshotter, waitFor } from './harness.mjs';

const { chromium, browserPath, program } = loadChromium();
const shots = process.env.SCREENSHOTS || path.join(os.tmpdir(), 'torvelin-dashboard-screenshots');
fs.mkdirSync(shots, { recursive: true });

// The store's walk as the daemon answers it: newest first, a limit of at most 100, and with a
// query at most 500 conversations looked at per answer.
const TOTAL = 1011;
const BUDGET = 500;
const LONG = 'Please review the whole checkout flow '.repeat(15).slice(0, 557);
const id = (at) => `conv-${String(at).padStart(4, '0')}`;
const summary = (at) => ({
  artifactId: id(at),
  title: at === 0 ? LONG : `Session ${at}: tidy the invoices`,
  sourceAgent: 'claude-code',
  updatedAt: new Date(Date.UTC(2026, 2, 1) - at * 60000).toISOString(),
  turnCount: 2,
  branchCount: 1,
  materializedIn: [],
});
function walk(url) {
  const q = (url.searchParams.get('q') ?? '').trim();
  const needle = q.toLowerCase();
  const limit = Math.min(Number(url.searchParams.get('limit') || 25), 100);
  const offset = Number(url.searchParams.get('offset') || 0);
  const budget = needle ? BUDGET : limit;
  const out = { conversations: [], total: TOTAL, searched: 0 };
  if (q) out.query = q;
  for (let at = offset; at < TOTAL; at++) {
    if (out.searched >= budget) {
      out.nextOffset = at;
      if (needle) out.truncated = true;
      break;
    }
    out.searched++;
    const s = summary(at);
    if (needle && !`${s.artifactId} ${s.title}`.toLowerCase().includes(needle)) continue;
    out.conversations.push(s);
    if (out.conversations.length >= limit) {
      if (at + 1 < TOTAL) out.nextOffset = at + 1;
      break;
    }
  }
  return out;
}

const h = new Home(program, 'web-conversations-');
let context = null;
let failed = false;
let skipped = false;
try {
  const info = await h.startDaemon();
  const origin = info.origin;
  context = await h.launch(chromium, browserPath);
  const problems = [];
  const page = context.pages()[0] || (await context.newPage());
  page.on('console', (m) => {
    const own = (m.location().url || '').startsWith(origin);
    if (m.type() === 'error' && own && !/status of 404/.test(m.text())) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.route(
    (url) => url.pathname === '/api/conversations',
    (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(walk(new URL(route.request().url()))) }),
  );
  await page.goto('file://' + (await h.webOpen()));
  await page.waitForURL(origin + '/', { timeout: 20000 });
  if ((await page.locator('h1').first().textContent({ timeout: 10000 })) === null) {
    console.log('SKIP: this build carries no dashboard');
    skipped = true;
  } else {
    const shoot = await screenshotter(context, page, shots);
    const items = page.locator('[data-testid="conversations"] li');
    const more = page.getByTestId('more');

    // 1. Every conversation, a stretch at a time.
    await page.locator('nav a[href="/conversations"]').click();
    await items.first().waitFor({ timeout: 10000 });
    assert.equal(await page.getByTestId('conversations-progress').textContent(), `Showing 50 of 1,011 conversations. Show more`);
    await shoot('conversations-first-stretch');
    for (let shown = 50; shown < TOTAL; shown = Math.min(shown + 50, TOTAL)) {
      await more.click();
      await waitFor(async () => (await items.count()) === Math.min(shown + 50, TOTAL), 5000);
    }
    assert.equal(await items.count(), TOTAL);
    assert.equal(await more.count(), 0, 'a button to show more after the last conversation');
    assert.equal(await items.last().getAttribute('data-artifact'), id(TOTAL - 1));
    assert.equal(await page.getByTestId('conversations-progress').textContent(), 'Showing 1,011 of 1,011 conversations. ');

    // 2. The oldest conversation, beyond two scan budgets: the page says how far each answer got
    // and never that nothing matches.
    await page.getByRole('searchbox', { name: 'Search conversations' }).fill('session 1010');
    const partial = page.getByTestId('search-partial');
    await partial.waitFor({ timeout: 5000 });
    assert.equal(await partial.textContent(), 'Searched the newest 500 of 1,011 conversations; none of them matches “session 1010”. Search further');
    assert.equal(await page.getByTestId('no-conversations').count(), 0);
    await shoot('conversations-search-partial');
    await more.click();
    await waitFor(async () => /newest 1,000 of/.test((await partial.textContent().catch(() => '')) ?? ''), 5000);
    await more.click();
    await items.first().waitFor({ timeout: 5000 });
    assert.equal(await items.count(), 1);
    assert.equal(await items.first().getAttribute('data-artifact'), id(1010));
    assert.equal(await page.getByTestId('conversations-progress').textContent(), '1 conversation of 1,011 matches. ');
    // A search that looked at everything and found nothing says so.
    await page.getByRole('searchbox', { name: 'Search conversations' }).fill('session 5000');
    await partial.waitFor({ timeout: 5000 });
    await more.click();
    await waitFor(async () => /newest 1,000 of/.test((await partial.textContent().catch(() => '')) ?? ''), 5000);
    await more.click();
    await waitFor(async () => (await page.getByTestId('no-conversations').count()) === 1, 5000);
    assert.equal(await page.getByTestId('no-conversations').textContent(), 'No conversation matches “session 5000”.');

    // 3. The long title: shortened in the list, whole on the conversation's page.
    await page.getByRole('searchbox', { name: 'Search conversations' }).fill('');
    await items.first().waitFor({ timeout: 5000 });
    const first = items.first().locator('.title');
    const shown = (await first.textContent()) ?? '';
    assert.ok(shown.length <= 100 && shown.endsWith('…'), `list title not shortened: ${shown.length} characters`);
    assert.ok(LONG.startsWith(shown.slice(0, -1).trimEnd()), shown);
    assert.equal(await first.getAttribute('title'), LONG);
    await first.locator('a').click();
    await page.waitForURL(origin + '/conversations/' + id(0));
    await page.getByTestId('conversation-title').waitFor({ timeout: 10000 });
    assert.equal(await page.getByTestId('conversation-title').textContent(), LONG);
    await shoot('conversation-whole-title');

    assert.deepEqual(problems, [], 'console errors on the dashboard');
    console.log(`ok: 1,011 conversations paged through, a search continued past its budget, a long title shortened; screenshots in ${shots}`);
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
