// The overview, onboarding and settings pages against the built daemon in Debian's Chromium: an
// edit in Claude Code's tree shows in the live activity without a reload, pause and resume and a
// fan-out switch make their round trip to the daemon and config.json, the checklist shows its
// three steps, and the settings page saves a duration and shows the daemon's 400 text for a bad
// one. Each page is saved as a screenshot that is checked not to be blank.
//
//   TORVELIN=build/default/cmd/torvelin/torvelin SCREENSHOTS=DIR node web/e2e/overview.test.mjs

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Home, SKIP, loadChromium, screenshotter, waitFor } from './harness.mjs';

const { chromium, browserPath, program } = loadChromium();
const shots = process.env.SCREENSHOTS || path.join(os.tmpdir(), 'torvelin-dashboard-screenshots');
fs.mkdirSync(shots, { recursive: true });

const h = new Home(program, 'web-overview-');
// Both agents already hold content of their own.
fs.mkdirSync(path.join(h.home, '.claude'));
fs.writeFileSync(path.join(h.home, '.claude', 'CLAUDE.md'), "# Claude's notes\n");
fs.mkdirSync(path.join(h.home, '.codex'));
fs.writeFileSync(path.join(h.home, '.codex', 'AGENTS.md'), "# Codex's notes\n");
const configPath = path.join(h.state, 'config.json');
const config = () => JSON.parse(fs.readFileSync(configPath, 'utf8'));

let context = null;
let failed = false;
let skipped = false;
try {
  const info = await h.startDaemon();
  const origin = info.origin;
  context = await h.launch(chromium, browserPath);
  const problems = [];
  const page = context.pages()[0] || (await context.newPage());
  // Errors on the dashboard's origin, less the one the refused setting makes on purpose.
  page.on('console', (m) => {
    const own = (m.location().url || '').startsWith(info.origin);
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
    const state = page.getByTestId('daemon-state');

    // 1. The overview shows the daemon and its live stream.
    await state.waitFor({ timeout: 10000 });
    await page.locator('.stream-open').waitFor({ timeout: 10000 });
    const marker = `- remember ${Date.now()}\n`;
    const t0 = Date.now();
    fs.appendFileSync(path.join(h.home, '.claude', 'CLAUDE.md'), marker);
    await page.getByTestId('activity').getByText('CLAUDE.md').first().waitFor({ timeout: 10000 });
    const shownAfter = Date.now() - t0;
    assert.match(await page.getByTestId('activity').textContent(), /imported from claude-code/);
    await shoot('overview-live');

    // 2. Pause and resume.
    await page.getByRole('button', { name: 'Pause sync for an hour' }).click();
    await waitFor(async () => (await state.textContent()) === 'paused', 5000);
    assert.equal(await state.textContent(), 'paused');
    assert.equal(JSON.parse(fs.readFileSync(path.join(h.state, 'sync-pause.json'), 'utf8')).global.paused, true);
    await shoot('overview-paused');
    await page.getByRole('button', { name: 'Resume sync' }).click();
    await page.getByRole('button', { name: 'Pause sync for an hour' }).waitFor({ timeout: 5000 });
    assert.notEqual(await state.textContent(), 'paused');

    // 3. One switch on and off again, each change in config.json.
    const codex = page.locator('input[name="agent-codex"]');
    assert.equal(await codex.isChecked(), false);
    await codex.click();
    await waitFor(async () => (await codex.isChecked()) && config().sync?.agents?.codex === true, 5000);
    assert.equal(config().sync.agents.codex, true);
    await codex.click();
    await waitFor(async () => !(await codex.isChecked()) && config().sync.agents.codex === false, 5000);
    assert.equal(config().sync.agents.codex, false);
    await shoot('overview-switches');

    // 4. The checklist.
    await page.locator('nav a[href="/onboarding"]').click();
    await page.locator('[data-step="first-sync"]').waitFor({ timeout: 10000 });
    assert.equal(await page.locator('[data-step="install-daemon"]').getAttribute('data-complete'), 'true');
    assert.equal(await page.locator('[data-step="detect-agents"]').getAttribute('data-complete'), 'true');
    assert.equal(await page.locator('[data-step="first-sync"]').getAttribute('data-complete'), 'true');
    await shoot('onboarding-checklist');

    // 5. Settings: a duration saved, then a bad one refused with the daemon's text.
    await page.locator('nav a[href="/settings"]').click();
    await page.getByTestId('config-path').waitFor({ timeout: 10000 });
    assert.equal(await page.getByTestId('config-path').textContent(), configPath);
    await page.locator('#hermesWatchInterval').fill('90s');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Saved.').waitFor({ timeout: 5000 });
    assert.equal(config().hermesWatchInterval, 90_000_000_000);
    assert.equal(await page.locator('#hermesWatchInterval').inputValue(), '1m30s');
    await page.locator('#hermesWatchInterval').fill('ninety');
    await page.getByRole('button', { name: 'Save' }).click();
    const err = page.getByTestId('settings-error');
    await err.waitFor({ timeout: 5000 });
    assert.equal(
      await err.textContent(),
      'config: hermesWatchInterval: expected duration string or number of seconds, got string',
    );
    assert.equal(config().hermesWatchInterval, 90_000_000_000);
    await shoot('settings-error');

    assert.deepEqual(problems, [], 'console errors on the dashboard');
    console.log(`ok: edit shown after ${shownAfter} ms without a reload; pause, resume, a switch, ` +
      `the checklist and settings; screenshots in ${shots}`);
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
