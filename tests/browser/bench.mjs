// How long a change takes to reach the screen in vresk serve: from the input
// event to the new picture decoded in the page, for the proxy shown while a
// point is dragged and the full render shown when it is let go, with where the
// time goes. Not a test: it prints figures.
// Usage: run.sh bench.mjs VRESK [--size WxH] [--count N] [--quality normal|high] [--radius R]
import { resolve } from 'node:path';
import { startServe, stopServe, launchBrowser, waitShown } from './common.mjs';

const argv = process.argv.slice(2);
const vresk = resolve(argv[0] || '');
const opt = (name, fallback) => { const i = argv.indexOf(name); return i > 0 ? argv[i + 1] : fallback; };
const size = opt('--size', '1920x1080');
const count = Number(opt('--count', '100'));
const quality = opt('--quality', 'normal');
const radius = opt('--radius', '300');

const serve = await startServe(vresk, ['--size', size], process.cwd());
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.goto(serve.url);
  await waitShown(page, 'full');
  await page.select('#quality', quality);
  await waitShown(page, 'full');
  await page.$eval('#radius', (e, r) => { e.value = r; e.dispatchEvent(new Event('change')); }, radius);
  await waitShown(page, 'full');
  // A drag worth rendering: From at the centre, To off to the right.
  const [w, h] = size.split('x').map(Number);
  await page.evaluate(() => { window.vreskTimings.length = 0; });

  // Proxies: the mouse held down on To, moved a pixel at a time, each move
  // waited for, so that every figure is one change's own latency.
  const box = await (await page.$('#to')).boundingBox();
  let x = box.x + box.width / 2, y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  const zoom = await page.evaluate(() => document.getElementById('stage').getBoundingClientRect().width /
    document.getElementById('stage').offsetWidth);
  // Out to the middle of the picture first, then small moves.
  const target = { x: box.x + (w * 0.55 - 75) * zoom, y: box.y + (h * 0.45 - 25) * zoom };
  await page.mouse.move(target.x, target.y, { steps: 5 });
  await waitShown(page, 'proxy');
  x = target.x; y = target.y;
  await page.evaluate(() => { window.vreskTimings.length = 0; });
  for (let i = 0; i < count; ++i) {
    x += (i % 2 ? -1 : 1) * Math.max(1.01, zoom * 1.01);
    await page.mouse.move(x, y);
    await waitShown(page, 'proxy');
  }
  await page.mouse.up();
  await waitShown(page, 'full');
  const proxies = await page.evaluate(() => window.vreskTimings.filter((t) => t.kind === 'proxy'));

  // Full renders: the arrow keys on the focused handle, one change each.
  await page.$eval('#to', (e) => e.focus());
  await page.evaluate(() => { window.vreskTimings.length = 0; });
  for (let i = 0; i < count; ++i) {
    await page.keyboard.press(i % 2 ? 'ArrowLeft' : 'ArrowRight');
    await waitShown(page, 'full');
  }
  const fulls = await page.evaluate(() => window.vreskTimings.filter((t) => t.kind === 'full'));

  const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.ceil(p * s.length) - 1)]; };
  const row = (label, xs) => `  ${label.padEnd(34)} ${pct(xs, 0.5).toFixed(1).padStart(7)} ${pct(xs, 0.95).toFixed(1).padStart(7)}`;
  function report(name, ts) {
    const t0 = ts[0];
    console.log(`${name}: ${ts.length} changes, ${t0.width} x ${t0.height} pixels, PNG ~${Math.round(t0.bytes / 1024)} KiB`);
    console.log(`  ${''.padEnd(34)} ${'p50 ms'.padStart(7)} ${'p95 ms'.padStart(7)}`);
    console.log(row('change to picture decoded (total)', ts.map((t) => t.totalMs)));
    console.log(row('render (module through the host)', ts.map((t) => t.renderMs)));
    console.log(row('PNG encode', ts.map((t) => t.encodeMs)));
    if (ts.some((t) => t.digestMs > 0)) console.log(row('pixel digest (beside the encode)', ts.map((t) => t.digestMs)));
    console.log(row('request, wait and response headers', ts.map((t) => t.responseMs - t.renderMs - t.encodeMs)));
    console.log(row('body transfer', ts.map((t) => t.bodyMs)));
    console.log(row('PNG decode in the page', ts.map((t) => t.decodeMs)));
  }
  console.log(`vresk serve, test card ${size}, 8-bit, ${quality} quality, smart path, Radius ${radius}`);
  report('proxy while dragging', proxies);
  report('full render on release (arrow key)', fulls);
} finally {
  await browser.close();
  await stopServe(serve);
}
