// The projects and pending-projects pages against the built daemon in Debian's Chromium, in a
// home where Claude Code and Codex already hold notes and Claude Code worked in a repository that
// is not registered: a folder registered from the page shows the memory written in it, and the
// pending repository is denied, restored and linked; both, removed, are registered again from the
// pages. Each page is saved as a screenshot that is checked not to be blank.
//
//   TORVELIN=build/default/cmd/torvelin/torvelin SCREENSHOTS=DIR node web/e2e/projects.test.mjs

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Home, SKIP, loadChromium, screenshotter, waitFor } from './harness.mjs';

const { chromium, browserPath, program } = loadChromium();
const shots = process.env.SCREENSHOTS || path.join(os.tmpdir(), 'torvelin-dashboard-screenshots');
fs.mkdirSync(shots, { recursive: true });

const h = new Home(program, 'web-projects-');
const home = fs.realpathSync(h.home); // the folders as the registry records them
fs.mkdirSync(path.join(h.home, '.claude'));
fs.writeFileSync(path.join(h.home, '.claude', 'CLAUDE.md'), "# Claude's notes\n");
fs.mkdirSync(path.join(h.home, '.codex'));
fs.writeFileSync(path.join(h.home, '.codex', 'AGENTS.md'), "# Codex's notes\n");
fs.writeFileSync(path.join(h.home, '.codex', 'config.toml'), 'model = "o3"\n');
const gitEnv = { PATH: '/usr/bin:/bin', GIT_CONFIG_GLOBAL: '/dev/null', GIT_CONFIG_SYSTEM: '/dev/null',
  GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@example.invalid', GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@example.invalid' };
const git = (cwd, ...args) => {
  const r = spawnSync('git', ['-C', cwd, ...args], { env: gitEnv, encoding: 'utf8' });
  assert.equal(r.status, 0, `git ${args.join(' ')}: ${r.stderr}`);
};
const repo = (dir, remote) => {
  fs.mkdirSync(dir, { recursive: true });
  git(dir, 'init', '-q', '-b', 'main');
  git(dir, 'remote', 'add', 'origin', remote);
  return dir;
};
const shop = repo(path.join(home, 'code', 'shop'), 'https://codehost.example/team/shop.git');
const cart = repo(path.join(home, 'code', 'cart'), 'https://codehost.example/team/cart.git');
const CART = 'codehost.example/team/cart';
// Claude Code worked in the cart repository.
const sessions = path.join(h.home, '.claude', 'projects', '-code-cart');
fs.mkdirSync(sessions, { recursive: true });
fs.writeFileSync(path.join(sessions, '8c1d2b6e-0000-4000-8000-000000000001.jsonl'), JSON.stringify({
  parentUuid: null, isSidechain: false, type: 'user', cwd: cart, sessionId: '8c1d2b6e-0000-4000-8000-000000000001',
  version: '2.0.1', message: { role: 'user', content: 'hello' }, uuid: 'u1', timestamp: '2026-03-01T10:00:00.000Z',
}) + '\n');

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
    const shoot = await screenshotter(context, page, shots);

    // 1. Register the shop's folder; the memory written in it shows once imported.
    await page.locator('nav a[href="/projects"]').click();
    await page.getByLabel('Folder (absolute path)').fill(shop);
    await page.getByRole('button', { name: 'Register' }).click();
    await page.getByTestId('projects-note').waitFor({ timeout: 10000 });
    assert.match(await page.getByTestId('projects-note').textContent(), /Registered shop as codehost\.example\/team\/shop/);
    const row = page.locator('tr[data-project="codehost.example/team/shop"]');
    await row.waitFor({ timeout: 10000 });
    assert.match(await row.textContent(), /git/);
    await page.getByTestId('no-memory').waitFor({ timeout: 10000 });
    fs.writeFileSync(path.join(shop, 'CLAUDE.md'), '# Shop rules\n\nRun the invoice tests first.\n');
    const shown = await waitFor(async () => {
      await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/memory')),
        page.getByTestId('refresh-memory').click(),
      ]);
      const c = page.getByTestId('memory-content');
      return (await c.count()) === 1 && /Run the invoice tests first\./.test(await c.textContent());
    }, 30000);
    assert.ok(shown, `the memory written in the registered folder was not shown: ${await page.locator('section.page').textContent()}`);
    assert.equal(await page.locator('[data-memory]').getAttribute('data-memory'), 'CLAUDE.md');
    await shoot('projects');

    // 2. The cart repository is pending: deny it, restore it, then link it.
    await page.locator('nav a[href="/projects/pending"]').click();
    const pending = page.locator(`tr[data-pending="${CART}"]`);
    await pending.waitFor({ timeout: 10000 });
    assert.match(await pending.textContent(), new RegExp(cart.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    await pending.getByTestId('deny').click();
    await page.locator(`tr[data-pending="${CART}"][data-denied="yes"]`).waitFor({ timeout: 10000 });
    assert.match(await pending.textContent(), /denied/);
    await shoot('pending-denied');
    await pending.getByTestId('restore').click();
    await page.locator(`tr[data-pending="${CART}"][data-denied="no"]`).waitFor({ timeout: 10000 });
    await pending.getByTestId('link').click();
    const linkRow = page.locator(`tr[data-link-for="${CART}"]`);
    const field = linkRow.getByLabel('Folder where this project is cloned (absolute path)');
    assert.equal(await field.inputValue(), cart);
    await shoot('pending-link');
    await linkRow.getByRole('button', { name: 'Link', exact: true }).click();
    await page.getByTestId('pending-note').waitFor({ timeout: 10000 });
    assert.equal(await page.getByTestId('pending-note').textContent(), `Linked ${CART} to ${cart}.`);
    await waitFor(async () => (await pending.count()) === 0, 10000);
    assert.equal(await pending.count(), 0, 'the linked project is still pending');
    await page.locator('nav a[href="/projects"]').click();
    await page.locator(`tr[data-project="${CART}"]`).waitFor({ timeout: 10000 });
    await shoot('projects-linked');

    // 3. A removed project comes back when the user registers it again: from the projects page,
    // and, once it is pending again, with Approve.
    const removeProject = async (id) => {
      const r = page.locator(`tr[data-project="${id}"]`);
      await r.getByTestId('remove').click();
      await r.getByTestId('confirm-remove').click();
      await waitFor(async () => (await r.count()) === 0, 10000);
      assert.equal(await r.count(), 0, `${id} was not removed`);
    };
    await removeProject('codehost.example/team/shop');
    await page.getByLabel('Folder (absolute path)').fill(shop);
    await page.getByRole('button', { name: 'Register' }).click();
    await page.locator('tr[data-project="codehost.example/team/shop"]').waitFor({ timeout: 10000 });
    assert.match(await page.getByTestId('projects-note').textContent(), /Registered shop as codehost\.example\/team\/shop/);
    assert.equal(await page.getByTestId('projects-error').count(), 0);
    await removeProject(CART);
    await page.locator('nav a[href="/projects/pending"]').click();
    await pending.waitFor({ timeout: 30000 });
    await pending.getByTestId('approve').click();
    await page.getByTestId('pending-note').waitFor({ timeout: 10000 });
    assert.equal(await page.getByTestId('pending-error').count(), 0, 'approving a removed project failed');
    await waitFor(async () => (await pending.count()) === 0, 10000);
    assert.equal(await pending.count(), 0, 'the approved project is still pending');
    // Removed once more, then linked.
    await page.locator('nav a[href="/projects"]').click();
    await removeProject(CART);
    await page.locator('nav a[href="/projects/pending"]').click();
    await pending.waitFor({ timeout: 30000 });
    await pending.getByTestId('link').click();
    await linkRow.getByRole('button', { name: 'Link', exact: true }).click();
    await page.getByTestId('pending-note').waitFor({ timeout: 10000 });
    assert.equal(await page.getByTestId('pending-error').count(), 0, 'linking a removed project failed');
    assert.equal(await page.getByTestId('pending-note').textContent(), `Linked ${CART} to ${cart}.`);

    assert.deepEqual(problems, [], 'console errors on the dashboard');
    console.log(`ok: a folder registered and its memory shown, a pending project denied, restored and linked, removed projects registered again; screenshots in ${shots}`);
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
