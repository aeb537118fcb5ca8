// The conflicts and conflict detail pages against the built daemon in Debian's Chromium. Two
// homes where Claude Code's and Codex's global memories were edited apart before the daemon met
// them, so each holds one memory conflict: in the first the detail highlights the changed line
// and "Accept B" settles it with a resolution event carrying B's text; in the second a manual
// merge is saved and its resolution event holds the text exactly as typed; in the third three
// texts are one conflict and its third head settles it. Each page is
// saved as a screenshot that is checked not to be blank.
//
//   TORVELIN=build/default/cmd/torvelin/torvelin SCREENSHOTS=DIR node web/e2e/conflicts.test.mjs

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Home, SKIP, loadChromium, shootChecked, waitFor } from './harness.mjs';

const { chromium, browserPath, program } = loadChromium();
const shots = process.env.SCREENSHOTS || path.join(os.tmpdir(), 'torvelin-dashboard-screenshots');
fs.mkdirSync(shots, { recursive: true });

const CLAUDE = '# Global instructions\n\nBe terse.\n';
const CODEX = '# Global instructions\n\nBe thorough.\n';
const OPENCLAW = '# Global instructions\n\nBe brief.\n';
const TYPED = '  # Global instructions\n\nBe terse,\n   and thorough where it matters.  \n\n';

function conflictHome(prefix) {
  const h = new Home(program, prefix);
  fs.mkdirSync(path.join(h.home, '.claude'));
  fs.writeFileSync(path.join(h.home, '.claude', 'CLAUDE.md'), CLAUDE);
  fs.mkdirSync(path.join(h.home, '.codex'));
  fs.writeFileSync(path.join(h.home, '.codex', 'AGENTS.md'), CODEX);
  fs.writeFileSync(path.join(h.home, '.codex', 'config.toml'), 'model = "o3"\n'); // Codex is installed
  fs.writeFileSync(path.join(h.state, 'config.json'), '{"tray": {"enabled": false}, "web": {}, "sync": {"all": true}}');
  fs.writeFileSync(path.join(h.home, '.torvelin', 'rules.toml'), '[[sync.rules]]\nname = "all"\n');
  return h;
}

// The newest event of a memory's log in h's store.
function lastEvent(h, id) {
  const log = path.join(h.home, '.torvelin', 'store', 'events', 'memories', `${id}.jsonl`);
  return JSON.parse(fs.readFileSync(log, 'utf8').trim().split('\n').pop());
}

// Signs in, opens the conflicts list once the daemon lists the conflict, and the detail from it.
async function openDetail(h, context, problems) {
  const info = await h.startDaemon();
  const origin = info.origin;
  const page = context.pages()[0] || (await context.newPage());
  page.on('console', (m) => {
    const own = (m.location().url || '').startsWith(origin);
    if (m.type() === 'error' && own && !/status of 404/.test(m.text())) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto('file://' + (await h.webOpen()));
  await page.waitForURL(origin + '/', { timeout: 20000 });
  if ((await page.locator('h1').first().textContent({ timeout: 10000 })) === null) return null;
  await page.locator('nav a[href="/conflicts"]').click();
  const listed = await waitFor(async () => {
    await page.reload();
    await page.locator('[data-testid="conflicts"], [data-testid="no-conflicts"]').first().waitFor({ timeout: 10000 });
    return (await page.locator('tr[data-conflict]').count()) === 1;
  }, 30000);
  assert.ok(listed, 'no conflict listed');
  return { page, origin };
}

let failed = false;
let skipped = false;
const homes = [];
const contexts = [];
try {
  const problems = [];
  // 1. The detail highlights the changed line; Accept B settles the conflict.
  const h1 = conflictHome('web-conflicts-a-');
  homes.push(h1);
  const c1 = await h1.launch(chromium, browserPath);
  contexts.push(c1);
  const opened = await openDetail(h1, c1, problems);
  if (!opened) {
    console.log('SKIP: this build carries no dashboard');
    skipped = true;
  } else {
    const { page, origin } = opened;
    const checker = await c1.newPage();
    const shoot = (p, name) => shootChecked(p, checker, path.join(shots, `${name}.png`), name);
    assert.match(await page.getByTestId('conflicts').textContent(), /memory/);
    await shoot(page, 'conflicts');
    await page.locator('tr[data-conflict] a').click();
    await page.waitForURL(new RegExp(`^${origin}/conflicts/[0-9a-f-]+$`));
    await page.getByTestId('differences').waitFor({ timeout: 10000 });
    assert.equal(await page.getByTestId('analysis-summary').textContent(),
      'Text differs at line 3. Head A has 4 lines; Head B has 4.');
    const rows = page.getByTestId('difference');
    assert.equal(await rows.count(), 1);
    assert.equal(await rows.nth(0).getAttribute('class'), 'diff-changed');
    const marked = await rows.nth(0).locator('mark').allTextContents();
    assert.deepEqual([...marked].sort(), ['Be terse.', 'Be thorough.']);
    // The highlight is drawn: the marked text has a background of its own.
    const bg = await rows.nth(0).locator('mark').first().evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.notEqual(bg, 'rgba(0, 0, 0, 0)');
    await shoot(page, 'conflict-detail');
    const headB = await page.getByTestId('head-B').locator('h2').textContent();
    const bText = /claude-code/.test(headB) ? CLAUDE : CODEX;
    await page.getByRole('button', { name: /^Accept B/ }).click();
    await page.getByTestId('resolved').waitFor({ timeout: 10000 });
    await shoot(page, 'conflict-resolved');
    const id1 = await page.getByTestId('conflict-id').textContent();
    const settled = lastEvent(h1, id1);
    assert.equal(settled.type, 'resolution');
    assert.equal(settled.provenance.sourceAgent, 'torvelin:web-resolve');
    assert.equal(settled.payload.content, bText);
    await page.locator('a[href="/conflicts"]').last().click();
    await page.getByTestId('no-conflicts').waitFor({ timeout: 10000 });
    await h1.stopDaemon();

    // 2. A manual merge keeps the text exactly as typed.
    const h2 = conflictHome('web-conflicts-b-');
    homes.push(h2);
    const c2 = await h2.launch(chromium, browserPath);
    contexts.push(c2);
    const second = await openDetail(h2, c2, problems);
    assert.ok(second, 'the second home carries no dashboard');
    const p2 = second.page;
    await p2.locator('tr[data-conflict] a').click();
    await p2.getByTestId('differences').waitFor({ timeout: 10000 });
    const id = await p2.getByTestId('conflict-id').textContent();
    await p2.getByLabel('Manual merge').fill(TYPED);
    const checker2 = await c2.newPage();
    await shootChecked(p2, checker2, path.join(shots, 'conflict-manual.png'), 'conflict-manual');
    await p2.getByRole('button', { name: 'Save the merge' }).click();
    await p2.getByTestId('resolved').waitFor({ timeout: 10000 });
    const last = lastEvent(h2, id);
    assert.equal(last.type, 'resolution');
    assert.equal(last.provenance.sourceAgent, 'torvelin:web-resolve');
    assert.deepEqual(last.payload, { format: 'markdown', content: TYPED });

    await h2.stopDaemon();

    // 3. Three texts apart (OpenClaw's workspace too) are one conflict of three heads, and the
    // third is offered and settles it.
    const h3 = conflictHome('web-conflicts-c-');
    homes.push(h3);
    fs.mkdirSync(path.join(h3.home, '.openclaw', 'workspace'), { recursive: true });
    fs.writeFileSync(path.join(h3.home, '.openclaw', 'openclaw.json'), '{}\n');
    // OpenClaw reads the user's instructions from the marked block of its workspace AGENTS.md;
    // the rest of that file is its own.
    fs.writeFileSync(path.join(h3.home, '.openclaw', 'workspace', 'AGENTS.md'),
      '# AGENTS.md - Your Workspace\n\n<!-- torvelin:instructions -->\n' +
      '## Your instructions, kept in step with your other agents\n\n' + OPENCLAW +
      '<!-- /torvelin:instructions -->\n');
    const c3 = await h3.launch(chromium, browserPath);
    contexts.push(c3);
    const third = await openDetail(h3, c3, problems);
    assert.ok(third, 'the third home carries no dashboard');
    const p3 = third.page;
    await p3.locator('tr[data-conflict] a').click();
    await p3.getByTestId('head-C').waitFor({ timeout: 10000 });
    await shootChecked(p3, await c3.newPage(), path.join(shots, 'conflict-three-heads.png'), 'conflict-three-heads');
    const headC = await p3.getByTestId('head-C').locator('h2').textContent();
    const texts = { 'claude-code': CLAUDE, codex: CODEX, openclaw: OPENCLAW };
    const agentC = Object.keys(texts).find((a) => new RegExp(`· ${a}\\b`).test(headC));
    assert.ok(agentC, `head C names no agent: ${headC}`);
    const id3 = await p3.getByTestId('conflict-id').textContent();
    await p3.getByRole('button', { name: /^Accept C/ }).click();
    await p3.getByTestId('resolved').waitFor({ timeout: 10000 });
    assert.match(await p3.getByTestId('resolved').textContent(), /head C/);
    assert.equal(lastEvent(h3, id3).payload.content, texts[agentC]);

    assert.deepEqual(problems, [], 'console errors on the dashboard');
    console.log(`ok: the changed line highlighted, accept B, a manual merge and a third head settled; screenshots in ${shots}`);
  }
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  for (const c of contexts) await c.close();
  for (const h of homes) {
    await h.stopDaemon();
    h.remove();
  }
}
process.exit(failed ? 1 : skipped ? SKIP : 0);
