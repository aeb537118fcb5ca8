// The rules, rule presets and rule detail pages against the built daemon in Debian's Chromium, in
// a home where Claude Code and Codex hold different notes and no rule is set: the starter set is
// added from the presets page (its five rules listed on the rules page and in rules.toml), one
// rule's mode is changed on its detail page, and a rule is deleted from the list. Each page is
// saved as a screenshot that is checked not to be blank.
//
//   TORVELIN=build/default/cmd/torvelin/torvelin SCREENSHOTS=DIR node web/e2e/rules.test.mjs

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Home, SKIP, loadChromium, screenshotter, waitFor } from './harness.mjs';

const { chromium, browserPath, program } = loadChromium();
const shots = process.env.SCREENSHOTS || path.join(os.tmpdir(), 'torvelin-dashboard-screenshots');
fs.mkdirSync(shots, { recursive: true });

const h = new Home(program, 'web-rules-');
fs.mkdirSync(path.join(h.home, '.claude'));
fs.writeFileSync(path.join(h.home, '.claude', 'CLAUDE.md'), "# Claude's notes\n");
fs.mkdirSync(path.join(h.home, '.codex'));
fs.writeFileSync(path.join(h.home, '.codex', 'AGENTS.md'), "# Codex's notes\n");
fs.writeFileSync(path.join(h.home, '.codex', 'config.toml'), 'model = "o3"\n');
const rulesFile = path.join(h.home, '.torvelin', 'rules.toml');
const STARTER = ['default-all-to-all', 'fork-respects-origin', 'private-stays-local', 'tool-secrets-default-local',
  'ephemeral-projects-stay-local'];
// The names in rules.toml, in order, and the mode lines of one rule.
const fileNames = () =>
  fs.existsSync(rulesFile) ? [...fs.readFileSync(rulesFile, 'utf8').matchAll(/^ {4}name = "([^"]*)"$/gm)].map((m) => m[1]) : [];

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
    // The refusals of the second add below are answered 400 on purpose.
    if (m.type() === 'error' && own && !/status of 400/.test(m.text())) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto('file://' + (await h.webOpen()));
  await page.waitForURL(origin + '/', { timeout: 20000 });
  if ((await page.locator('h1').first().textContent({ timeout: 10000 })) === null) {
    console.log('SKIP: this build carries no dashboard');
    skipped = true;
  } else {
    const shoot = await screenshotter(context, page, shots);

    // 1. No rules yet; the presets page offers the catalog and adds the starter set.
    await page.locator('nav a[href="/rules"]').click();
    await page.getByTestId('no-rules').waitFor({ timeout: 10000 });
    await shoot('rules-empty');
    await page.locator('section.page a[href="/rules/presets"]').first().click();
    const starter = page.locator('tr[data-preset="recommended-starter-set"]');
    await starter.waitFor({ timeout: 10000 });
    assert.equal(await page.locator('tr[data-preset]').count(), 6);
    await starter.getByTestId('add-preset').click();
    await page.getByTestId('preset-outcome').waitFor({ timeout: 10000 });
    assert.equal(await page.getByTestId('preset-outcome').textContent(), `Added ${STARTER.join(', ')}. `);
    assert.deepEqual(fileNames(), STARTER);
    await shoot('rule-presets-added');
    // Adding it again adds nothing and says why for each rule.
    await starter.getByTestId('add-preset').click();
    await waitFor(async () => /already exists/.test(await page.getByTestId('preset-outcome').textContent()), 10000);
    assert.match(await page.getByTestId('preset-outcome').textContent(), /default-all-to-all: rule "default-all-to-all" already exists\./);
    assert.deepEqual(fileNames(), STARTER);

    // 2. The rules page lists the five; one rule's mode is changed on its detail page.
    await page.locator('nav a[href="/rules"]').click();
    await page.locator('tr[data-rule]').nth(4).waitFor({ timeout: 10000 });
    assert.deepEqual(await page.locator('tr[data-rule]').evaluateAll((rows) => rows.map((r) => r.dataset.rule)), STARTER);
    assert.match(await page.locator('tr[data-rule="private-stays-local"]').textContent(), /tag=private,secret remote=exclude/);
    await shoot('rules-listed');
    await page.locator('tr[data-rule="private-stays-local"] a').click();
    await page.getByTestId('rule-form').waitFor({ timeout: 10000 });
    await page.getByLabel('Mode').selectOption('manual');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByTestId('rule-note').waitFor({ timeout: 10000 });
    const stored = fs.readFileSync(rulesFile, 'utf8');
    const block = stored.slice(stored.indexOf('name = "private-stays-local"'), stored.indexOf('name = "tool-secrets-default-local"'));
    assert.match(block, /^ {4}mode = "manual"$/m, stored);
    assert.match(block, /tag = \["private", "secret"\]/);
    assert.match(block, /remote = "exclude"/);
    assert.match(await page.getByTestId('rule-json').textContent(), /"Mode": "manual"/);
    await shoot('rule-detail-manual');

    // 3. A rule deleted from the list is gone from the page and the file.
    await page.locator('section.page a[href="/rules"]').click();
    const doomed = page.locator('tr[data-rule="fork-respects-origin"]');
    await doomed.waitFor({ timeout: 10000 });
    await doomed.getByTestId('delete').click();
    await doomed.getByTestId('confirm-delete').click();
    await page.getByTestId('rules-note').waitFor({ timeout: 10000 });
    await waitFor(async () => (await doomed.count()) === 0, 10000);
    assert.equal(await doomed.count(), 0);
    assert.deepEqual(fileNames(), STARTER.filter((n) => n !== 'fork-respects-origin'));
    assert.match(await page.locator('tr[data-rule="private-stays-local"]').textContent(), /manual/);
    await shoot('rules-after-delete');

    assert.deepEqual(problems, [], 'console errors on the dashboard');
    console.log(`ok: the starter set added from the presets, a rule's mode changed, a rule deleted; screenshots in ${shots}`);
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
