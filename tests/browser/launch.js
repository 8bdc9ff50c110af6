// The one way the browser tests start Debian's chromium (headless, through
// playwright-core): found on PATH, a fresh profile folder, the flags that keep
// it off the network, and the sandbox off only when running as root.
//   const browser = await launch({ args: [...more flags], viewport: ... });
//   ... browser.context ...; await browser.close(); // also removes the profile
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');

function findChromium() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', 'command -v ' + name]).toString().trim();
    } catch (e) { /* next */ }
  }
  throw new Error('no chromium on PATH');
}

const QUIET_FLAGS = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                     '--disable-component-update', '--disable-sync'];

async function launch(options = {}) {
  const { args = [], ...rest } = options;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'dalvenor-chromium-'));
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: !root, // --no-sandbox only as root
    ...rest,
    args: QUIET_FLAGS.concat(args),
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

module.exports = { launch };
