// The demo as a newcomer meets it on a machine without internet: staged as
// scripts/demo.sh does, with its stand-in services first on PATH. Install
// all, Launch, Ready and "Open the application", with no error and no update
// offer shown; and the update flow that DEMO_UPDATE=1 offers, to its end.

import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, test } from "node:test";

import { execFileSync } from "node:child_process";

import { Mirror, cleanupAll, config, launchBrowser, launchersIn, stageDemo, tempDir, until, withPage } from "./harness.mjs";

let browser, mirror;
before(async () => {
  browser = await launchBrowser();
  mirror = await Mirror.start(tempDir("demo-mirror"));
});
after(async () => {
  await browser?.close();
  await mirror?.stop();
  cleanupAll();
});

async function portFree(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once("error", () => resolve(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
  });
}

test("the demo offline: installed, launched, ready and opened, without an error", async (t) => {
  for (const p of [3000, 3001, 8001]) if (!(await portFree(p))) return t.skip(`port ${p} is in use on this machine`);
  // PATH as scripts/demo.sh sets it: the stand-ins of the staged root first.
  const launcher = await stageDemo(mirror, {}, { env: (root) => ({ PATH: `${path.join(root.dir, "stand-ins", "bin")}:${process.env.PATH}` }) });
  try {
    await withPage(browser, "demo-offline", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      await page.getByText("Live", { exact: true }).waitFor();
      // The demo's feed names the version this build reports: nothing to offer.
      const check = await launcher.api("GET", "/api/update/check");
      assert.equal(check.status, 200, check.text);
      assert.equal(check.json().update_available, false);
      await page.getByRole("button", { name: "Install all" }).click();
      await until("every resource installed", async () => (await page.locator("#res-summary").textContent()) === "6 of 6 installed", { timeout: 60000 });

      const panel = page.locator("#services");
      await panel.getByRole("button", { name: "Launch" }).click();
      for (const k of ["acestep-api", "ui-backend", "ui-frontend"]) {
        await until(`${k} ready`, async () => (await panel.locator(`li[data-service="${k}"] .svc-state`).textContent()) === "Ready", { timeout: 30000 });
      }
      // The README's picture: every panel, the install done, the services ready, one's output open.
      await panel.locator('li[data-service="ui-frontend"]').getByRole("button", { name: /^Output/ }).click();
      await panel.getByText("frontend stand-in listening on http://localhost:3000").waitFor();
      await page.emulateMedia({ reducedMotion: "reduce" });
      fs.mkdirSync(config.artifacts, { recursive: true });
      await page.screenshot({ path: path.join(config.artifacts, "page-demo.png"), fullPage: true });

      const [app] = await Promise.all([page.context().waitForEvent("page"), panel.getByRole("button", { name: "Open the application" }).click()]);
      await app.getByText("This page was started by the launcher").waitFor();
      await app.close();

      // Nothing alarmed the user on the way: no error, no failed update check.
      assert.equal(await page.locator("#messages").textContent(), "");
      assert.equal(await page.locator("#update-failed").isVisible(), false);
      assert.equal(await page.locator("#update").isVisible(), false);
      await panel.getByRole("button", { name: "Stop" }).click();
    });
  } finally {
    await launcher.stop();
  }
});

const reportedVersion = (exe) => execFileSync(exe, ["version"], { encoding: "utf8" }).trim();

test("the demo's update: offered, applied, and the restarted launcher is up to date", async () => {
  const launcher = await stageDemo(mirror, {}, { update: true });
  const root = launcher.root;
  const next = reportedVersion(config.nextLauncher).replace(/^Velloran Launcher v/, "");
  try {
    await withPage(browser, "demo-update", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      const banner = page.locator("#update");
      await banner.getByText(`Version ${next} is available`).waitFor();
      await banner.getByRole("button", { name: "Apply update" }).click();
      assert.equal((await launcher.child.exited).code, 0);
      await page.getByText("The launcher restarted with the update.").waitFor({ timeout: 30000 });
      await page.getByText("Live", { exact: true }).waitFor();
      assert.equal(reportedVersion(root.exe), `Velloran Launcher v${next}`);
      const check = await launcher.api("GET", "/api/update/check");
      assert.equal(check.status, 200, check.text);
      assert.equal(check.json().update_available, false);
      assert.equal(await banner.isVisible(), false);
    });
  } finally {
    await launcher.stop();
    for (const pid of launchersIn(root)) process.kill(pid, "SIGTERM");
  }
});
