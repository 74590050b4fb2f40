// How live vresk serve feels: a point dragged as a hand drags it (a move every
// 16 ms, not waiting for pictures), then let go. Prints, per picture, the time
// from the pointer event to the picture on screen, how many pictures a drag of
// 50 moves shows, the time from letting go to the view at the screen's
// resolution and to the whole frame on screen, and where the time goes. Not a test: it prints figures.
// Usage: run.sh bench.mjs VRESK [INPUT | --size WxH] [--quality normal|high] [--radius R]
//        [--view WxH] [--rounds N] [--moves N] [--interval MS]
// VRESK_BENCH_CSS adds a style to the page (to try one); VRESK_BENCH_RESOURCES=1
// prints the browser's own timing of each drag's first requests, VRESK_BENCH_DEBUG=1
// where the time of each drag's first proxies went.
import { resolve } from 'node:path';
import { startServe, stopServe, launchBrowser, waitShown } from './common.mjs';

const argv = process.argv.slice(2);
const vresk = resolve(argv[0] || '');
const named = new Set(['--size', '--quality', '--radius', '--view', '--rounds', '--moves', '--interval']);
const opt = (name, fallback) => { const i = argv.indexOf(name); return i > 0 ? argv[i + 1] : fallback; };
const input = argv.slice(1).find((a, i, all) => !a.startsWith('--') && !named.has(all[i - 1]));
const size = opt('--size', '1920x1080');
const quality = opt('--quality', 'normal');
const radius = opt('--radius', '300');
const [viewW, viewH] = opt('--view', '1920x1080').split('x').map(Number);
const rounds = Number(opt('--rounds', '10'));
const moves = Number(opt('--moves', '50'));
const interval = Number(opt('--interval', '16'));

const serve = await startServe(vresk, input ? [resolve(input)] : ['--size', size], process.cwd());
const browser = await launchBrowser();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
try {
  const page = await browser.newPage();
  await page.setViewport({ width: viewW, height: viewH });
  await page.goto(serve.url);
  if (process.env.VRESK_BENCH_CSS) await page.addStyleTag({ content: process.env.VRESK_BENCH_CSS });
  await waitShown(page, 'full', 60000);
  await page.evaluate(() => window.dispatchEvent(new Event('resize')));
  await page.select('#quality', quality);
  await waitShown(page, 'full', 60000);
  await page.$eval('#radius', (e, r) => { e.value = r; e.dispatchEvent(new Event('change')); }, radius);
  await waitShown(page, 'full', 60000);
  const { width: w, height: h } = await page.evaluate(() => ({
    width: document.getElementById('stage').offsetWidth, height: document.getElementById('stage').offsetHeight }));
  // Layer pixel to screen, through the stage's own transform.
  const screen = (x, y) => page.evaluate((px, py) => {
    const r = document.getElementById('stage').getBoundingClientRect();
    const z = r.width / document.getElementById('stage').offsetWidth;
    return [r.left + (px + 0.5) * z, r.top + (py + 0.5) * z];
  }, x, y);
  // A drag worth rendering: To out to the middle of the picture.
  const toBox = await (await page.$('#to')).boundingBox();
  await page.mouse.move(toBox.x + toBox.width / 2, toBox.y + toBox.height / 2);
  await page.mouse.down();
  const [mx, my] = await screen(w * 0.55, h * 0.45);
  await page.mouse.move(mx, my, { steps: 5 });
  await page.mouse.up();
  await waitShown(page, 'full', 60000);

  // Each drag begins as soon as the whole frame of the one before is shown;
  // VRESK_BENCH_PAINTED=1 waits until the page has painted it (two frames).
  const painted = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const paints = [];
  const proxies = [];
  const releases = [];
  const views = [];
  const fulls = [];
  let pictures = [];
  for (let round = 0; round < rounds; ++round) {
    if (process.env.VRESK_BENCH_PAINTED) { const t = Date.now(); await painted(); paints.push(Date.now() - t); }
    await page.evaluate(() => { window.vreskTimings.length = 0; performance.clearResourceTimings(); });
    const box = await (await page.$('#to')).boundingBox();
    let x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    const start = Date.now();
    for (let i = 0; i < moves; ++i) {
      x += (Math.floor(i / 10) % 2 ? -3 : 3);
      await page.mouse.move(x, y);
      const next = start + (i + 1) * interval;
      if (next > Date.now()) await sleep(next - Date.now());
    }
    const tUp = await page.evaluate(() => performance.now());
    await page.mouse.up();
    await waitShown(page, 'full', 60000);
    const ts = await page.evaluate(() => window.vreskTimings.slice());
    if (process.env.VRESK_BENCH_RESOURCES) console.log(JSON.stringify(await page.evaluate(() => performance.getEntriesByType('resource').slice(0, 5).map((e) => ({ s: e.startTime, q: e.requestStart - e.startTime, r: e.responseStart - e.requestStart, b: e.responseEnd - e.responseStart, c: e.connectEnd - e.connectStart }))).then((xs) => xs.map((x) => Object.fromEntries(Object.entries(x).map(([k, v]) => [k, Math.round(v)]))))));
    const shownProxies = ts.filter((t) => t.kind === 'proxy');
    if (process.env.VRESK_BENCH_DEBUG) console.log(shownProxies.slice(0, 4).map((t) => `${t.patch ? 'p' : 'W'}${Math.round(t.totalMs)}: q${Math.round(t.sentMs)} s${Math.round(t.serverMs)}(w${Math.round(t.waitMs)} r${Math.round(t.renderMs)}) h${Math.round(t.responseMs - t.sentMs - t.serverMs)} b${Math.round(t.bodyMs)} d${Math.round(t.decodeMs)}`).join(' | '));
    pictures.push(shownProxies.filter((t) => t.shownAt <= tUp + 1).length);
    proxies.push(...shownProxies);
    const full = ts.filter((t) => t.kind === 'full').pop();
    releases.push(full.shownAt - tUp);
    // What the screen shows at its resolution: the view, or the whole frame
    // where no view came first.
    const seen = ts.find((t) => t.kind !== 'proxy' && t.shownAt > tUp) || full;
    views.push(seen.shownAt - tUp);
    fulls.push(full);
  }

  const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.max(0, Math.ceil(p * s.length) - 1))]; };
  const f = (v) => (Number.isFinite(v) ? v.toFixed(0) : '-');
  console.log(`vresk serve, ${input ? input : 'test card ' + size}, ${quality} quality, Radius ${radius}, view ${viewW}x${viewH}, ` +
    `${rounds} drags of ${moves} moves every ${interval} ms`);
  console.log(`  pointer -> proxy on screen p50/p95 ms: ${f(pct(proxies.map((t) => t.totalMs), 0.5))} / ${f(pct(proxies.map((t) => t.totalMs), 0.95))}`);
  // From the input itself: the browser hands pointer moves to the page with its frames.
  console.log(`  pointer event (its time stamp) -> proxy on screen p50/p95 ms: ${f(pct(proxies.map((t) => t.sinceInputMs), 0.5))} / ${f(pct(proxies.map((t) => t.sinceInputMs), 0.95))}`);
  console.log(`  pictures per ${moves} moves (median of drags): ${pct(pictures, 0.5)}   [${pictures.join(' ')}]`);
  console.log(`  release -> full-resolution view on screen p50/p95 ms: ${f(pct(views, 0.5))} / ${f(pct(views, 0.95))}`);
  console.log(`  release -> whole frame on screen p50/p95 ms: ${f(pct(releases, 0.5))} / ${f(pct(releases, 0.95))}` +
    (paints.length ? `, then painted after ${f(pct(paints, 0.5))} ms (p50)` : ', the next drag at once'));
  console.log(`  full: render / encode / page decode p50 ms: ${f(pct(fulls.map((t) => t.renderMs), 0.5))} / ` +
    `${f(pct(fulls.map((t) => t.encodeMs), 0.5))} / ${f(pct(fulls.map((t) => t.decodeMs), 0.5))}`);
  const p50 = (xs) => f(pct(xs, 0.5));
  console.log(`  proxy p50 ms: request to answer ${p50(proxies.map((t) => t.responseMs))} (render ${p50(proxies.map((t) => t.renderMs))}, ` +
    `pixels ${p50(proxies.map((t) => t.encodeMs))}), body ${p50(proxies.map((t) => t.bodyMs))}, draw ${p50(proxies.map((t) => t.decodeMs))}`);
  // Where a proxy's time goes: the server (queued behind a render, the render,
  // the pixels, the rest), the way to the page, the draw.
  const part = (t) => ({ server: t.serverMs, wait: t.waitMs, render: t.renderMs, pixels: t.encodeMs,
    other: t.serverMs - t.waitMs - t.renderMs - t.encodeMs, queued: t.sentMs, headers: t.responseMs - t.sentMs - t.serverMs,
    body: t.bodyMs, draw: t.decodeMs });
  const parts = proxies.map(part);
  console.log('  proxy p50 ms: ' + Object.keys(part(proxies[0] || fulls[0])).map((k) => `${k} ${p50(parts.map((x) => x[k]))}`).join(', '));
  const patches = proxies.filter((t) => t.patch);
  console.log(`  proxies as patches: ${patches.length} of ${proxies.length}, p50 ${p50(patches.map((t) => t.bytes / 1024))} KiB` +
    ` against ${p50(proxies.filter((t) => !t.patch).map((t) => t.bytes / 1024))} KiB whole`);
  console.log(`  proxy: render p50 ms ${f(pct(proxies.map((t) => t.renderMs), 0.5))}, ${proxies[0] ? proxies[0].width + ' x ' + proxies[0].height : '-'} pixels, ` +
    `full ${fulls[0].width} x ${fulls[0].height}, ${Math.round(fulls[0].bytes / 1024)} KiB`);
} finally {
  await browser.close();
  await stopServe(serve);
}
