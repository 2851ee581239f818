// The panels of the launcher's other APIs: network, services, update. A
// launcher build without one of these APIs (404) must hide its panel; the
// panel's own case then reports itself skipped.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  AppRoot, Launcher, Mirror, cleanupAll, config, freePort, launchBrowser, sha256, tempDir, until,
  withPage,
} from "./harness.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  cleanupAll();
});

async function setup(tag, { settings = {}, env = {}, mirror, resources = () => [] } = {}) {
  mirror = mirror || (await Mirror.start(tempDir(`${tag}-mirror`)));
  const root = new AppRoot(tag);
  const port = await freePort();
  root.writeManifest(resources(mirror));
  root.writeSettings({ port, probe_url: mirror.url("/probe.txt"), update_feed_url: mirror.url("/launcher/version.json"), ...settings });
  mirror.put("/probe.txt", "ok");
  const launcher = new Launcher(root, port, { env });
  return { root, launcher, mirror };
}

// The API this panel needs, or why its case cannot run here.
async function missing(launcher, p) {
  const r = await launcher.api("GET", p);
  return r.status === 404 ? `this launcher build has no ${p} (it answers 404); the panel stays hidden` : null;
}

test("a panel shows exactly when its API answers", async () => {
  const { launcher, mirror } = await setup("presence");
  mirror.put("/launcher/version.json", JSON.stringify({ version: "1.0.0" }));
  await launcher.start();
  try {
    await withPage(browser, "panel-presence", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      await page.getByText("Live", { exact: true }).waitFor();
      for (const [id, api] of [["network", "/api/network/status"], ["services", "/api/app/status"]]) {
        const present = (await launcher.api("GET", api)).status !== 404;
        await until(`the ${id} panel ${present ? "shown" : "hidden"}`, async () => (await page.locator(`#${id}`).isVisible()) === present);
      }
      // The feed names the running version: no banner, with or without the API.
      await page.waitForTimeout(500);
      assert.equal(await page.locator("#update").isVisible(), false);
      assert.equal(await page.locator("#messages").textContent(), "");
    });
  } finally {
    await launcher.stop();
    await mirror.stop();
  }
});

test("network: state shown, a lost network explained, its return clears the notice", async (t) => {
  const { launcher, mirror } = await setup("network", { settings: { smart_throttle: true } });
  let back = null;  // the mirror started again on the same port
  await launcher.start();
  try {
    const why = await missing(launcher, "/api/network/status");
    if (why) return t.skip(why);
    await withPage(browser, "network", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      const panel = page.locator("#network");
      await panel.waitFor();
      await until("the first check", async () => (await page.locator("#net-connected").textContent()) === "Connected", { timeout: 20000 });
      const st = (await launcher.api("GET", "/api/network/status")).json();
      assert.equal(await page.locator("#net-ip").textContent(), st.ip || "none");
      if ((await launcher.api("GET", "/api/network/throttle")).status === 200) {
        await until("the throttle line", async () => /^Smart throttling: none/.test(await page.locator("#net-throttle").textContent()));
      }

      await mirror.stop();
      const notice = page.locator("#net-paused");
      await notice.getByText("the network connection was lost").waitFor({ timeout: 30000 });
      await until("offline shown", async () => (await page.locator("#net-connected").textContent()) === "Offline");

      back = await Mirror.start(mirror.dir, mirror.port);
      await notice.waitFor({ state: "hidden", timeout: 30000 });
      await until("online shown", async () => (await page.locator("#net-connected").textContent()) === "Connected");
    });
  } finally {
    await launcher.stop();
    await mirror.stop();
    await back?.stop();
  }
});

// Service programs that only sleep, found first on PATH.
function fakeServices(root) {
  const bin = tempDir("bin");
  for (const name of ["npx", "uv"]) {
    fs.writeFileSync(path.join(bin, name), "#!/bin/sh\nexec sleep 300\n", { mode: 0o755 });
  }
  for (const d of ["engine", "app/backend", "app/frontend"]) fs.mkdirSync(path.join(root.dir, d), { recursive: true });
  return { PATH: `${bin}:${process.env.PATH}` };
}

test("services: launch shows launching, then running flags and links; stop ends them", async (t) => {
  const { root, launcher, mirror } = await setup("services");
  launcher.env = fakeServices(root);
  await launcher.start();
  try {
    const why = await missing(launcher, "/api/app/status");
    if (why) return t.skip(why);
    await withPage(browser, "services", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      const panel = page.locator("#services");
      await panel.waitFor();
      const state = (key) => panel.locator(`li[data-service="${key}"] .svc-state`).textContent();
      for (const k of ["acestep-api", "ui-backend", "ui-frontend"]) assert.equal(await state(k), "not started");

      await panel.getByRole("button", { name: "Launch" }).click();
      await panel.getByText("Launching…").waitFor();
      assert.equal(await panel.getByRole("button", { name: "Stop" }).isDisabled(), true);
      await panel.getByText("Launched").waitFor({ timeout: 30000 });
      for (const k of ["acestep-api", "ui-backend", "ui-frontend"]) {
        await until(`${k} running`, async () => (await state(k)) === "running");
      }
      const links = await panel.getByRole("link").evaluateAll((as) => as.map((a) => a.href));
      assert.deepEqual(links.sort(), ["http://localhost:3000/", "http://localhost:3001/", "http://localhost:8001/"]);

      await panel.getByRole("button", { name: "Stop" }).click();
      for (const k of ["acestep-api", "ui-backend", "ui-frontend"]) {
        await until(`${k} stopped`, async () => (await state(k)) === "not started");
      }
    });
  } finally {
    await launcher.stop();
    await mirror.stop();
  }
});

test("update: a failed check is one quiet line with its reason and Retry; a failed Apply stays an alert", async (t) => {
  const { launcher, mirror } = await setup("update-offline");
  await launcher.start();
  try {
    const why = await missing(launcher, "/api/update/check");
    if (why) return t.skip(why);
    await withPage(browser, "update-offline", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      const line = page.locator("#update-failed");
      await line.getByText("Could not check for updates").waitFor();
      // The reason is there on demand only; nothing claims the user's attention.
      const reason = page.locator("#update-reason");
      assert.equal(await reason.isVisible(), false);
      await line.getByText("Could not check for updates").click();
      await until("the reason", async () => (await reason.isVisible()) && /404/.test(await reason.textContent()));
      assert.equal(await page.locator("#messages").textContent(), "");
      assert.equal(await page.locator("#update").isVisible(), false);

      // The feed appears; Retry finds it. Its download is gone: Apply fails loudly.
      mirror.put("/launcher/version.json", JSON.stringify({
        version: "9.9.9", download_url: mirror.url("/launcher/gone"), checksum: "0".repeat(64),
      }));
      await line.getByRole("button", { name: "Retry" }).click();
      await page.locator("#update").getByText("Version 9.9.9 is available").waitFor();
      assert.equal(await line.isVisible(), false);
      await page.getByRole("button", { name: "Apply update" }).click();
      await page.getByRole("alert").getByText(/POST \/api\/update\/apply: 500 Download failed/).waitFor({ timeout: 30000 });
    });
  } finally {
    await launcher.stop();
    await mirror.stop();
  }
});

// Launcher processes running from this root's executable (the one the
// update script starts is not our child).
function launchersIn(root) {
  const out = [];
  for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) === root.exe) out.push(Number(pid));
    } catch {}
  }
  return out;
}

test("update: the banner offers the feed's version; Apply restarts the launcher and the page follows", async (t) => {
  const { root, launcher, mirror } = await setup("update");
  await launcher.start();
  try {
    const why = await missing(launcher, "/api/update/check");
    if (why) return t.skip(why);
    const build = fs.readFileSync(config.launcher);
    mirror.put("/launcher/velloran-launcher", build);
    mirror.put("/launcher/version.json", JSON.stringify({
      version: "9.9.9", build_time: "2026-12-01T00:00:00Z", download_url: mirror.url("/launcher/velloran-launcher"),
      checksum: sha256(build), release_notes: "Faster downloads.\nThe pause button holds.", force_update: false,
      updated_at: "2026-12-01T00:00:00Z",
    }));
    await withPage(browser, "update", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      const banner = page.locator("#update");
      await banner.waitFor();
      await banner.getByText("Version 9.9.9 is available").waitFor();
      assert.equal(await page.locator("#update-notes").textContent(), "Faster downloads.\nThe pause button holds.");

      await banner.getByRole("button", { name: "Apply update" }).click();
      await banner.getByText("Applying, restarting…").waitFor({ timeout: 30000 });
      const exit = await launcher.child.exited;
      assert.equal(exit.code, 0);
      await page.getByText("Reconnecting…").waitFor();
      await page.getByText("The launcher restarted with the update.").waitFor({ timeout: 30000 });
      await page.getByText("Live", { exact: true }).waitFor();
    });
  } finally {
    await launcher.stop();
    for (const pid of launchersIn(root)) process.kill(pid, "SIGTERM");
    await mirror.stop();
  }
});
