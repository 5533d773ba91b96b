#!/usr/bin/env node
// Logs in to a running server's console in Debian's Chromium and saves a
// screenshot of the filled page:
//
//   NODE_PATH=build/tests/console/node_modules \
//     node scripts/console-screenshot.js <console URL> <email> <password> <out.png>
//
// playwright-core comes from the console test's npm setup (ctest -R
// console_npm_setup). The password may also be given as CONSOLE_PASSWORD;
// CONSOLE_WIDTH sets the window's width in pixels (default 1440).
'use strict';
const { chromium } = require('playwright-core');

async function main() {
  const [url, email, argPassword, out] = process.argv.slice(2);
  const password = argPassword || process.env.CONSOLE_PASSWORD;
  if (!url || !email || !password || !out) {
    console.error('usage: console-screenshot.js <console URL> <email> <password> <out.png>');
    process.exit(2);
  }
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  try {
    const context = await browser.newContext({ viewport: { width: Number(process.env.CONSOLE_WIDTH || 1440), height: 900 }, timezoneId: 'Asia/Shanghai' });
    const page = await context.newPage();
    await page.goto(url);
    await page.fill('#login-form [name=email]', email);
    await page.fill('#login-form [name=password]', password);
    await page.click('#login-form button');
    await page.locator('#login-layer').waitFor({ state: 'hidden', timeout: 30000 });
    // One polling cycle of the page (every 5 s) after the login's own.
    await page.waitForTimeout(6000);
    await page.screenshot({ path: out, fullPage: true });
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
