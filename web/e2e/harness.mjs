// What the browser tests share: the skip rules, a temporary home with a recording xdg-open, the
// built daemon started and stopped in it, and Debian's Chromium through playwright-core.
//
// TORVELIN names the built torvelin program; CHROMIUM names the browser (default: chromium on
// the PATH). A test that cannot run exits with SKIP (77) and says why.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import assert from 'node:assert/strict';

export const SKIP = 77;

export function loadChromium() {
  const require = createRequire(import.meta.url);
  let chromium;
  try {
    ({ chromium } = require('playwright-core'));
  } catch (e) {
    console.log(`SKIP: playwright-core is not installed (scripts/setup runs npm ci in web/): ${e.message}`);
    process.exit(SKIP);
  }
  let browserPath = process.env.CHROMIUM || '';
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/bin'])) {
    if (browserPath) break;
    const p = path.join(dir, 'chromium');
    if (fs.existsSync(p)) browserPath = p;
  }
  if (!process.env.TORVELIN) {
    console.error('TORVELIN must name the built torvelin program');
    process.exit(2);
  }
  if (!browserPath) {
    console.log("SKIP: no chromium on the PATH (scripts/setup installs Debian's chromium)");
    process.exit(SKIP);
  }
  return { chromium, browserPath, program: process.env.TORVELIN };
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(cond, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) return v;
    await sleep(50);
  }
}

// A home under a fresh temporary folder, whose xdg-open records what it is asked to open.
export class Home {
  constructor(program, prefix) {
    this.program = program;
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    this.home = path.join(this.tmp, 'home');
    this.work = path.join(this.tmp, 'work');
    this.state = path.join(this.home, '.torvelin', 'state');
    this.opened = path.join(this.home, 'opened');
    this.portinfo = path.join(this.state, 'portinfo.json');
    fs.mkdirSync(this.state, { recursive: true, mode: 0o700 });
    fs.mkdirSync(path.join(this.home, 'bin'));
    fs.mkdirSync(this.work);
    fs.writeFileSync(path.join(this.state, 'config.json'), '{"tray": {"enabled": false}, "web": {}}');
    fs.writeFileSync(path.join(this.home, 'bin', 'xdg-open'),
      `#!/bin/sh\nprintf '%s\\n' "$1" >> '${this.opened}'\n`, { mode: 0o755 });
    this.env = { HOME: this.home, PATH: `${this.home}/bin:/usr/bin:/bin`, LANG: 'C.UTF-8' };
    this.daemon = null;
  }

  // Starts the daemon and waits for the portinfo.json of its run.
  async startDaemon() {
    const before = fs.existsSync(this.portinfo) ? fs.statSync(this.portinfo).mtimeMs : -1;
    const err = fs.openSync(path.join(this.tmp, `stderr-${Date.now()}`), 'w');
    this.daemon = spawn(this.program, ['daemon', 'serve', '--dir', this.work, '--no-initial-backup', '--quiet',
      '100ms', '--project-scan-interval', '0'], { env: this.env, stdio: ['ignore', 'ignore', err] });
    const ok = await waitFor(() => fs.existsSync(this.portinfo) && fs.statSync(this.portinfo).mtimeMs !== before);
    assert.ok(ok, 'the daemon wrote no portinfo.json');
    return JSON.parse(fs.readFileSync(this.portinfo, 'utf8'));
  }

  async stopDaemon() {
    const d = this.daemon;
    if (!d || d.exitCode !== null) return;
    const done = new Promise((r) => d.once('exit', r));
    d.kill('SIGTERM');
    await done;
  }

  cli(...args) {
    const r = spawnSync(this.program, args, { env: this.env, encoding: 'utf8' });
    assert.equal(r.status, 0, `torvelin ${args.join(' ')}: ${r.stderr}`);
    return r.stdout;
  }

  // `web open`, and the login page file it handed to the opener.
  async webOpen() {
    this.cli('web', 'open');
    const file = await waitFor(() => fs.existsSync(this.opened) &&
      fs.readFileSync(this.opened, 'utf8').trim().split('\n').pop());
    assert.ok(file && file.endsWith('.html'), `opener got ${file}`);
    return file;
  }

  launch(chromium, browserPath) {
    return chromium.launchPersistentContext(path.join(this.tmp, 'profile'), {
      executablePath: browserPath,
      headless: true,
      chromiumSandbox: process.getuid() !== 0, // Playwright adds --no-sandbox only without it
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
  }

  remove() {
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}

// Saves a full-page screenshot of page to file and fails when it is blank (eight colours or
// fewer in a sample of its pixels). checker is another page of the same browser on about:blank,
// where the picture is decoded without the dashboard's content policy.
export async function shootChecked(page, checker, file, label) {
  const png = await page.screenshot({ path: file, fullPage: true });
  const colours = await checker.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    const seen = new Set();
    for (let i = 0; i < px.length; i += 4 * 7) seen.add((px[i] << 16) | (px[i + 1] << 8) | px[i + 2]);
    return seen.size;
  }, png.toString('base64'));
  assert.ok(colours > 8, `${label}: the screenshot is blank (${colours} colours)`);
}

// A function that saves a full-page screenshot of page under dir by name, checked by
// shootChecked in a second page of context.
export async function screenshotter(context, page, dir) {
  const checker = await context.newPage();
  return (name) => shootChecked(page, checker, path.join(dir, `${name}.png`), name);
}
