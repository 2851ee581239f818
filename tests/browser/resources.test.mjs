// The resources table and its live updates, as a user sees them in a real
// browser against the real launcher.

import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  AppRoot, Launcher, Mirror, cleanupAll, config, freePort, launchBrowser, resource, row, sleep, stageDemo, tempDir,
  until, withPage,
} from "./harness.mjs";

// Slow enough to watch: the launcher's own speed limit paces the download.
const LIMIT = 1 << 20;  // bytes per second
const SLOW_SIZE = 8 << 20;

let browser, mirror;

before(async () => {
  browser = await launchBrowser();
  mirror = await Mirror.start(tempDir("mirror"));
});
after(async () => {
  await browser?.close();
  await mirror?.stop();
  cleanupAll();
});

async function setup(tag, resources, settings = {}) {
  const root = new AppRoot(tag);
  const port = await freePort();
  root.writeManifest(resources(mirror));
  root.writeSettings({ port, speed_limit: LIMIT, probe_url: mirror.url("/probe"), update_feed_url: mirror.url("/no-feed.json"), ...settings });
  const launcher = new Launcher(root, port);
  await launcher.start();
  return { root, launcher };
}

const slowBody = crypto.randomBytes(SLOW_SIZE);
const smallBody = Buffer.from("a small resource\n");

test("a slow download moves with its speed shown; pause holds it, resume continues to the end", async () => {
  const { launcher } = await setup("slow", (m) => [
    resource(m, "small", smallBody, { title: "Small notes" }),
    resource(m, "slow", slowBody, { title: "Large model", depends_on: ["small"] }),
  ]);
  try {
    await withPage(browser, "slow-download", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      await page.getByText("Live", { exact: true }).waitFor();
      const slow = row(page, "slow");
      const small = row(page, "small");
      // Dependencies come first, and both count as required.
      assert.deepEqual(await page.locator("#rows tr").evaluateAll((trs) => trs.map((t) => t.dataset.id)), ["small", "slow"]);
      assert.equal(await slow.tr.getByText("Required").count(), 1);
      assert.equal(await slow.status(), "Not started");

      await page.getByRole("button", { name: "Install all" }).click();
      await until("the bar to move", async () => (await slow.percent()) > 1);
      const first = await slow.percent();
      await until("the bar to move further", async () => (await slow.percent()) > first);
      assert.match(await slow.speed(), /^[\d.]+ (KiB|MiB)\/s$/);
      assert.match(await slow.eta(), /\d+ (s|min)/);
      assert.match(await slow.amount(), /^[\d.]+ (KiB|MiB) \/ 8.00 MiB$/);
      assert.equal(await small.status(), "Installed");

      await slow.button("Pause").click();
      await until("the paused status", async () => (await slow.status()) === "Paused");
      // The announcement shows "Paused" at the last event's percent; the
      // status read after it brings the bytes received up to the pause.
      const recorded = (await launcher.api("GET", "/api/status")).json().resources.slow;
      assert.equal(recorded.status, "paused");
      const recordedPct = Number(recorded.progress_percent.toFixed(1));
      await until("the recorded percent on the bar", async () => (await slow.percent()) === recordedPct);
      const held = await slow.percent();
      assert.equal(await slow.speed(), "");
      await sleep(1500);
      assert.equal(await slow.percent(), held, "the bar moved while paused");
      assert.equal(await slow.button("Pause").isVisible(), false);

      await slow.button("Resume").click();
      await until("the bar to move after resume", async () => (await slow.percent()) > held);
      assert.equal(await slow.status(), "Downloading");

      // The byte count comes with the status read after the announcement.
      await until("the completed row", async () => (await slow.status()) === "Installed" &&
                  (await slow.amount()) === "8.00 MiB / 8.00 MiB", { timeout: 30000 });
      assert.equal(await slow.percent(), 100);
      assert.equal(await slow.speed(), "");
      assert.equal(await slow.button("Get").isVisible(), false);
      await until("the summary", async () => (await page.locator("#res-summary").textContent()) === "2 of 2 installed");
    });
  } finally {
    await launcher.stop();
  }
});

// The free space line as the page words it, from the launcher's own answer.
async function diskLine(page, launcher) {
  const d = (await launcher.api("GET", "/api/disk")).json();
  return page.evaluate(async (free) => (await import("./js/format.js")).bytes(free), d.free_bytes);
}

test("the whole install at a glance: fetched of the total, overall speed, time left and the disk's room", async () => {
  const { launcher } = await setup("overall", (m) => [
    resource(m, "small", smallBody),
    resource(m, "slow", slowBody, { depends_on: ["small"] }),
  ]);
  try {
    await withPage(browser, "overall", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      await page.getByText("Live", { exact: true }).waitFor();
      const text = page.locator("#overall-text");
      // The channel opens before the first reads answer.
      await until("the totals", async () => (await text.textContent()) === "0 B of 8.00 MiB fetched");
      // Other writers move the free space: compare with a fresh answer each time.
      await until("the free space", async () => (await page.locator("#disk").textContent()) ===
                  `Free on the application's disk: ${await diskLine(page, launcher)}; still to fetch: 8.00 MiB`);
      assert.equal(await page.locator("#disk-warning").isVisible(), false);

      await page.getByRole("button", { name: "Install all" }).click();
      await until("overall progress", async () => /^[\d.]+ (KiB|MiB) of 8\.00 MiB fetched · [\d.]+ (KiB|MiB)\/s · (\d+ min )?\d+ s left$/.test(await text.textContent()));
      const pct = Number(await page.getByRole("progressbar", { name: "Whole install" }).getAttribute("aria-valuenow"));
      assert.ok(pct > 0 && pct < 100, `whole install at ${pct}%`);
      await until("all fetched", async () => (await text.textContent()) === "8.00 MiB of 8.00 MiB fetched", { timeout: 30000 });
      await until("nothing left to fetch", async () => (await page.locator("#disk").textContent()).endsWith("still to fetch: 0 B"));
    });
  } finally {
    await launcher.stop();
  }
});

test("an install larger than the free space is flagged before it starts", async () => {
  const huge = 2 ** 52;
  const { launcher } = await setup("disk-full", (m) => [{ ...resource(m, "huge", smallBody), size: huge }]);
  try {
    await withPage(browser, "disk-full", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      const warning = page.locator("#disk-warning");
      await warning.waitFor();
      await until("the warning", async () => (await warning.textContent()) ===
                  `Not enough disk space: the install still needs 4096 TiB, the disk has ${await diskLine(page, launcher)} free.`);
    });
  } finally {
    await launcher.stop();
  }
});

test("a failed resource shows its error", async () => {
  const { launcher } = await setup("failed", (m) => [
    { ...resource(m, "gone", smallBody, { title: "Gone from the mirror" }), urls: [{ url: m.url("/missing/gone.bin"), source: "dead", region: "x" }] },
  ]);
  try {
    await withPage(browser, "failed-resource", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      await page.getByText("Live", { exact: true }).waitFor();
      const gone = row(page, "gone");
      await gone.button("Get").click();
      await until("the failed status", async () => (await gone.status()) === "Failed", { timeout: 30000 });
      // The announcement shows "Failed"; the error comes with the status
      // read after it.
      await until("the error", async () => /404/.test(await gone.error()));
      // A failed resource can be tried again.
      assert.equal(await gone.button("Get").isVisible(), true);
      await until("the summary", async () => (await page.locator("#res-summary").textContent()) === "0 of 1 installed · 1 failed");

    });
  } finally {
    await launcher.stop();
  }
});

test("after the launcher restarts the page reconnects and shows the recorded states, not stale ones", async () => {
  const { launcher } = await setup("restart", (m) => [
    resource(m, "slow", slowBody, { title: "Large model" }),
  ]);
  try {
    await withPage(browser, "restart", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      await page.getByText("Live", { exact: true }).waitFor();
      const slow = row(page, "slow");
      await slow.button("Get").click();
      await until("the bar to move", async () => (await slow.percent()) > 2);

      await launcher.stop("SIGKILL");
      await page.getByText("Reconnecting…").waitFor();
      assert.equal(await slow.speed(), "—", "a speed was shown without live data");
      // A click that cannot reach the launcher says so.
      await page.getByRole("button", { name: "Pause all" }).click();
      await page.getByRole("alert").getByText("POST /api/download/pause: launcher not reachable").waitFor();

      await launcher.start();
      await page.getByText("Live", { exact: true }).waitFor({ timeout: 15000 });
      // The record of the killed run: no transfer runs, so no speed, and the
      // resource can be fetched again.
      const recorded = (await launcher.api("GET", "/api/status")).json().resources.slow;
      await until("the recorded percent", async () => Math.abs((await slow.percent()) - recorded.progress_percent) < 0.11);
      assert.equal(await slow.speed(), "");
      await slow.button("Get").click();
      await until("the bar to move again", async () => (await slow.percent()) > recorded.progress_percent + 1);
      assert.match(await slow.speed(), /\/s$/);
    });
  } finally {
    await launcher.stop();
  }
});

async function horizontalOverflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
}

test("the demo reads at 360 px without horizontal scrolling, and at 1,440 px", async () => {
  const launcher = await stageDemo(mirror, { speed_limit: LIMIT });
  try {
    await withPage(browser, "demo-layout", { launcher, viewport: { width: 1100, height: 760 } }, async (page) => {
      await page.goto(launcher.origin);
      await page.getByText("Live", { exact: true }).waitFor();
      await until("the rows", async () => (await page.locator("#rows tr").count()) === 6);
      await row(page, "welcome-docs").button("Get").click();
      await row(page, "ui-pack").button("Get").click();
      await page.getByRole("button", { name: "Install all" }).click();
      const big = row(page, "base-model");
      await until("the small ones installed", async () => (await row(page, "welcome-docs").status()) === "Installed" && (await row(page, "ui-pack").status()) === "Installed", { timeout: 30000 });
      await until("the model to download", async () => (await big.percent()) > 25 && /\/s$/.test(await big.speed()), { timeout: 40000 });

      // The picture of the page in the README comes from here.
      await page.emulateMedia({ reducedMotion: "reduce" });
      fs.mkdirSync(config.artifacts, { recursive: true });
      await page.screenshot({ path: path.join(config.artifacts, "page.png"), fullPage: true });

      for (const width of [360, 1440]) {
        await page.setViewportSize({ width, height: 800 });
        assert.ok((await horizontalOverflow(page)) <= 0, `horizontal scrolling at ${width} px`);
        // Every control stays on screen and usable.
        for (const b of await page.getByRole("button").all()) {
          if (!(await b.isVisible())) continue;
          const box = await b.boundingBox();
          assert.ok(box.x >= 0 && box.x + box.width <= width, `${await b.textContent()} off screen at ${width} px`);
        }
      }
      await page.setViewportSize({ width: 360, height: 800 });
      await page.screenshot({ path: path.join(config.artifacts, "page-360.png"), fullPage: true });

      // Dark schemes get dark colours.
      await page.emulateMedia({ colorScheme: "dark" });
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      const [r, g, b] = bg.match(/\d+/g).map(Number);
      assert.ok(r + g + b < 150, `background ${bg} in dark mode`);

      // Keyboard: Tab reaches the row buttons, Enter presses them.
      await page.emulateMedia({ colorScheme: "light" });
      const lora = row(page, "lora-adapter");
      await lora.button("Get").focus();
      await page.keyboard.press("Enter");
      await until("the keyboard's request", async () => (await launcher.api("GET", "/api/status")).json().resources["lora-adapter"]);
    });
  } finally {
    await launcher.stop();
  }
});

// Progress and status messages carry no order; the rows must not let a late
// one undo a later step. Fed straight into the page's table, one step at a time.
test("a late event does not undo a pause, a completion or newer progress", async () => {
  const { launcher } = await setup("order", () => []);
  try {
    await withPage(browser, "event-order", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      const seen = await page.evaluate(async () => {
        const { ResourceTable } = await import("./js/resources.js");
        const table = document.createElement("table");
        const tbody = table.createTBody();
        document.body.append(table);
        const t = new ResourceTable(tbody, document.createElement("p"), {});
        t.setLive(true);
        t.setManifest({ resources: { r: { size: 1000 } } });
        const progress = (b) => t.applyProgress({ resource_id: "r", downloaded_bytes: b, total_bytes: 1000, progress_percent: b / 10, speed_bps: 100 });
        const steps = [
          ["progress 500", () => progress(500)],
          ["late progress 400", () => progress(400)],
          ["paused", () => t.applyStatus("r", "paused")],
          ["late progress 500", () => progress(500)],
          ["progress 600 after resume", () => progress(600)],
          ["extracting", () => t.applyStatus("r", "extracting")],
          ["record still downloading", () => t.applyStates({ r: { status: "downloading", progress_percent: 60, downloaded_bytes: 600, total_bytes: 1000, speed_bps: 0 } })],
          ["completed", () => t.applyStatus("r", "completed")],
          ["late progress 700", () => progress(700)],
        ];
        return steps.map(([name, step]) => {
          step();
          return `${name}: ${tbody.querySelector(".state").textContent} ${tbody.querySelector(".bar").getAttribute("aria-valuenow")}`;
        });
      });
      assert.deepEqual(seen, [
        "progress 500: Downloading 50.0",
        "late progress 400: Downloading 50.0",
        "paused: Paused 50.0",
        "late progress 500: Paused 50.0",
        "progress 600 after resume: Downloading 60.0",
        "extracting: Unpacking 60.0",
        "record still downloading: Unpacking 60.0",
        "completed: Installed 100.0",
        "late progress 700: Installed 100.0",
      ]);
    });
  } finally {
    await launcher.stop();
  }
});
