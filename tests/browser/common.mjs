// Starting vresk serve and Debian's Chromium for the browser test and the
// benchmark. Both are stopped by the caller (stopServe, browser.close()).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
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

// An 8-bit RGB or RGBA PNG (not interlaced) as { width, height, rgba }, straight
// alpha as stored: what the page's canvas is given for the same picture.
export function decodePng(buf) {
  let pos = 8;
  let width = 0, height = 0, type = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const name = buf.toString('latin1', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (name === 'IHDR') {
      width = data.readUInt32BE(0); height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[12] !== 0) throw new Error('only 8-bit, non-interlaced PNGs');
      type = data[9];
    } else if (name === 'IDAT') idat.push(data);
    pos += 12 + len;
  }
  const channels = { 2: 3, 6: 4 }[type];
  if (!channels) throw new Error('only RGB and RGBA PNGs');
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; ++i) {
      const a = i >= channels ? rows[y * stride + i - channels] : 0;
      const b = y > 0 ? rows[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? rows[(y - 1) * stride + i - channels] : 0;
      const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const pred = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      rows[y * stride + i] = (line[i] + pred) & 255;
    }
  }
  const rgba = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; ++i) {
    for (let k = 0; k < 3; ++k) rgba[i * 4 + k] = rows[i * channels + k];
    rgba[i * 4 + 3] = channels === 4 ? rows[i * channels + 3] : 255;
  }
  return { width, height, rgba };
}
