// Follows the links of the station's main page in Debian's chromium
// (headless, through playwright-core), as a visitor clicking around would:
//   node links.js URL
// Opens URL, clicks "Links", then every link of that page that stays on the
// station, and prints one JSON line: each page's path, HTTP status and title,
// and every request the browser made with its status (-1: failed).
'use strict';
const { launch } = require('./launch');

async function main() {
  const [url] = process.argv.slice(2);
  const browser = await launch({ args: ['--disable-quic'] });
  const context = browser.context;
  const result = { pages: [], requests: [], errors: [] };
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (e) => result.errors.push(String(e)));
    page.on('response', (r) => result.requests.push({ url: r.url(), status: r.status() }));
    page.on('requestfailed', (r) => result.requests.push({ url: r.url(), status: -1 }));
    const visit = async (go) => {
      const response = await go();
      result.pages.push({ path: new URL(page.url()).pathname, status: response ? response.status() : 0,
                          title: await page.title() });
    };
    await visit(() => page.goto(url, { waitUntil: 'load', timeout: 15000 }));
    await visit(() => Promise.all([page.waitForNavigation({ timeout: 15000 }), page.click('text=Links')])
      .then(([r]) => r));
    const origin = new URL(url).origin;
    const links = await page.$$eval('a', (as) => as.map((a) => a.href));
    for (const href of links.filter((h) => h.startsWith(origin))) {
      await visit(() => page.goto(href, { waitUntil: 'load', timeout: 15000 }));
      await page.waitForTimeout(1500); // the live data asks once a second
    }
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((e) => { process.stdout.write(JSON.stringify({ fatal: String(e && e.stack || e) }) + '\n'); process.exit(1); });
