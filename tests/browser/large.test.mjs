// A manifest of 1,000 resources installing: the page keeps up without
// long main-thread tasks, measured in Chromium. The goal is none over 100 ms
// on a quiet machine (the figures are printed); the bound asserted leaves
// room for a test machine busy with other suites, and still fails a page
// that rebuilds its rows per message (322 ms when first measured).

import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { AppRoot, Launcher, Mirror, cleanupAll, config, freePort, launchBrowser, resource, tempDir, until, withPage } from "./harness.mjs";

const COUNT = 1000;
const LIMIT_MS = 250;

let browser, mirror;
before(async () => {
  browser = await launchBrowser();
  mirror = await Mirror.start(tempDir("large-mirror"));
});
after(async () => {
  await browser?.close();
  await mirror?.stop();
  cleanupAll();
});

// Phones lay rows out as cards, wider windows as a table: both are measured.
for (const width of [320, 1280]) test(`${COUNT} resources installing at ${width} px: no main-thread task over ${LIMIT_MS} ms`, async () => {
  const root = new AppRoot(`large-${width}`);
  const port = await freePort();
  const resources = [];
  for (let i = 0; i < COUNT; i++) {
    // Names in the page's two scripts; every tenth large enough to report progress.
    const body = crypto.randomBytes(i % 10 === 0 ? 96 << 10 : 2048);
    resources.push({ ...resource(mirror, `r${String(i).padStart(4, "0")}`, body), name: { en: `Resource ${i}`, zh: `资源 ${i}` } });
  }
  root.writeManifest(resources);
  // Slow enough for progress messages beside the status changes.
  root.writeSettings({ port, speed_limit: 256 << 10, probe_url: mirror.url("/probe"), update_feed_url: mirror.url("/no-feed.json") });
  const launcher = new Launcher(root, port);
  await launcher.start();
  try {
    await withPage(browser, `large-install-${width}`, { launcher, viewport: { width, height: 800 } }, async (page) => {
      // The page's own handling of each channel message, timed in the page.
      await page.addInitScript(() => {
        const own = Object.getOwnPropertyDescriptor(WebSocket.prototype, "onmessage");
        Object.defineProperty(WebSocket.prototype, "onmessage", {
          get() { return own.get.call(this); },
          set(fn) {
            own.set.call(this, (e) => {
              const t0 = performance.now();
              try {
                fn(e);
              } finally {
                if (window.handled) {
                  window.handled.n++;
                  window.handled.ms += performance.now() - t0;
                }
              }
            });
          },
        });
      });
      await page.goto(launcher.origin);
      await page.getByText("Live", { exact: true }).waitFor();
      await until("every row", async () => (await page.locator("#rows tr").count()) === COUNT);
      // From here on: the install itself.
      await page.evaluate(() => {
        window.handled = { n: 0, ms: 0 };
        window.longTasks = [];
        new PerformanceObserver((list) => window.longTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
      });
      await page.getByRole("button", { name: "Install all" }).click();
      await until("a good part installed", async () => {
        const m = /^(\d+) of/.exec(await page.locator("#res-summary").textContent());
        return m && Number(m[1]) >= 150;
      }, { timeout: 120000 });
      // No sideways scrolling with a thousand rows going.
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0);
      fs.mkdirSync(config.artifacts, { recursive: true });
      await page.screenshot({ path: path.join(config.artifacts, `large-${width}.png`) });
      const { n, ms } = await page.evaluate(() => window.handled);
      const tasks = await page.evaluate(() => window.longTasks);
      const longest = Math.max(0, ...tasks);
      console.log(`${width} px: ${tasks.length} long tasks during the install, the longest ${longest.toFixed(0)} ms; ` +
                  `script time ${(ms / Math.max(1, n)).toFixed(3)} ms per message (${n} messages)`);
      assert.ok(longest <= LIMIT_MS, `a main-thread task took ${longest.toFixed(0)} ms`);
    });
  } finally {
    await launcher.stop();
  }
});
