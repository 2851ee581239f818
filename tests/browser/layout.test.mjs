// The page at every width from a phone's up: no horizontal scrolling and
// every control on screen, whatever the texts (long names, URLs, paths and
// errors without break points).

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
  AppRoot, Launcher, Mirror, cleanupAll, freePort, launchBrowser, resource, row, tempDir, until, withPage,
} from "./harness.mjs";

const WIDTHS = [320, 360, 768, 1280];
const LONG = "x".repeat(180);

let browser, mirror;
before(async () => {
  browser = await launchBrowser();
  mirror = await Mirror.start(tempDir("layout-mirror"));
});
after(async () => {
  await browser?.close();
  await mirror?.stop();
  cleanupAll();
});

// How far the document reaches past the viewport, and the visible buttons
// that stick out of it.
export async function widthProblems(page, width) {
  return page.evaluate((w) => {
    const out = [];
    const over = document.documentElement.scrollWidth - document.documentElement.clientWidth;
    if (over > 0) out.push(`document ${over} px wider than the window`);
    for (const b of document.querySelectorAll("button, a, select")) {
      const r = b.getBoundingClientRect();
      if (!r.width || !r.height) continue;
      if (r.left < 0 || r.right > w + 0.5) out.push(`"${b.textContent.trim()}" off screen (${Math.round(r.left)}..${Math.round(r.right)})`);
    }
    return out;
  }, width);
}

test("long names, URLs, paths and errors wrap at 320, 360, 768 and 1280 px", async () => {
  const root = new AppRoot("layout");
  const port = await freePort();
  const body = Buffer.from("body\n");
  root.writeManifest([
    // A wrong digest: the error names two 64-digit ones.
    { ...resource(mirror, "long", body, { title: `Model-${LONG}` }), description: { en: `/opt/models/${LONG}/weights.safetensors` },
      sha256: "0".repeat(64) },
    resource(mirror, `id-${LONG}`, body, { depends_on: ["long"] }),
  ]);
  // The feed's host refuses connections: a failed check with a long reason.
  const closed = await freePort();
  root.writeSettings({ port, probe_url: mirror.url("/probe"), update_feed_url: `http://127.0.0.1:${closed}/${LONG}/version.json` });
  const launcher = new Launcher(root, port);
  await launcher.start();
  try {
    await withPage(browser, "layout-widths", { launcher, viewport: { width: 320, height: 700 } }, async (page) => {
      await page.goto(launcher.origin);
      await page.getByText("Live", { exact: true }).waitFor();
      const long = row(page, "long");
      await long.button("Get").click();
      await until("the long error", async () => /0{64}/.test(await long.error()), { timeout: 30000 });
      // An action's error with a long path lands in the message area.
      await page.evaluate(async (id) => {
        const { showError } = await import("./js/messages.js");
        showError(new Error(`POST /api/download/pause: 404 Resource not found: ${id}`));
      }, `missing-${LONG}`);
      // A failed update check, its long reason opened.
      await page.locator("#update-failed summary").click();
      await until("the reason", async () => (await page.locator("#update-reason").textContent()).includes(LONG));
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: 700 });
        assert.deepEqual(await widthProblems(page, width), [], `at ${width} px`);
        // Laid out as cards or grids, the resources stay a table to assistive technology.
        const table = page.getByRole("table", { name: "Resources of the application, in installation order" });
        assert.equal(await table.getByRole("row").count(), 3, `rows at ${width} px`);
        assert.equal(await table.getByRole("columnheader").count(), 6, `column headers at ${width} px`);
      }
    });
  } finally {
    await launcher.stop();
  }
});
