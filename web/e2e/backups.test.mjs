// The native backups, pairing and transport pages in Debian's Chromium. Against the built daemon
// (its native backup manager over a temporary home with Claude Code and Codex folders, and no
// remote plug-in): a backup started from the backups page shows its job finish, the backup is
// listed and restored, and Claude Code's changed file comes back; the pairing page shows the daemon's
// "api: remote plugin not configured", and its join panel approves a waiting request and sends
// this device's own over answers the test gives; the transport page its one mode. Then the backups page
// against a fake manager answering the same routes in the browser: a backup started shows its job
// running and then finished, and a schedule is saved. Each page is saved as a screenshot that is
// checked not to be blank.
//
//   TORVELIN=build/default/cmd/torvelin/torvelin SCREENSHOTS=DIR node web/e2e/backups.test.mjs

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Home, SKIP, loadChromium, screenshotter } from './harness.mjs';

const { chromium, browserPath, program } = loadChromium();
const shots = process.env.SCREENSHOTS || path.join(os.tmpdir(), 'torvelin-dashboard-screenshots');
fs.mkdirSync(shots, { recursive: true });

const h = new Home(program, 'web-backups-');
fs.mkdirSync(path.join(h.home, '.claude'));
fs.writeFileSync(path.join(h.home, '.claude', 'CLAUDE.md'), "# Claude's notes\n");
fs.mkdirSync(path.join(h.home, '.codex'));
fs.writeFileSync(path.join(h.home, '.codex', 'AGENTS.md'), "# Codex's notes\n");

const json = (route, status, body) =>
  route.fulfill({ status, contentType: 'application/json; charset=utf-8', body: JSON.stringify(body) + '\n' });

// A manager behind the backup routes: one job at a time, finished after two status polls.
function fakeManager() {
  const m = { jobs: [], schedule: { enabled: false, intervalMinutes: 1440, destination: 'local' }, polls: 0, puts: [] };
  m.handle = async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const body = req.postData() ? JSON.parse(req.postData()) : {};
    const running = m.jobs.find((j) => j.state === 'running');
    if (url.pathname === '/api/native-backups/status') {
      if (running && ++m.polls >= 2) {
        running.state = 'succeeded';
        running.completedAt = new Date().toISOString();
        running.backup = { id: 'manual-2026-01-01T00-00-00Z', kind: 'manual', createdAt: running.createdAt, totalBytes: 2048, fileCount: 2, location: 'local', agents: ['claude-code', 'codex'] };
      }
      return json(route, 200, {
        safety: [
          { agent: 'claude-code', state: running ? 'blocked' : 'protected', override: false, blocked: !!running },
          { agent: 'codex', state: running ? 'blocked' : 'protected', override: false, blocked: !!running },
        ],
        schedule: m.schedule,
        retention: { perAgent: { 'claude-code': 5, codex: 5 } },
        cloud: { configured: false, paired: false, available: false, message: 'api: remote plugin not configured' },
        jobs: [...m.jobs].reverse(),
      });
    }
    if (url.pathname === '/api/native-backups' && req.method() === 'GET') {
      return json(route, 200, m.jobs.filter((j) => j.backup).map((j) => j.backup));
    }
    if (url.pathname === '/api/native-backups' && req.method() === 'POST') {
      if (running) return json(route, 202, running);
      const now = new Date().toISOString();
      const job = { id: `manual-backup-${m.jobs.length}`, kind: 'manual', state: 'running', destination: body.destination || 'local', createdAt: now, startedAt: now };
      m.jobs.push(job);
      m.polls = 0;
      return json(route, 202, job);
    }
    if (url.pathname === '/api/native-backups/schedule' && req.method() === 'PUT') {
      m.puts.push(body);
      const minutes = body.intervalMinutes > 0 ? body.intervalMinutes : 1440;
      m.schedule = { ...body, intervalMinutes: minutes, nextRunAt: body.enabled ? new Date(Date.now() + minutes * 60000).toISOString() : undefined };
      return json(route, 200, m.schedule);
    }
    return json(route, 400, { error: `fake manager: ${req.method()} ${url.pathname}`, code: 'validation' });
  };
  return m;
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
  // Errors on the dashboard's origin, less the refusals this test asks for on purpose.
  page.on('console', (m) => {
    const own = (m.location().url || '').startsWith(info.origin);
    if (m.type() === 'error' && own && !/status of (400|500)/.test(m.text())) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.goto('file://' + (await h.webOpen()));
  await page.waitForURL(origin + '/', { timeout: 20000 });
  if ((await page.locator('h1').first().textContent({ timeout: 10000 })) === null) {
    console.log('SKIP: this build carries no dashboard');
    skipped = true;
  } else {
    const shoot = await screenshotter(context, page, shots);

    // 1. The daemon's own manager: a backup as a job, then its restore.
    page.on('dialog', (d) => void d.accept());
    await page.locator('nav a[href="/backups"]').click();
    await page.getByTestId('no-backups').waitFor({ timeout: 10000 });
    await page.getByTestId('safety').getByText('claude-code').first().waitFor({ timeout: 10000 });
    await page.getByTestId('start-backup').click();
    await page.locator('[data-job-state="succeeded"]').waitFor({ timeout: 30000 });
    const row = page.getByTestId('backups').locator('tbody tr').first();
    await row.waitFor({ timeout: 10000 });
    assert.match(await row.locator('td').first().textContent(), /^manual-claude-code-\d{4}-/);
    await shoot('backups-real-job-finished');
    const notes = path.join(h.home, '.claude', 'CLAUDE.md');
    fs.writeFileSync(notes, '# changed after the backup\n');
    await row.getByRole('button', { name: 'Restore' }).click();
    const restored = page.getByTestId('restored');
    await restored.waitFor({ timeout: 30000 });
    assert.match(await restored.textContent(), /files restored; the folders as they were are kept in .*pre-restore-/);
    assert.equal(fs.readFileSync(notes, 'utf8'), "# Claude's notes\n");
    await shoot('backups-real-restored');

    // 2. Pairing without a plug-in.
    await page.locator('nav a[href="/pairing"]').click();
    await page.getByTestId('remote-status').waitFor({ timeout: 10000 });
    assert.match(await page.getByTestId('remote-status').textContent(), /not configured/);
    await page.locator('#token').fill('one-time-token');
    await page.getByRole('button', { name: 'Pair', exact: true }).click();
    const pairErr = page.getByTestId('pairing-error');
    await pairErr.waitFor({ timeout: 10000 });
    assert.equal(await pairErr.textContent(), 'api: remote plugin not configured');
    await shoot('pairing-not-configured');
    await page.getByTestId('join-panel').waitFor({ timeout: 10000 });
    assert.match(await page.getByTestId('join-state').textContent(), /no remote plug-in is configured/);

    // 2b. Joining, over answers the test gives: a device of the account approves a waiting
    // request once the user confirms; a device outside it asks to join and then shows its request.
    const join = { state: 'member', asked: [] };
    const joinRoutes = (url) => url.pathname.startsWith('/api/remote/join');
    await page.route(joinRoutes, (route) => {
      const req = route.request();
      const { pathname } = new URL(req.url());
      join.asked.push(`${req.method()} ${pathname} ${req.postData() || ''}`.trim());
      const mine = join.state === 'requested';
      if (pathname === '/api/remote/join') {
        return json(route, 200, {
          state: join.state, device_id: mine ? 'dev-2' : 'dev-1', account_id: 'acct-1',
          request_id: mine ? 'join-2' : '', code: mine ? 'K7Q2-9XWD' : '',
          requests: [{ request_id: 'join-2', device_id: 'dev-2', code: 'K7Q2-9XWD', approved: false }],
        });
      }
      if (pathname === '/api/remote/join/approve') return json(route, 200, { request_id: 'join-2', device_id: 'dev-2' });
      join.state = 'requested';
      return json(route, 200, { request_id: 'join-2', code: 'K7Q2-9XWD' });
    });
    await page.reload();
    const waiting = page.getByTestId('join-requests');
    await waiting.waitFor({ timeout: 10000 });
    assert.match(await waiting.textContent(), /join-2.*dev-2.*K7Q2-9XWD/);
    await waiting.getByRole('button', { name: 'Approve' }).click();
    await page.locator('p.ok').filter({ hasText: 'Approved: device dev-2' }).waitFor({ timeout: 10000 });
    assert.ok(join.asked.includes('POST /api/remote/join/approve {"request_id":"join-2"}'), join.asked.join('; '));
    await shoot('pairing-join-approve');
    join.state = 'not-joined';
    await page.reload();
    await page.getByTestId('join-request').click();
    await page.locator('p.ok').filter({ hasText: 'Join request join-2 sent' }).waitFor({ timeout: 10000 });
    assert.match(await page.getByTestId('join-state').textContent(), /waiting for a device of the account/);
    assert.match(await page.getByTestId('own-request').textContent(), /join-2, code K7Q2-9XWD/);
    await page.unroute(joinRoutes);

    // 3. The transport: one mode, chosen.
    await page.goto(origin + '/settings/transport');
    await page.getByTestId('transport').waitFor({ timeout: 10000 });
    assert.equal(await page.locator('input[name="mode"][value="local"]').isChecked(), true);
    await shoot('transport');

    // 4. The backups page against the fake manager.
    const fake = fakeManager();
    await page.route((url) => url.pathname.startsWith('/api/native-backups'), fake.handle);
    await page.goto(origin + '/backups');
    await page.getByTestId('safety').getByText('Protected').first().waitFor({ timeout: 10000 });
    await page.getByTestId('start-backup').click();
    await page.locator('[data-job-state="running"]').waitFor({ timeout: 5000 });
    await shoot('backups-job-running');
    await page.locator('[data-job-state="succeeded"]').waitFor({ timeout: 10000 });
    await page.getByTestId('backups').getByText('manual-2026-01-01T00-00-00Z').waitFor({ timeout: 5000 });
    await page.locator('#interval').fill('30');
    await page.locator('input[name="enabled"]').check();
    await page.getByRole('button', { name: 'Save schedule' }).click();
    await page.getByText('Schedule saved.').waitFor({ timeout: 5000 });
    await page.getByTestId('next-run').waitFor({ timeout: 5000 });
    assert.deepEqual(fake.puts, [{ enabled: true, intervalMinutes: 30, destination: 'local' }]);
    await shoot('backups-job-finished-schedule-set');

    assert.deepEqual(problems, [], 'console errors on the dashboard');
    console.log(`ok: a backup taken and restored through the daemon's manager, pairing without a plug-in, the transport; a fake manager's job ` +
      `finished and a schedule saved; screenshots in ${shots}`);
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
