// The DIO web form in a real browser: Debian's chromium, driven by
// Playwright, against pinpanel.cgi behind busybox httpd on a simulated device.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set; run the test through ctest`);
  return v;
}

const tool = need('DEVSIM_TOOL');
const preload = need('DEVSIM_PRELOAD');
const cgi = need('PINPANEL_CGI');
const serve = need('PINPANEL_SERVE');
const screenshot = process.env.PINPANEL_SCREENSHOT || path.resolve('pinpanel.png');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir || '.', name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {}
    }
  }
  throw new Error("chromium is not on PATH: install Debian's chromium or name the binary in CHROMIUM");
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pinpanel-browser-'));
const { LD_PRELOAD: _unused, ...plainEnv } = process.env;
const deviceEnv = { ...plainEnv, DEVSIM_DIR: path.join(tmp, 'device') };
let server = null;
let context = null;
let base = '';

function devsim(...args) {
  return execFileSync(tool, args, { env: deviceEnv, encoding: 'utf8' });
}

// The DOs as the simulated driver holds them, DO1 first ("DO1 (point 0) 1").
function simulatedDos() {
  const out = devsim('do');
  return out.trim().split('\n').map((line) => Number(line.split(' ').pop()));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts serve.sh on the device; null if the server exits (its port was
// taken meanwhile) or does not answer within 20 s.
async function startServer(port) {
  const child = spawn('bash', [serve, '-p', String(port), '-c', cgi, path.join(tmp, 'www')], {
    env: { ...deviceEnv, LD_PRELOAD: preload },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  let exited = false;
  child.on('exit', () => { exited = true; });
  const deadline = Date.now() + 20000;
  while (!exited && Date.now() < deadline) {
    try {
      // Its own front page, not another program that took the port.
      const r = await fetch(`http://127.0.0.1:${port}/index.html`);
      if (r.ok && (await r.text()).includes('DIO panel') && !exited) return child;
    } catch {}
    await sleep(50);
  }
  if (!exited) child.kill('SIGKILL');
  return null;
}

before(async () => {
  devsim('up');
  for (let attempt = 0; attempt < 5 && !server; ++attempt) {
    const port = await freePort();
    server = await startServer(port);
    base = `http://127.0.0.1:${port}`;
  }
  assert.ok(server, 'busybox httpd did not come up');

  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  context = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(tmp, 'profile-')), {
    executablePath: findChromium(),
    headless: true,
    // Chromium's sandbox cannot run as root; elsewhere it stays on.
    chromiumSandbox: !root,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    env: plainEnv,
    timeout: 60000,
  });
});

after(async () => {
  if (context) await context.close();
  if (server) {
    const gone = new Promise((resolve) => server.on('exit', resolve));
    server.kill('SIGTERM');
    await gone;
  }
  try { devsim('down'); } catch {}
  fs.rmSync(tmp, { recursive: true, force: true });
});

const cells = (page) => page.locator('td').allTextContents();
const boxes = (page) =>
  Promise.all([1, 2, 3, 4, 5, 6, 7, 8].map((n) => page.locator(`input[type=checkbox][name=O${n}]`).isChecked()));
const row = (prefix, on) => [1, 2, 3, 4, 5, 6, 7, 8].map((n) => `${prefix}${n} = ${on.includes(n) ? 1 : 0}`);

test('tick DO1 and DO3, submit, then see a DI change on reload', async () => {
  const page = await context.newPage();
  await page.goto(`${base}/`);  // the front page leads to the panel
  await page.waitForURL('**/cgi-bin/pinpanel.cgi');
  assert.equal(await page.title(), 'DIO results');
  assert.equal(await page.locator('h3').textContent(), 'DIO results');
  // A visit without a query turns every DO off.
  assert.deepEqual(await cells(page), [...row('DI', []), ...row('DO', [])]);
  assert.deepEqual(await boxes(page), [false, false, false, false, false, false, false, false]);

  await page.check('input[name=O1]');
  await page.check('input[name=O3]');
  await Promise.all([page.waitForURL(/O1=on&O3=on/), page.click('input[type=submit]')]);
  assert.match(new URL(page.url()).search, /^\?O1=on&O3=on(&|$)/);
  assert.match(await page.locator('body').innerText(), /Set DO\.\./);
  assert.deepEqual(await cells(page), [...row('DI', []), ...row('DO', [1, 3])]);
  assert.deepEqual(await boxes(page), [true, false, true, false, false, false, false, false]);
  assert.deepEqual(simulatedDos(), [1, 0, 1, 0, 0, 0, 0, 0]);

  devsim('di', '4', '1');  // DI5 on the page
  await page.reload();
  assert.deepEqual(await cells(page), [...row('DI', [5]), ...row('DO', [1, 3])]);
  assert.deepEqual(await boxes(page), [true, false, true, false, false, false, false, false]);

  fs.mkdirSync(path.dirname(screenshot), { recursive: true });
  await page.screenshot({ path: screenshot, fullPage: true });
  assert.ok(fs.statSync(screenshot).size > 1000, 'the screenshot is empty');
});
