// vresk serve in Debian's headless Chromium: drag To with the mouse, check the
// picture shown is the one vresk render makes from the command line the page
// shows, move a slider with the keyboard, show a render error, refuse
// requests without the token or for other paths, and renders overtaken by newer ones.
// Usage: node serve.test.mjs VRESK
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, existsSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startServe, stopServe, launchBrowser, waitShown } from './common.mjs';

const vresk = process.argv[2] && resolve(process.argv[2]);
assert.ok(vresk && existsSync(vresk), 'usage: node serve.test.mjs PATH-TO-VRESK');
const work = mkdtempSync(join(tmpdir(), 'vresk-browser-'));
const step = (text) => console.log('-- ' + text);

let serve;
let browser;
try {
  serve = await startServe(vresk, [], work);

  step('requests without the token, with a wrong one, or for another path are refused');
  const wrong = serve.token.replace(/./, (c) => (c === '0' ? '1' : '0'));
  for (const [what, path, headers, status] of [
    ['the page without a token', '/', {}, 403],
    ['the page with a wrong token', `/?token=${wrong}`, {}, 403],
    ['the session without a token', '/api/session', {}, 403],
    ['the session with a wrong token', '/api/session', { 'X-Vresk-Token': wrong }, 403],
    ['a token in the address of an API call', `/api/session?token=${serve.token}`, {}, 403],
    ['a file path', '/etc/passwd', { 'X-Vresk-Token': serve.token }, 404],
    ['a path outside the page', '/../../etc/passwd', { 'X-Vresk-Token': serve.token }, 404],
    ['another path without a token', '/favicon.ico', {}, 403],
  ]) {
    const res = await fetch(serve.base + path, { headers });
    assert.equal(res.status, status, what);
  }
  const big = await fetch(serve.base + '/api/render', { method: 'POST', body: 'x'.repeat(100000),
    headers: { 'X-Vresk-Token': serve.token, 'Content-Type': 'application/json' } });
  assert.equal(big.status, 413, 'an oversized request');

  step('a port in use and a missing input are reported, not served');
  const port = new URL(serve.base).port;
  for (const [args, message] of [[['--port', port], /cannot listen on 127\.0\.0\.1:\d+/],
    [[join(work, 'missing.png')], /missing\.png/]]) {
    const r = spawnSync(vresk, ['serve', ...args], { encoding: 'utf8', timeout: 20000 });
    assert.equal(r.status, 1, args.join(' ') + ': ' + r.stdout + r.stderr);
    assert.match(r.stderr, message);
    assert.doesNotMatch(r.stdout, /token=/);
  }

  browser = await launchBrowser();
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error' && !/status of 4\d\d/.test(m.text())) problems.push(m.text()); });
  await page.goto(serve.url);
  await waitShown(page, 'full');
  assert.equal(await page.evaluate(() => location.search), '', 'the token leaves the address bar');

  step('dragging To with the mouse shows proxies, then the full render on release');
  const box = await (await page.$('#to')).boundingBox();
  const x0 = box.x + box.width / 2, y0 = box.y + box.height / 2;
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.mouse.move(x0 + 20, y0 + 10, { steps: 4 });
  await waitShown(page, 'proxy');
  await page.mouse.move(x0 + 160, y0 + 90, { steps: 12 });
  await page.mouse.up();
  await waitShown(page, 'full');
  const kinds = await page.evaluate(() => window.vreskTimings.map((t) => t.kind));
  assert.ok(kinds.includes('proxy'), 'a proxy was shown while dragging');
  const order = await page.evaluate(() => window.vreskTimings.map((t) => t.seq));
  assert.deepEqual(order, [...order].sort((a, b) => a - b), 'renders are shown in the order of their changes');

  async function checkAgainstCommandLine(label, { shown = true } = {}) {
    const command = await page.$eval('#command', (e) => e.value);
    const digest = (await page.$eval('#digest', (e) => e.textContent)).replace(/^sha256 /, '');
    assert.match(command, / render /, label + ': a command line is shown');
    assert.match(digest, /^[0-9a-f]{64}$/, label + ': a digest is shown');
    const stats = JSON.parse(execFileSync('sh', ['-c', command + ' --stats --quiet'], { cwd: work, encoding: 'utf8' }));
    assert.equal(stats.sha256, digest, label + ': vresk render gives the pixels of the page\'s render');
    if (!shown) return { command, digest };
    // The picture on screen, as the page received it.
    const png = await page.evaluate(async () => {
      const bytes = new Uint8Array(await (await fetch(document.getElementById('after').src)).arrayBuffer());
      let s = '';
      for (const b of bytes) s += String.fromCharCode(b);
      return btoa(s);
    });
    writeFileSync(join(work, 'shown.png'), Buffer.from(png, 'base64'));
    // And the PNG shown decodes to the pixels of the file vresk render wrote.
    const same = spawnSync('idiff', ['-fail', '0', '-warn', '0', join(work, 'render.png'), join(work, 'shown.png')], { encoding: 'utf8' });
    assert.equal(same.status, 0, label + ': the PNG shown holds the pixels vresk render wrote\n' + same.stdout + same.stderr);
    return { command, digest };
  }
  const dragged = await checkAgainstCommandLine('after the drag');
  assert.doesNotMatch(dragged.command, /--to 75,25(\s|$)/, 'the drag moved To');
  if (process.env.VRESK_SCREENSHOT) await page.screenshot({ path: process.env.VRESK_SCREENSHOT });

  step('a proxy overtaken by letting go is cancelled and never shown');
  await page.setRequestInterception(true);
  const held = (req) => {
    const late = req.url().endsWith('/api/render') && JSON.parse(req.postData() || '{}').proxy;
    // The proxy's request reaches the server only after the release.
    if (late) setTimeout(() => req.continue().catch(() => {}), 600);
    else req.continue().catch(() => {});
  };
  page.on('request', held);
  await page.evaluate(() => { window.vreskTimings.length = 0; });
  const box2 = await (await page.$('#to')).boundingBox();
  await page.mouse.move(box2.x + box2.width / 2, box2.y + box2.height / 2);
  await page.mouse.down();
  await page.mouse.move(box2.x + box2.width / 2 + 15, box2.y + box2.height / 2 + 5);
  await page.waitForFunction(() => document.body.dataset.busy === '1');
  await page.mouse.up();
  await waitShown(page, 'full');
  await new Promise((r) => setTimeout(r, 800)); // past the held proxy's answer
  assert.deepEqual(await page.evaluate(() => window.vreskTimings.map((t) => t.kind)), ['full'],
    'only the full render was shown');
  assert.equal(await page.evaluate(() => document.body.dataset.kind), 'full');
  page.off('request', held);
  await page.setRequestInterception(false);
  await checkAgainstCommandLine('after the cancelled proxy');

  step('the Reach slider moves with the keyboard');
  await page.focus('#reach-range');
  for (let i = 0; i < 3; ++i) await page.keyboard.press('ArrowLeft');
  await waitShown(page, 'full');
  const keyed = await checkAgainstCommandLine('after the slider');
  assert.match(keyed.command, /--reach 99\.7(\s|$)/, 'three steps of 0.1 down from 100');
  assert.notEqual(keyed.digest, dragged.digest, 'a new picture');

  step('a point handle moves with the keyboard, ten pixels with Shift');
  await page.$eval('#from', (e) => e.focus());
  await page.keyboard.down('Shift');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.up('Shift');
  await page.keyboard.press('ArrowDown');
  await waitShown(page, 'full');
  const moved = await checkAgainstCommandLine('after the keys');
  assert.match(moved.command, /--from 60,51(\s|$)/, 'From moved from 50,50 to 60,51');

  step('Save downloads the full render: the file vresk render writes, at 8 and 16 bits');
  const cdp = await page.createCDPSession();
  const downloads = join(work, 'downloads');
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  async function saveAndCompare(label, bits) {
    const saved = join(downloads, 'vresk-render.png');
    rmSync(saved, { force: true });
    await page.click('#save');
    for (let i = 0; i < 400 && !existsSync(saved); ++i) await new Promise((r) => setTimeout(r, 25));
    const same = spawnSync('idiff', ['-fail', '0', '-warn', '0', join(work, 'render.png'), saved], { encoding: 'utf8' });
    assert.equal(same.status, 0, label + ': the saved file holds the pixels of vresk render\'s\n' + same.stdout + same.stderr);
    assert.equal(readFileSync(saved)[24], bits, label + ': bits per channel');
  }
  await saveAndCompare('8-bit', 8);
  await page.select('#depth', '16');
  await waitShown(page, 'full');
  const deep = await checkAgainstCommandLine('at 16 bits', { shown: false });
  assert.match(deep.command, / --depth 16(\s|$)/);
  await saveAndCompare('16-bit', 16);
  await page.select('#depth', '8');
  await waitShown(page, 'full');

  step('a value the module does not accept shows the render error');
  await page.$eval('#radius', (e) => { e.value = '5000'; e.dispatchEvent(new Event('change')); });
  await waitShown(page, 'error');
  const error = await page.$eval('#error', (e) => (e.hidden ? '' : e.textContent));
  assert.match(error, /Radius 5000 is out of range: the effect accepts 0 to 4000/);
  await page.$eval('#radius', (e) => { e.value = '120'; e.dispatchEvent(new Event('change')); });
  await waitShown(page, 'full');
  assert.equal(await page.$eval('#error', (e) => e.hidden), true, 'the error goes once a render succeeds');

  assert.deepEqual(problems, [], 'no script errors in the page');

  step('a render overtaken by a newer change is refused; a Save is not');
  const newest = (await (await fetch(serve.base + '/api/session', { headers: { 'X-Vresk-Token': serve.token } })).json()).seq;
  const render = (seq, extra = {}) => fetch(serve.base + '/api/render', { method: 'POST',
    headers: { 'X-Vresk-Token': serve.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ seq, from: [50, 50], to: [120, 80], reach: 100, radius: 60, proxy: true, ...extra }) });
  for (const [what, seq, extra, status] of [
    ['a newer change', newest + 10, {}, 200],
    ['the same change again', newest + 10, {}, 200],
    ['an older change', newest + 9, {}, 409],
    ['a Save of an older change', newest + 9, { save: true, proxy: false }, 200],
    ['a change after it', newest + 11, {}, 200],
  ]) {
    const res = await render(seq, extra);
    assert.equal(res.status, status, `${what} (seq ${seq} after ${newest + 10})`);
    if (status === 200) assert.equal(JSON.parse(res.headers.get('x-vresk-render')).seq, seq, what);
    await res.arrayBuffer();
  }

  step('Ctrl-C stops the server cleanly');
  const stopped = await stopServe(serve);
  serve = null;
  assert.equal(stopped.code, 0);
  console.log('vresk serve in the browser: all checks passed');
} finally {
  if (browser) await browser.close();
  if (serve) serve.child.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
}
