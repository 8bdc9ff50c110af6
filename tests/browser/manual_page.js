// Opens the manual from its folder in Debian's chromium (headless, through
// playwright-core) and takes two screenshots: its first screen and the
// Circuits section.
//   node manual_page.js FILE_URL OUT_DIR
// Prints one JSON line: the page title, script errors, pictures that did not
// load (with their natural sizes), whether #Circuits exists and where it was
// scrolled to, and the screenshot files written.
'use strict';
const fs = require('fs');
const path = require('path');
const { launch } = require('./launch');

async function main() {
  const [url, outDir] = process.argv.slice(2);
  fs.mkdirSync(outDir, { recursive: true });
  const browser = await launch({ viewport: { width: 1000, height: 760 }, args: ['--allow-file-access-from-files'] });
  const context = browser.context;
  const result = { url, errors: [], consoleErrors: [], brokenImages: [], images: 0, shots: [] };
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (e) => result.errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') result.consoleErrors.push(m.text()); });
    await page.goto(url, { waitUntil: 'load', timeout: 15000 });
    result.title = await page.title();
    const imgs = await page.$$eval('img', (list) => list.map((i) => ({ src: i.getAttribute('src'), w: i.naturalWidth, h: i.naturalHeight })));
    result.images = imgs.length;
    result.brokenImages = imgs.filter((i) => !(i.w > 0 && i.h > 0));
    const first = path.join(outDir, 'manual_first_screen.png');
    await page.screenshot({ path: first });
    result.shots.push(first);
    result.hasCircuits = await page.$('#Circuits') !== null;
    if (result.hasCircuits) {
      // As the help link does: the page opened at its anchor.
      await page.goto(url + '#Circuits', { waitUntil: 'load', timeout: 15000 });
      result.circuitsTop = await page.$eval('#Circuits', (e) => e.getBoundingClientRect().top);
      result.scrollY = await page.evaluate(() => window.scrollY);
      const circuits = path.join(outDir, 'manual_circuits.png');
      await page.screenshot({ path: circuits });
      result.shots.push(circuits);
    }
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((e) => { process.stderr.write(String(e && e.stack || e) + '\n'); process.exit(1); });
