// The agents, agent detail and conversations pages against the built daemon in Debian's
// Chromium, in a home where Claude Code and Codex already hold notes and Claude Code two
// sessions: the agents are listed in name order with what the store holds of each, Codex's
// detail shows its kinds, watched folder and the import of its notes, and typing in the search
// box narrows the conversations to the one that matches. Each page is saved as a screenshot that
// is checked not to be blank.
//
//   TORVELIN=build/default/cmd/torvelin/torvelin SCREENSHOTS=DIR node web/e2e/agents.test.mjs

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Home, SKIP, loadChromium, shootChecked, waitFor } from './harness.mjs';

const { chromium, browserPath, program } = loadChromium();
const shots = process.env.SCREENSHOTS || path.join(os.tmpdir(), 'torvelin-dashboard-screenshots');
fs.mkdirSync(shots, { recursive: true });

const h = new Home(program, 'web-agents-');
fs.mkdirSync(path.join(h.home, '.claude'));
fs.writeFileSync(path.join(h.home, '.claude', 'CLAUDE.md'), "# Claude's notes\n");
fs.mkdirSync(path.join(h.home, '.codex'));
fs.writeFileSync(path.join(h.home, '.codex', 'AGENTS.md'), "# Codex's notes\n");
fs.writeFileSync(path.join(h.home, '.codex', 'config.toml'), 'model = "o3"\n'); // Codex is installed
// Two Claude Code sessions of one project.
const sessions = path.join(h.home, '.claude', 'projects', '-srv-shop');
fs.mkdirSync(sessions, { recursive: true });
const session = (id, ask, answer, minute) => {
  const at = (s) => `2026-03-01T10:${String(minute).padStart(2, '0')}:0${s}.000Z`;
  const rows = [
    { parentUuid: null, isSidechain: false, type: 'user', cwd: '/srv/shop', sessionId: id, version: '2.0.1',
      message: { role: 'user', content: ask }, uuid: `${id}-u1`, timestamp: at(0) },
    { parentUuid: `${id}-u1`, isSidechain: false, type: 'assistant', cwd: '/srv/shop', sessionId: id,
      message: { id: `msg-${id}`, type: 'message', role: 'assistant', model: 'claude-x',
        content: [{ type: 'text', text: answer }] }, uuid: `${id}-a1`, timestamp: at(1) },
  ];
  fs.writeFileSync(path.join(sessions, `${id}.jsonl`), rows.map((r) => JSON.stringify(r)).join('\n') + '\n');
};
session('8c1d2b6e-0000-4000-8000-000000000001', 'Rename the checkout flag', 'Renamed it in three files.', 1);
session('8c1d2b6e-0000-4000-8000-000000000002', 'Why is the invoice test flaky?', 'It depends on the clock.', 2);
// The list puts the conversation changed last first. Both sessions are imported at one start in
// no fixed order, so the invoice session gets a row more once both are in the store.
const appendFollowUp = () => {
  const id = '8c1d2b6e-0000-4000-8000-000000000002';
  const row = { parentUuid: `${id}-a1`, isSidechain: false, type: 'user', cwd: '/srv/shop', sessionId: id,
    version: '2.0.1', message: { role: 'user', content: 'Pin the clock then.' }, uuid: `${id}-u2`,
    timestamp: '2026-03-01T10:03:00.000Z' };
  fs.appendFileSync(path.join(sessions, `${id}.jsonl`), JSON.stringify(row) + '\n');
};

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
  await page.goto('file://' + (await h.webOpen()));
  await page.waitForURL(origin + '/', { timeout: 20000 });
  if ((await page.locator('h1').first().textContent({ timeout: 10000 })) === null) {
    console.log('SKIP: this build carries no dashboard');
    skipped = true;
  } else {
    const checker = await context.newPage();
    const shoot = (name) => shootChecked(page, checker, path.join(shots, `${name}.png`), name);
    const count = (name) => page.locator(`tr[data-agent="${name}"] [data-testid="artifact-count"]`);

    // 1. The agents, in name order, once the notes and sessions are in the store.
    await page.locator('nav a[href="/agents"]').click();
    const imported = await waitFor(async () => {
      await page.reload();
      await page.getByTestId('agents').waitFor({ timeout: 10000 });
      return Number(await count('claude-code').textContent()) >= 3 && Number(await count('codex').textContent()) >= 1;
    }, 30000);
    assert.ok(imported, `the agents' artifacts were not counted: ${await page.getByTestId('agents').textContent()}`);
    const names = await page.locator('tr[data-agent]').evaluateAll((rows) => rows.map((r) => r.dataset.agent));
    assert.deepEqual(names, [...names].sort(), 'agents not in name order');
    assert.ok(names.includes('claude-code') && names.includes('codex'), names.join(','));
    await shoot('agents');
    appendFollowUp();

    // 2. Codex's detail.
    await page.locator('tr[data-agent="codex"] a').click();
    await page.waitForURL(origin + '/agents/codex');
    await page.getByTestId('recent-events').waitFor({ timeout: 10000 });
    assert.match(await page.getByTestId('agent-kinds').textContent(), /memory.*skill.*tool.*conversation/);
    assert.match(await page.getByTestId('watched').textContent(), /\/\.codex/);
    assert.match(await page.getByTestId('recent-events').textContent(), /imported memory · AGENTS\.md/);
    await shoot('agent-detail');
    // A name in another case is no agent.
    await page.goto(origin + '/agents/Codex');
    await page.getByTestId('agent-missing').waitFor({ timeout: 10000 });
    assert.equal(await page.getByTestId('agent-missing').textContent(), 'agent not found: Codex');

    // 3. The conversations, then a search that narrows them.
    await page.locator('nav a[href="/conversations"]').click();
    const items = page.locator('[data-testid="conversations"] li');
    const invoiceFirst = async () =>
      (await items.count()) === 2 &&
      (await items.nth(0).locator('.title').textContent()) === 'Why is the invoice test flaky?';
    // The follow-up row is imported after the quiet period; the page shows the list it loaded.
    await waitFor(async () => {
      if (await invoiceFirst()) return true;
      await page.reload();
      await items.first().waitFor({ timeout: 10000 }).catch(() => {});
      return invoiceFirst();
    }, 30000);
    assert.equal(await items.count(), 2);
    assert.equal(await items.nth(0).locator('.title').textContent(), 'Why is the invoice test flaky?');
    await shoot('conversations');
    await page.getByRole('searchbox', { name: 'Search conversations' }).fill('CHECKOUT');
    await waitFor(async () => (await items.count()) === 1, 5000);
    assert.equal(await items.count(), 1);
    assert.equal(await items.nth(0).locator('.title').textContent(), 'Rename the checkout flag');
    assert.match(await items.nth(0).textContent(), /Renamed it in three files\./);
    assert.match(page.url(), /\/conversations\?q=CHECKOUT$/);
    await shoot('conversations-search');
    await page.getByRole('searchbox', { name: 'Search conversations' }).fill('nothing like this');
    await page.getByTestId('no-conversations').waitFor({ timeout: 5000 });

    assert.deepEqual(problems, [], 'console errors on the dashboard');
    console.log(`ok: agents in name order, Codex's detail, a search that narrows the conversations; screenshots in ${shots}`);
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
