// The demo as a newcomer meets it on a machine without internet: staged as
// scripts/demo.sh does, with its stand-in services first on PATH. Install
// all, Launch, Ready and "Open the application", with no error shown.

import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, test } from "node:test";

import { Mirror, cleanupAll, config, launchBrowser, row, stageDemo, tempDir, until, withPage } from "./harness.mjs";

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
