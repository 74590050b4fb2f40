// vresk serve in Debian's headless Chromium: drag To with the mouse, check the
// picture shown is the one vresk render makes from the command line the page
// shows, move a slider with the keyboard, show a render error, and refuse
// requests without the token or for other paths.
// Usage: node serve.test.mjs VRESK
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, existsSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { connect } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { startServe, stopServe, launchBrowser, waitShown, decodePng } from './common.mjs';

const vresk = process.argv[2] && resolve(process.argv[2]);
assert.ok(vresk && existsSync(vresk), 'usage: node serve.test.mjs PATH-TO-VRESK');
const work = mkdtempSync(join(tmpdir(), 'vresk-browser-'));
const step = (text) => console.log('-- ' + text);

// One request written as given; resolves with what came back until the server closed.
function rawRequest(port, text) {
  return new Promise((resolve, reject) => {
    const sock = connect(Number(port), '127.0.0.1');
    let got = '';
    sock.on('connect', () => sock.write(text));
    sock.on('data', (d) => { got += d; });
    sock.on('error', reject);
    sock.on('close', () => resolve(got));
  });
}

// One connection kept open across requests: ask(text) resolves with the next
// answer's head (status line and headers), or '' if the server closed it.
function keptConnection(port) {
  const sock = connect(Number(port), '127.0.0.1');
  let got = '';
  let waiter = null;
  const settle = () => {
    if (!waiter) return;
    const end = got.indexOf('\r\n\r\n');
    if (end < 0 && !sock.destroyed) return;
    const head = end < 0 ? '' : got.slice(0, end);
    const length = Number((/content-length: *(\d+)/i.exec(head) || [0, 0])[1]);
    if (end >= 0 && got.length < end + 4 + length) return;
    got = end < 0 ? '' : got.slice(end + 4 + length);
    const w = waiter;
    waiter = null;
    w(head);
  };
  sock.on('data', (d) => { got += d; settle(); });
  sock.on('error', () => {});
  sock.on('close', settle);
  return {
    ask: (text) => new Promise((resolve) => { waiter = resolve; sock.write(text); settle(); }),
    close: () => sock.destroy(),
  };
}

// A client that sends `text` a byte every 100 ms, then nothing, and never
// finishes its request. `closed` resolves with the ms until the server closed it.
function trickle(port, text) {
  const sock = connect(Number(port), '127.0.0.1');
  const t0 = performance.now();
  let i = 0;
  const timer = setInterval(() => { if (i < text.length && !sock.destroyed) sock.write(text[i++]); }, 100);
  sock.on('error', () => {});
  sock.on('data', () => {});
  const closed = new Promise((resolve) => sock.on('close', () => { clearInterval(timer); resolve(performance.now() - t0); }));
  return { closed };
}

let serve;
let browser;
try {
  serve = await startServe(vresk, [], work);

  step('requests without the token, with a wrong one, or for another path are refused');
  const wrong = serve.token.replace(/./, (c) => (c === '0' ? '1' : '0'));
  for (const [what, path, headers, status] of [
    // The page holds nothing of the session: a reload gets it without the token.
    ['the page without a token', '/', {}, 200],
    ['the icon without a token', '/favicon.svg', {}, 200],
    ['the page with a wrong token', `/?token=${wrong}`, {}, 403],
    ['the state without a token', '/api/state', {}, 403],
    ['the session without a token', '/api/session', {}, 403],
    ['the session with a wrong token', '/api/session', { 'X-Vresk-Token': wrong }, 403],
    ['a token in the address of an API call', `/api/session?token=${serve.token}`, {}, 403],
    ['a file path', '/etc/passwd', { 'X-Vresk-Token': serve.token }, 404],
    ['a path outside the page', '/../../etc/passwd', { 'X-Vresk-Token': serve.token }, 404],
    ['another path without a token', '/favicon.ico', {}, 403],
  ]) {
    const res = await fetch(serve.base + path, { headers });
    assert.equal(res.status, status, what);
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff', what + ': nosniff');
  }
  const port = new URL(serve.base).port;

  step('only the loopback address and port are answered, whatever the Host says');
  for (const [host, status] of [[`127.0.0.1:${port}`, 200], [`localhost:${port}`, 200], ['evil.example', 403],
    [`evil.example:${port}`, 403], ['127.0.0.1', 403], [`127.0.0.1:${Number(port) + 1}`, 403], ['', 403]]) {
    const answer = await rawRequest(port, `GET /api/state HTTP/1.1\r\nHost: ${host}\r\nX-Vresk-Token: ${serve.token}\r\nConnection: close\r\n\r\n`);
    assert.match(answer, new RegExp(`^HTTP/1\\.1 ${status} `), `Host "${host}"`);
  }

  step('a change counter beyond what a page can count is refused, and only that request');
  const render = (b) => fetch(serve.base + '/api/render', { method: 'POST', body: JSON.stringify(b),
    headers: { 'X-Vresk-Token': serve.token, 'Content-Type': 'application/json' } });
  const controls = { from: [50, 50], to: [75, 25], reach: 100, radius: 80 };
  for (const seq of ['18446744073709551615', '9007199254740992', '-1', '1.5']) {
    const res = await fetch(serve.base + '/api/render', { method: 'POST',
      body: `{"client":"a","seq":${seq},"from":[1,2],"to":[3,4],"reach":1,"radius":2}`,
      headers: { 'X-Vresk-Token': serve.token, 'Content-Type': 'application/json' } });
    assert.equal(res.status, 400, 'seq ' + seq);
    assert.match((await res.json()).error, /'seq' must be a whole number from 0 to 9007199254740991/);
  }
  assert.equal((await render({ client: 'a', seq: 9007199254740991, ...controls, proxy: true })).status, 200, 'the largest seq');
  assert.equal((await render({ client: 'a', seq: 1, ...controls, proxy: true })).status, 409, 'overtaken in its own tab');
  assert.equal((await render({ client: 'b', seq: 1, ...controls, proxy: true })).status, 200, 'another tab is not overtaken');
  // A Save is of the picture on screen, however many changes were sent since.
  for (const [what, seq, extra, status] of [
    ['a change', 10, {}, 200],
    ['the same change again', 10, {}, 200],
    ['an older change', 9, {}, 409],
    ['a Save of an older change', 9, { save: true, proxy: false }, 200],
    ['a change after it', 11, {}, 200],
  ]) {
    const res = await render({ client: 'c', seq, ...controls, proxy: true, ...extra });
    assert.equal(res.status, status, `${what} (seq ${seq} after 10)`);
    if (status === 200) assert.equal(JSON.parse(res.headers.get('x-vresk-render')).seq, seq, what);
    await res.arrayBuffer();
  }

  step('a request of more header bytes than any browser sends is refused');
  const padded = `GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Vresk-Token: ${serve.token}\r\n` +
    Array.from({ length: 2000 }, (_, i) => `X-Pad-${i}: ${'a'.repeat(30)}\r\n`).join('') + 'Connection: close\r\n\r\n';
  assert.doesNotMatch(await rawRequest(port, padded), /^HTTP\/1\.1 200 /, '80 KB of headers');

  step('clients that trickle bytes or sit idle hold no one up, and are cut off in time');
  // A connection that has shown the token, kept open between its requests,
  // is never the one closed to make room.
  const kept = keptConnection(port);
  assert.match(await kept.ask(`GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Vresk-Token: ${serve.token}\r\n\r\n`), /^HTTP\/1\.1 200 /);
  const slow = [];
  const slowText = 'GET /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ' + 'a'.repeat(160) + '\r\n';
  for (let i = 0; i < 40; ++i) slow.push(trickle(port, i % 4 === 0 ? '' : slowText));
  await new Promise((r) => setTimeout(r, 300));
  for (let i = 0; i < 5; ++i) {
    const t0 = performance.now();
    const res = await fetch(serve.base + '/api/state', { headers: { 'X-Vresk-Token': serve.token } });
    assert.equal(res.status, 200);
    await res.text();
    // Held up, it would wait for the slow ones' 5 s deadline; the bound leaves room for a loaded machine.
    assert.ok(performance.now() - t0 < 2500, `the token holder answered in ${performance.now() - t0} ms beside 40 slow clients`);
  }
  assert.match(await kept.ask(`GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nX-Vresk-Token: ${serve.token}\r\n\r\n`),
    /^HTTP\/1\.1 200 /, 'the token holder\'s open connection outlived 40 slow ones');
  kept.close();
  const cut = await Promise.all(slow.map((c) => c.closed));
  // Whether they send nothing or a byte every 100 ms: 5 s for a whole request,
  // where a deadline restarted by each byte would hold the tricklers 20 s.
  assert.ok(Math.max(...cut) < 12000, `every slow client was cut off within the deadline: ${Math.max(...cut)} ms`);
  const big = await fetch(serve.base + '/api/render', { method: 'POST', body: 'x'.repeat(100000),
    headers: { 'X-Vresk-Token': serve.token, 'Content-Type': 'application/json' } });
  assert.equal(big.status, 413, 'an oversized request');

  step('a port in use and a missing input are reported, not served');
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

  // The pictures the stage shows (canvases and the before image), their pixel size and placement.
  const visible = () => page.evaluate(() => [...document.querySelectorAll('#stage canvas, #stage img')]
    .filter((e) => !e.hidden).map((e) => ({ id: e.id, size: [e.width, e.height], at: [e.style.left, e.style.top, e.style.width, e.style.height] })));
  const placed = (m) => [m.layerOriginX, m.layerOriginY, m.width, m.height].map((v) => v * m.downsample + 'px');

  async function checkAgainstCommandLine(label, { shown = true } = {}) {
    const command = await page.$eval('#command', (e) => e.value);
    const digest = (await page.$eval('#digest', (e) => e.textContent)).replace(/^sha256 /, '');
    assert.match(command, / render /, label + ': a command line is shown');
    assert.match(digest, /^[0-9a-f]{64}$/, label + ': a digest is shown');
    const stats = JSON.parse(execFileSync('sh', ['-c', command + ' --stats --quiet'], { cwd: work, encoding: 'utf8' }));
    assert.equal(stats.sha256, digest, label + ': vresk render gives the pixels of the page\'s render');
    if (!shown) return { command, digest };
    // The picture on screen, as the page drew it, is the 8-bit file vresk render wrote.
    const onCanvas = await page.evaluate(() => {
      const { meta, bytes } = window.vreskShown;
      let s = '';
      for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return { width: meta.width, height: meta.height, proxy: meta.proxy, data: btoa(s), placed: meta };
    });
    // Only the whole frame shows, at its size, where the frame lies.
    assert.deepEqual(await visible(), [{ id: 'after-whole', size: [onCanvas.width, onCanvas.height], at: placed(onCanvas.placed) }],
      label + ': the whole frame alone is on screen');
    const file = decodePng(readFileSync(join(work, 'render.png')));
    assert.equal(onCanvas.proxy, false, label + ': a full render is on screen');
    assert.deepEqual([onCanvas.width, onCanvas.height], [file.width, file.height], label + ': the size of vresk render\'s file');
    assert.ok(Buffer.from(onCanvas.data, 'base64').equals(file.rgba), label + ': the pixels on screen are vresk render\'s');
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

  // The patched proxy on screen (null when a whole one is): its bytes, and how
  // many opaque pixels the canvas shows otherwise.
  const seenPatch = () => page.evaluate(() => {
    const { meta, bytes, body } = window.vreskShown;
    if (!meta.patch) return null;
    // What the canvas shows (opaque pixels read back exactly) against the frame.
    const c = document.getElementById('after'), drawn = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let wrong = drawn.length === bytes.length ? 0 : -1;
    for (let k = 0; k < bytes.length && wrong >= 0; k += 4)
      if (bytes[k + 3] === 255 && (drawn[k] !== bytes[k] || drawn[k + 1] !== bytes[k + 1] || drawn[k + 2] !== bytes[k + 2] || drawn[k + 3] !== 255)) ++wrong;
    let s = '';
    for (let k = 0; k < bytes.length; k += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(k, k + 0x8000));
    return { meta, body, data: btoa(s), wrong };
  });
  // A patched proxy holds the pixels of the whole proxy the server gives for its controls.
  async function sameAsWhole(seen, label) {
    const { patchOn, ...wholeBody } = seen.body;
    const res = await render({ ...wholeBody, client: 'whole' });
    assert.equal(res.status, 200);
    const meta = JSON.parse(res.headers.get('x-vresk-render'));
    assert.equal(meta.patch, false);
    const pick = (m) => [m.width, m.height, m.layerOriginX, m.layerOriginY, m.downsample];
    assert.deepEqual(pick(seen.meta), pick(meta), label + ': placed as the whole proxy');
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(Buffer.from(seen.data, 'base64')), label + ': the pixels of the whole proxy');
    assert.ok(patchOn && seen.meta.bytes < meta.bytes, `${label}: the patch is smaller: ${seen.meta.bytes} bytes`);
  }

  step('proxies come as patches over the picture with nothing warped, and each is the whole proxy');
  const patchBox = await (await page.$('#to')).boundingBox();
  let patchX = patchBox.x + patchBox.width / 2;
  const patchY = patchBox.y + patchBox.height / 2;
  await page.mouse.move(patchX, patchY);
  await page.mouse.down();
  // Several patches in a row: each after the first is put over the frame the
  // one before it left, and drawn only where either lies.
  let shownPatch = null, patches = 0;
  for (let i = 0; i < 60 && patches < 4; ++i) {
    // Back toward From, once patches come, far enough that the last one's box
    // reaches beyond the new one.
    patchX += patches ? -30 : 3;
    await page.mouse.move(patchX, patchY);
    await waitShown(page, 'proxy');
    const seen = await seenPatch();
    if (!seen) continue;
    ++patches;
    shownPatch = seen;
    assert.equal(seen.wrong, 0, `the canvas shows the patched frame (patch ${patches})`);
    assert.deepEqual(await visible(), [{ id: 'after', size: [seen.meta.width, seen.meta.height], at: placed(seen.meta) }],
      'the proxy alone is on screen');
  }
  assert.ok(patches >= 2, `patches in a row: ${patches}`);
  await page.mouse.up();
  await waitShown(page, 'full');
  assert.ok(shownPatch, 'a proxy came as a patch');
  await sameAsWhole(shownPatch, 'the patched proxy on screen');

  step('patches of a picture the drag grew beyond the layer\'s edge are the whole proxy too');
  const edgeBox = await (await page.$('#to')).boundingBox();
  await page.mouse.move(edgeBox.x + edgeBox.width / 2, edgeBox.y + edgeBox.height / 2);
  await page.mouse.down();
  // To a little beyond the layer's left edge, then down along it.
  const [edgeX, edgeTop, edgeZoom] = await page.evaluate(() => {
    const r = document.getElementById('stage').getBoundingClientRect(), z = r.width / document.getElementById('stage').offsetWidth;
    return [r.left - 30 * z, r.top + 120 * z, z];
  });
  const grown = [];
  for (let i = 0; i < 40 && grown.length < 4; ++i) {
    await page.mouse.move(edgeX, edgeTop + i * 12 * edgeZoom, { steps: i ? 1 : 5 });
    await waitShown(page, 'proxy');
    const seen = await seenPatch();
    if (!seen || seen.meta.layerOriginX >= 0) continue;
    assert.equal(seen.wrong, 0, 'the canvas shows the patched frame beyond the layer');
    grown.push(seen);
  }
  await page.mouse.up();
  await waitShown(page, 'full');
  assert.ok(grown.length >= 2, `patches of a picture grown beyond the layer: ${grown.length}`);
  await sameAsWhole(grown[grown.length - 1], 'the last patch beyond the layer');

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

  step('Save saves the picture on screen, not controls whose render is still on its way');
  const onScreen = await page.$eval('#command', (e) => e.value);
  await page.setRequestInterception(true);
  const hold = (req) => {
    const b = req.url().endsWith('/api/render') ? JSON.parse(req.postData() || '{}') : {};
    if (b.radius === 333 && !b.save) setTimeout(() => req.continue().catch(() => {}), 1500);
    else req.continue().catch(() => {});
  };
  page.on('request', hold);
  await page.$eval('#radius', (e) => { e.value = '333'; e.dispatchEvent(new Event('change')); });
  await page.waitForFunction(() => document.body.dataset.busy === '1');
  execFileSync('sh', ['-c', onScreen + ' --quiet'], { cwd: work });
  await saveAndCompare('while a new render is on its way', 8);
  await waitShown(page, 'full');
  page.off('request', hold);
  await page.setRequestInterception(false);
  assert.match(await page.$eval('#command', (e) => e.value), /--radius 333(\s|$)/);

  step('shortcuts work whatever control has focus, but not while typing a number');
  const pressed = () => page.$eval('#toggle-before', (e) => e.getAttribute('aria-pressed'));
  for (const id of ['#quality', '#downsample', '#reach-range', '#show-overlay', '#save']) {
    await page.focus(id);
    const before = await page.$eval(id, (e) => e.value);
    await page.keyboard.press('b');
    assert.equal(await pressed(), 'true', 'B with the focus on ' + id);
    assert.deepEqual((await visible()).map((e) => e.id), ['before'], 'Before alone is on screen');
    assert.notEqual(await page.$eval('#badge', (e) => (e.hidden ? '' : e.textContent)), '', 'the badge says what is shown');
    await page.keyboard.press('B');
    assert.equal(await pressed(), 'false', 'B again with the focus on ' + id);
    assert.match(await page.$eval('#badge', (e) => (e.hidden ? '' : e.textContent)), /^full/, 'the badge after Before/After');
    assert.deepEqual((await visible()).map((e) => e.id), ['after-whole'], 'After is on screen again');
    await page.keyboard.press('1');
    assert.equal(await page.evaluate(() => document.getElementById('stage').getBoundingClientRect().width /
      document.getElementById('stage').offsetWidth), 1, '1 with the focus on ' + id);
    await page.keyboard.press('f');
    assert.equal(await page.$eval(id, (e) => e.value), before, id + ' kept its value');
  }
  await page.focus('#radius');
  await page.keyboard.press('1');
  await page.keyboard.press('b');
  assert.equal(await pressed(), 'false', 'typing in a number box is typing');
  await page.$eval('#radius', (e) => { e.value = '120'; e.dispatchEvent(new Event('change')); });
  await waitShown(page, 'full');

  step('the pixel aspect is read as vresk reads it: +2/1 is 2/1');
  const outline = () => page.$eval('#falloff', (e) => e.getAttribute('points'));
  const square = await outline();
  await page.$eval('#aspect', (e) => { e.value = '2/1'; e.dispatchEvent(new Event('change')); });
  await waitShown(page, 'full');
  const wide = await outline();
  assert.notEqual(wide, square);
  for (const text of ['+2/1', ' 2 / +1 ', '2/1\t']) {
    await page.$eval('#aspect', (e, t) => { e.value = t; e.dispatchEvent(new Event('change')); }, text);
    await waitShown(page, 'full');
    assert.equal(await outline(), wide, `the outline of ${JSON.stringify(text)}`);
    assert.match(await page.$eval('#command', (e) => e.value), /--pixel-aspect 2\/1(\s|$)/);
  }
  await page.$eval('#aspect', (e) => { e.value = '1/1'; e.dispatchEvent(new Event('change')); });
  await waitShown(page, 'full');

  step('two tabs show one session: a change in either appears in the other');
  const other = await browser.newPage();
  other.on('pageerror', (e) => problems.push(String(e)));
  await other.goto(serve.url);
  await waitShown(other, 'full');
  const commandOf = (p) => p.$eval('#command', (e) => e.value);
  assert.equal(await commandOf(other), await commandOf(page), 'a new tab opens on the session\'s state');
  for (let i = 0; i < 5; ++i) {
    await other.$eval('#radius', (e, r) => { e.value = String(r); e.dispatchEvent(new Event('change')); }, 200 + i);
    await waitShown(other, 'full');
  }
  await page.bringToFront();
  await page.waitForFunction(() => /--radius 204(\s|$)/.test(document.getElementById('command').value), { timeout: 5000 });
  await waitShown(page, 'full');
  assert.match(await page.$eval('#note', (e) => (e.hidden ? '' : e.textContent)), /another tab/);
  await checkAgainstCommandLine('taken up from the other tab');
  // And the first tab's own drag now renders there, and reaches the other.
  const box3 = await (await page.$('#to')).boundingBox();
  await page.mouse.move(box3.x + box3.width / 2, box3.y + box3.height / 2);
  await page.mouse.down();
  await page.mouse.move(box3.x + box3.width / 2 + 30, box3.y + box3.height / 2 + 12, { steps: 4 });
  await page.mouse.up();
  await waitShown(page, 'full');
  const mine = await checkAgainstCommandLine('dragged after the other tab\'s changes');
  await other.bringToFront();
  await other.waitForFunction((c) => document.getElementById('command').value === c, { timeout: 5000 }, mine.command);
  await other.close();
  await page.bringToFront();

  step('a reload keeps the token and the session\'s state');
  await page.reload();
  await waitShown(page, 'full');
  assert.equal(await commandOf(page), mine.command);
  assert.equal(await page.evaluate(() => location.search), '', 'the token stays out of the address');

  step('a value the module does not accept shows the render error');
  await page.$eval('#radius', (e) => { e.value = '5000'; e.dispatchEvent(new Event('change')); });
  await waitShown(page, 'error');
  const error = await page.$eval('#error', (e) => (e.hidden ? '' : e.textContent));
  assert.match(error, /--radius '5000': out of range; Radius accepts 0 to 4000/);
  await page.$eval('#radius', (e) => { e.value = '120'; e.dispatchEvent(new Event('change')); });
  await waitShown(page, 'full');
  assert.equal(await page.$eval('#error', (e) => e.hidden), true, 'the error goes once a render succeeds');

  assert.deepEqual(problems, [], 'no script errors in the page');

  await page.close(); // its checks for other tabs' changes would find the server gone
  step('Ctrl-C stops the server cleanly within a second, whatever the clients do');
  const stalling = [];
  for (let i = 0; i < 12; ++i) stalling.push(trickle(port, 'POST /api/render HTTP/1.1\r\nHost: 127.0.0.1\r\n'));
  await new Promise((r) => setTimeout(r, 300));
  const t0 = performance.now();
  const stopped = await stopServe(serve);
  const took = performance.now() - t0;
  serve = null;
  assert.equal(stopped.code, 0);
  // It stops at once (within a second when the machine is idle); waiting for the
  // clients instead would take their 5 s deadline.
  assert.ok(took < 4000, `stopped after ${took} ms`);
  await Promise.all(stalling.map((c) => c.closed));
  step('a 4K picture on a phone: the panel below, the defaults apart on screen, touch drags and pinch');
  // With this vresk first on the PATH, the command line names it plainly.
  serve = await startServe(vresk, ['--size', '3840x2160'], work, { ...process.env, PATH: `${dirname(vresk)}:${process.env.PATH}` });
  const phone = await browser.newPage();
  phone.on('pageerror', (e) => problems.push(String(e)));
  await phone.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 1 });
  await phone.goto(serve.url);
  await waitShown(phone, 'full', 60000);
  const boxes = await phone.evaluate(() => {
    const r = (id) => { const b = document.getElementById(id).getBoundingClientRect(); return { x: b.x, y: b.y, w: b.width, h: b.height }; };
    return { view: r('view'), panel: r('panel'), from: r('from'), to: r('to') };
  });
  assert.equal(boxes.view.w, 390, 'the picture takes the whole width');
  assert.ok(boxes.panel.y >= boxes.view.y + boxes.view.h - 1, 'the panel is below the picture');
  assert.ok(boxes.view.h > 300, 'the picture is not a strip');
  // The module's defaults, 25 pixels apart on a 4K picture, are a few screen
  // pixels apart: their handles are drawn apart, the command line keeps them.
  const centre = (b) => [b.x + b.w / 2, b.y + b.h / 2];
  const [fx, fy] = centre(boxes.from), [tx, ty] = centre(boxes.to);
  assert.ok(Math.hypot(tx - fx, ty - fy) >= 30, `the handles are apart on screen: ${Math.hypot(tx - fx, ty - fy)} px`);
  assert.match(await phone.$eval('#command', (e) => e.value), /^vresk render --size 3840x2160 -o render\.png .*--from 50,50 --to 75,25 /,
    'the defaults are rendered, by the vresk on the PATH');
  // Layer pixel to screen, and back.
  const zoomOf = () => phone.evaluate(() => document.getElementById('stage').getBoundingClientRect().width /
    document.getElementById('stage').offsetWidth);
  const toLayer = (x, y) => phone.evaluate((px, py) => {
    const r = document.getElementById('stage').getBoundingClientRect();
    const z = r.width / document.getElementById('stage').offsetWidth;
    return [(px - r.left) / z - 0.5, (py - r.top) / z - 0.5];
  }, x, y);
  // A finger on To's handle, moved 60 px right and 40 down: To moves by as much.
  const z0 = await zoomOf();
  await phone.touchscreen.touchStart(tx, ty);
  for (let i = 1; i <= 6; ++i) await phone.touchscreen.touchMove(tx + 10 * i, ty + (40 / 6) * i);
  await phone.touchscreen.touchEnd();
  await waitShown(phone, 'full', 60000);
  const toNow = /--to (-?\d+),(-?\d+) /.exec(await phone.$eval('#command', (e) => e.value)).slice(1).map(Number);
  assert.ok(Math.abs(toNow[0] - (75 + 60 / z0)) <= 1 && Math.abs(toNow[1] - (25 + 40 / z0)) <= 1,
    `To followed the finger: ${toNow} after 60,40 screen px at zoom ${z0}`);
  assert.match(await phone.$eval('#command', (e) => e.value), /--from 50,50 /, 'From stayed');
  // The whole 4K frame is far more than the screen shows: the view at the
  // screen's resolution came first, and it is what its own command line renders.
  const shownKinds = await phone.evaluate(() => window.vreskTimings.map((t) => t.kind));
  assert.deepEqual(shownKinds.slice(-2), ['view', 'full'], 'the view, then the whole frame: ' + shownKinds);
  const onPath = { ...process.env, PATH: `${dirname(vresk)}:${process.env.PATH}` };
  async function viewIsItsCommandLine(label) {
    const view = await phone.evaluate(() => {
      const { meta, bytes } = window.vreskShownView;
      let s = '';
      for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return { meta, data: btoa(s) };
    });
    assert.ok(view.meta.downsample > 1 && view.meta.width * view.meta.downsample <= 3840 + 2 * view.meta.downsample,
      `${label}: the view is at the screen's resolution: 1/${view.meta.downsample}, ${view.meta.width} x ${view.meta.height}`);
    assert.match(view.meta.commandLine, new RegExp(` --downsample ${view.meta.downsample}( |$)`));
    execFileSync('sh', ['-c', view.meta.commandLine + ' --quiet'], { cwd: work, env: onPath });
    const viewFile = decodePng(readFileSync(join(work, 'render.png')));
    assert.deepEqual([view.meta.width, view.meta.height], [viewFile.width, viewFile.height], label + ': the view is the size its command line renders');
    assert.ok(Buffer.from(view.data, 'base64').equals(viewFile.rgba), label + ': the view holds the pixels its command line renders');
    return view.meta;
  }
  await viewIsItsCommandLine('after the touch drag');
  // The view's picture with nothing warped comes behind it: the next view is a patch over it.
  await phone.waitForFunction(() => window.vreskCleans.fine !== null, { timeout: 30000 });
  // Save with the view on screen and its whole frame still on its way saves that whole frame.
  await phone.setRequestInterception(true);
  const holdWhole = (req) => {
    const b = req.url().endsWith('/api/render') ? JSON.parse(req.postData() || '{}') : {};
    if (b.radius === 81 && !b.proxy && !b.save) setTimeout(() => req.continue().catch(() => {}), 1500);
    else req.continue().catch(() => {});
  };
  phone.on('request', holdWhole);
  await phone.$eval('#radius', (e) => { e.value = '81'; e.dispatchEvent(new Event('change')); });
  await phone.waitForFunction(() => document.body.dataset.kind === 'view' &&
    / --radius 81 /.test(document.getElementById('command').value), { timeout: 30000 });
  const viewLine = await phone.$eval('#command', (e) => e.value);
  assert.equal((await viewIsItsCommandLine('a patched view')).patch, true, 'the second view came as a patch');
  const savedView = join(work, 'downloads', 'vresk-render.png');
  rmSync(savedView, { force: true });
  await (await phone.createCDPSession()).send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: join(work, 'downloads') });
  await phone.click('#save');
  for (let i = 0; i < 800 && !existsSync(savedView); ++i) await new Promise((r) => setTimeout(r, 25));
  execFileSync('sh', ['-c', viewLine.replace(/ {3}#.*$/, '').replace(/ --downsample \d+/, '') + ' --quiet'],
    { cwd: work, env: onPath });
  const sameView = spawnSync('idiff', ['-fail', '0', '-warn', '0', join(work, 'render.png'), savedView], { encoding: 'utf8' });
  assert.equal(sameView.status, 0, 'Save of a view on screen: its whole frame\n' + sameView.stdout + sameView.stderr);
  await waitShown(phone, 'full', 60000);
  phone.off('request', holdWhole);
  await phone.setRequestInterception(false);
  // Two fingers spread apart zoom in about their middle; handles keep their size.
  const handleSize = async () => (await (await phone.$('#to')).boundingBox()).width;
  const size0 = await handleSize();
  const cdp2 = await phone.createCDPSession();
  const touch = (type, pts) => cdp2.send('Input.dispatchTouchEvent', { type, touchPoints: pts.map(([x, y], id) => ({ x, y, id })) });
  const mid = [195, 250];
  const before = await toLayer(...mid);
  await touch('touchStart', [[mid[0] - 40, mid[1]], [mid[0] + 40, mid[1]]]);
  for (let i = 1; i <= 5; ++i) await touch('touchMove', [[mid[0] - 40 - 16 * i, mid[1]], [mid[0] + 40 + 16 * i, mid[1]]]);
  await touch('touchEnd', []);
  const z1 = await zoomOf();
  assert.ok(Math.abs(z1 / z0 - 240 / 80) < 0.05, `the pinch zoomed by the fingers' spread: ${z1 / z0}`);
  const afterPinch = await toLayer(...mid);
  assert.ok(Math.hypot(afterPinch[0] - before[0], afterPinch[1] - before[1]) < 2, 'about the fingers\' middle');
  assert.ok(Math.abs((await handleSize()) - size0) < 0.5, 'handles keep their screen size');
  await phone.close();
  await stopServe(serve);
  serve = null;
  assert.deepEqual(problems, [], 'no script errors in the pages');

  console.log('vresk serve in the browser: all checks passed');
} finally {
  if (browser) await browser.close();
  if (serve) serve.child.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
}
