// Starting vresk serve and Debian's Chromium for the browser test and the
// benchmark. Both are stopped by the caller (stopServe, browser.close()).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

// VRESK_CHROMIUM, else chromium on PATH.
export function findChromium() {
  if (process.env.VRESK_CHROMIUM) return process.env.VRESK_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch { /* next */ }
  }
  throw new Error('no Chromium found: install Debian\'s chromium (scripts/deps.sh) or set VRESK_CHROMIUM');
}

// Starts `vresk serve ARGS` and resolves once it has printed its address.
export function startServe(vresk, args, cwd, env = process.env) {
  const child = spawn(vresk, ['serve', ...args], { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('vresk serve printed no address in 20 s:\n' + out + err)); }, 20000);
    let started = false;
    child.on('exit', (code) => {
      if (!started) { clearTimeout(timer); reject(new Error(`vresk serve exited (${code}):\n${out}${err}`)); }
    });
    child.stdout.on('data', (d) => {
      out += d;
      const m = /Open (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+))/.exec(out);
      if (m && !started) {
        started = true;
        clearTimeout(timer);
        resolve({ child, url: m[1], base: `http://127.0.0.1:${m[2]}`, token: m[3], output: () => out + err });
      }
    });
  });
}

// Ctrl-C, and the exit code once it has stopped.
export function stopServe(serve, signal = 'SIGINT') {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { serve.child.kill('SIGKILL'); reject(new Error('vresk serve did not stop within 10 s of ' + signal)); }, 10000);
    serve.child.on('exit', (code, sig) => { clearTimeout(timer); resolve({ code, signal: sig }); });
    serve.child.kill(signal);
  });
}

export async function launchBrowser() {
  const userDataDir = mkdtempSync(join(tmpdir(), 'vresk-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${userDataDir}`, '--window-size=1400,900'];
  // Chromium's sandbox cannot start as root.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: findChromium(), headless: true, args,
    defaultViewport: { width: 1400, height: 900 } });
  const close = browser.close.bind(browser);
  browser.close = async () => { await close(); rmSync(userDataDir, { recursive: true, force: true }); };
  return browser;
}

// Resolves when the page shows the render of its newest change, of that kind.
export async function waitShown(page, kind, timeout = 15000) {
  await page.waitForFunction((k) => {
    const d = document.body.dataset;
    return !d.busy && d.shown && d.shown === d.wanted && d.kind === k;
  }, { timeout, polling: 5 }, kind);
}
