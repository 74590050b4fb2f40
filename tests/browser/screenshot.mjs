// The README's picture of vresk serve: the test card with a drag placed by
// mouse, as a person would see it. Usage: run.sh screenshot.mjs VRESK OUT.png
import { delimiter, dirname, resolve } from 'node:path';
import { startServe, stopServe, launchBrowser, waitShown } from './common.mjs';

const [vresk, out] = process.argv.slice(2).map((p) => resolve(p));
// With vresk's folder first on the PATH, as once installed, the page names it
// `vresk` rather than by the path of the machine that made the picture.
const env = { ...process.env, PATH: dirname(vresk) + delimiter + (process.env.PATH || '') };
const serve = await startServe(vresk, [], process.cwd(), env);
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 680 });
  await page.goto(serve.url);
  await waitShown(page, 'full');
  await page.evaluate(() => window.dispatchEvent(new Event('resize')));
  // Layer pixel to screen, through the stage's own transform.
  const screen = async (x, y) => page.evaluate((px, py) => {
    const r = document.getElementById('stage').getBoundingClientRect();
    const z = r.width / document.getElementById('stage').offsetWidth;
    return [r.left + (px + 0.5) * z, r.top + (py + 0.5) * z];
  }, x, y);
  for (const [id, x, y] of [['to', 430, 190], ['from', 320, 240]]) {
    const box = await (await page.$('#' + id)).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    const [sx, sy] = await screen(x, y);
    await page.mouse.move(sx, sy, { steps: 8 });
    await page.mouse.up();
    await waitShown(page, 'full');
  }
  await page.$eval('#radius', (e) => { e.value = '150'; e.dispatchEvent(new Event('change')); });
  await waitShown(page, 'full');
  await page.$eval('#to', (e) => e.focus());
  await page.screenshot({ path: out });
  console.log('wrote ' + out);
} finally {
  await browser.close();
  await stopServe(serve);
}
