// Drives a real Chromium through the upload page: opens the address, chooses
// the given files with the page's file input, waits until every row has
// ended, saves a screenshot and prints each row's name and status as JSON.
//
//   node browser_upload.cjs <playwright-core dir> <url> <screenshot.png> <file>...
//
// Exits 0 when every row says it was sent, 1 otherwise, 2 when the browser
// could not be driven at all.
"use strict";

const [playwrightDir, url, screenshot, ...files] = process.argv.slice(2);
const { chromium } = require(playwrightDir);

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.WF_CHROMIUM || "/usr/bin/chromium",
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
  try {
    const page = await browser.newPage();
    await page.goto(url);
    await page.setInputFiles("#input", files);
    await page.waitForFunction(
      (count) => {
        const rows = document.querySelectorAll("#list .row");
        return rows.length === count &&
          Array.from(rows).every((r) => r.classList.contains("done") || r.classList.contains("failed"));
      },
      files.length,
      { timeout: 60000 },
    );
    await page.screenshot({ path: screenshot, fullPage: true });
    const rows = await page.$$eval("#list .row", (rows) =>
      rows.map((r) => ({
        name: r.querySelector(".name").textContent,
        status: r.querySelector(".status").textContent,
      })));
    const summary = await page.textContent("#summary");
    console.log(JSON.stringify({ rows, summary }));
    return rows.every((r) => r.status === "Sent ✓") ? 0 : 1;
  } finally {
    await browser.close();
  }
}

main().then((code) => process.exit(code), (err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(2);
});
