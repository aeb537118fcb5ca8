// The conversation branches page and the events page against the built daemon in Debian's
// Chromium, in a home where Claude Code holds one session and Codex its own notes: the session
// is forked at its head into Codex from the dashboard, the new branch is listed with Codex as its
// agent and Codex's session tree holds the written session; the events page pages back through
// more than one page of history to the first event the store recorded. Each page is saved as a
// screenshot that is checked not to be blank.
//
//   TORVELIN=build/default/cmd/torvelin/torvelin SCREENSHOTS=DIR node web/e2e/branches.test.mjs

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Home, SKIP, loadChromium, shootChecked, waitFor } from './harness.mjs';

const { chromium, browserPath, program } = loadChromium();
const shots = process.env.SCREENSHOTS || path.join(os.tmpdir(), 'torvelin-dashboard-screenshots');
fs.mkdirSync(shots, { recursive: true });

const h = new Home(program, 'web-branches-');
fs.mkdirSync(path.join(h.home, '.claude'));
fs.writeFileSync(path.join(h.home, '.claude', 'CLAUDE.md'), "# Claude's notes\n");
fs.mkdirSync(path.join(h.home, '.codex'));
fs.writeFileSync(path.join(h.home, '.codex', 'AGENTS.md'), "# Codex's notes\n");
fs.writeFileSync(path.join(h.home, '.codex', 'config.toml'), 'model = "o3"\n'); // Codex is installed
fs.writeFileSync(path.join(h.state, 'config.json'), '{"tray": {"enabled": false}, "web": {}, "sync": {"all": true}}');
fs.writeFileSync(path.join(h.home, '.torvelin', 'rules.toml'), '[[sync.rules]]\nname = "all"\n');
const SESSION = '8c1d2b6e-0000-4000-8000-0000000000b1';
const sessions = path.join(h.home, '.claude', 'projects', '-srv-shop');
fs.mkdirSync(sessions, { recursive: true });
const row = (type, uuid, parent, content, second) => ({
  parentUuid: parent, isSidechain: false, type, cwd: '/srv/shop', sessionId: SESSION, version: '2.0.1',
  message: type === 'user' ? { role: 'user', content }
    : { id: `msg-${uuid}`, type: 'message', role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: content }] },
  uuid, timestamp: `2026-03-01T10:00:0${second}.000Z`,
});
fs.writeFileSync(path.join(sessions, `${SESSION}.jsonl`), [
  row('user', 'u1', null, 'Why does the login fail?', 0),
  row('assistant', 'a1', 'u1', 'The session cookie is dropped.', 1),
].map((r) => JSON.stringify(r)).join('\n') + '\n');

// Every event line of the store's active logs.
function storeEvents() {
  const root = path.join(h.home, '.torvelin', 'store', 'events');
  let n = 0;
  for (const kind of fs.readdirSync(root)) {
    const dir = path.join(root, kind);
    if (kind.startsWith('.') || !fs.statSync(dir).isDirectory()) continue;
    for (const f of fs.readdirSync(dir)) {
      n += fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter((l) => l.trim() !== '').length;
    }
  }
  return n;
}

// The files below dir, recursively.
function filesBelow(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesBelow(path.join(dir, e.name)) : [path.join(dir, e.name)]);
}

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
    if (m.type() === 'error' && own) problems.push(m.text());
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

    // 1. The session, once imported, forked at its head into Codex.
    await page.locator('nav a[href="/conversations"]').click();
    const listed = await waitFor(async () => {
      await page.reload();
      await page.locator('[data-testid="conversations"], [data-testid="no-conversations"]').first().waitFor({ timeout: 10000 });
      return (await page.locator('[data-testid="conversations"] li').count()) === 1;
    }, 30000);
    assert.ok(listed, 'the session was not imported');
    await page.locator('[data-testid="conversations"] li a').first().click();
    await page.waitForURL(new RegExp(`^${origin}/conversations/[0-9a-f-]+$`));
    await page.getByTestId('branches').waitFor({ timeout: 10000 });
    assert.equal(await page.locator('tr[data-branch]').count(), 1);
    assert.equal(await page.locator('tr[data-branch]').first().getAttribute('data-branch'), 'main');
    await shoot('branches');
    const codexBefore = filesBelow(path.join(h.home, '.codex', 'sessions'));
    await page.getByLabel('For the agent').selectOption('codex');
    await page.getByLabel('Why (optional)').fill('try it in Codex');
    await page.getByRole('button', { name: 'Fork' }).click();
    await page.getByTestId('outcome').waitFor({ timeout: 20000 });
    const outcome = await page.getByTestId('outcome').textContent();
    assert.match(outcome, /^Forked onto [0-9a-f]{8}-codex for codex: written to /, outcome);
    const branch = outcome.match(/Forked onto (\S+) /)[1];
    const row = page.locator(`tr[data-branch="${branch}"]`);
    await row.waitFor({ timeout: 10000 });
    assert.equal((await row.getByTestId('materialized-agents').textContent()).trim(), 'codex');
    assert.match(await row.textContent(), /try it in Codex/);
    const written = outcome.replace(/^.*written to /, '').trim();
    const codexAfter = filesBelow(path.join(h.home, '.codex', 'sessions'));
    const added = codexAfter.filter((f) => !codexBefore.includes(f));
    assert.ok(added.length >= 1, `nothing written below ~/.codex/sessions (the engine said ${written})`);
    assert.ok(added.some((f) => f.endsWith('.jsonl')), `no rollout among ${added}`);
    assert.match(added.map((f) => fs.readFileSync(f, 'utf8')).join('\n'), /The session cookie is dropped\./);
    await shoot('branch-forked');

    // 2. More than one page of history: snapshots of the session, then paging to the start.
    const conversation = (await page.getByTestId('conversation-id').textContent()).trim();
    for (let i = 0; i < 110; i++) h.cli('snapshot', conversation);
    const total = storeEvents();
    assert.ok(total > 110, `only ${total} events`);
    await page.locator('nav a[href="/events"]').click();
    await page.getByTestId('events').waitFor({ timeout: 10000 });
    await page.getByTestId('older').waitFor({ timeout: 10000 });
    const first = await page.getByTestId('event').count();
    assert.ok(first >= 100 && first < total, `first page holds ${first} of ${total}`);
    await shoot('events');
    for (let i = 0; i < 10 && (await page.getByTestId('older').count()) > 0; i++) {
      const shown = await page.getByTestId('event').count();
      await page.getByTestId('older').click();
      await waitFor(async () => (await page.getByTestId('event').count()) > shown, 10000);
    }
    await page.getByTestId('events-end').waitFor({ timeout: 10000 });
    assert.equal(await page.getByTestId('event').count(), storeEvents());
    await page.getByTestId('events-end').scrollIntoViewIfNeeded();
    await shoot('events-end');

    assert.deepEqual(problems, [], 'console errors on the dashboard');
    console.log(`ok: forked into Codex (${branch}), paged back through ${total} events; screenshots in ${shots}`);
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
