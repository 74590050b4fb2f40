// The README's pictures of vresk serve: a 4K test card with a drag placed by
// mouse, on a 1920 x 1080 screen and then on a 390 x 844 phone (which opens on
// the same session). The vresk given is put first on the PATH, so that the
// command line shown names it as an installed one.
// Usage: run.sh screenshot.mjs VRESK OUT-DIR   (writes serve.png, serve-phone.png)
import { dirname, join, resolve } from 'node:path';
import { startServe, stopServe, launchBrowser, waitShown } from './common.mjs';

const [vresk, outDir] = process.argv.slice(2).map((p) => resolve(p));
const serve = await startServe(vresk, ['--size', '3840x2160'], outDir,
  { ...process.env, PATH: `${dirname(vresk)}:${process.env.PATH}` });
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1920, height: 1080 });
  await page.goto(serve.url);
  await waitShown(page, 'full', 60000);
  await page.evaluate(() => window.dispatchEvent(new Event('resize')));
  // Layer pixel to screen, through the stage's own transform.
  const screen = async (x, y) => page.evaluate((px, py) => {
    const r = document.getElementById('stage').getBoundingClientRect();
    const z = r.width / document.getElementById('stage').offsetWidth;
    return [r.left + (px + 0.5) * z, r.top + (py + 0.5) * z];
  }, x, y);
  for (const [id, x, y] of [['to', 2580, 855], ['from', 1920, 1080]]) {
    const box = await (await page.$('#' + id)).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    const [sx, sy] = await screen(x, y);
    await page.mouse.move(sx, sy, { steps: 8 });
    await page.mouse.up();
    await waitShown(page, 'full', 60000);
  }
  await page.$eval('#radius', (e) => { e.value = '800'; e.dispatchEvent(new Event('change')); });
  await waitShown(page, 'full', 60000);
  await page.$eval('#to', (e) => e.focus());
  await page.screenshot({ path: join(outDir, 'serve.png') });
  await page.close();

  const phone = await browser.newPage();
  await phone.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
  await phone.goto(serve.url);
  await waitShown(phone, 'full', 60000);
  await phone.screenshot({ path: join(outDir, 'serve-phone.png') });
  console.log('wrote ' + join(outDir, 'serve.png') + ' and ' + join(outDir, 'serve-phone.png'));
} finally {
  await browser.close();
  await stopServe(serve);
}
