// The panels of the launcher's other APIs: network, services, update. A
// launcher build without one of these APIs (404) must hide its panel; the
// panel's own case then reports itself skipped.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  AppRoot, Launcher, Mirror, cleanupAll, config, freePort, launchBrowser, launcherVersion, launchersIn, sha256, tempDir,
  until,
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
  mirror.put("/launcher/version.json", JSON.stringify({ version: launcherVersion }));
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
      assert.equal(st.proxy, "none");
      assert.equal(await page.locator("#net-proxy").textContent(), "none");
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
      // Stop stays available: it would end the launch too.
      assert.equal(await panel.getByRole("button", { name: "Stop" }).isDisabled(), false);
      assert.equal(await panel.getByRole("button", { name: "Launch" }).isDisabled(), true);
      await panel.getByText("Launched").waitFor({ timeout: 30000 });
      // Running, but nothing answers on their ports.
      for (const k of ["acestep-api", "ui-backend", "ui-frontend"]) {
        await until(`${k} starting`, async () => (await state(k)) === "Starting");
      }
      assert.equal(await panel.getByRole("button", { name: "Open the application" }).isDisabled(), true);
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

// Stand-ins that show what a user must see: the API fails with its reason
// on stderr, the backend chatters, the frontend serves its port.
function talkingServices(root) {
  const bin = tempDir("bin");
  fs.writeFileSync(path.join(bin, "uv"), "#!/bin/sh\necho 'loading model'\necho 'error: no GPU found' >&2\nexit 1\n", { mode: 0o755 });
  fs.writeFileSync(path.join(bin, "npx"), [
    "#!/bin/sh",
    'if [ "$1" = vite ]; then echo "frontend on $3"; exec python3 -m http.server "$3" --bind 127.0.0.1; fi',
    'i=0; while :; do echo "backend tick $i"; i=$((i+1)); sleep 0.02; done',
  ].join("\n"), { mode: 0o755 });
  for (const d of ["engine", "app/backend", "app/frontend"]) fs.mkdirSync(path.join(root.dir, d), { recursive: true });
  return { PATH: `${bin}:${process.env.PATH}` };
}

async function portFree(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once("error", () => resolve(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
  });
}

test("services: a failed service's output opens by itself; logs follow, hold when scrolled back, copy; Open once the frontend is ready", async (t) => {
  if (!(await portFree(3000))) return t.skip("port 3000 is in use on this machine");
  const { root, launcher, mirror } = await setup("service-logs");
  launcher.env = talkingServices(root);
  await launcher.start();
  try {
    const why = await missing(launcher, "/api/app/logs?service=ui-frontend");
    if (why) return t.skip(why);
    await withPage(browser, "service-logs", { launcher }, async (page) => {
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
      await page.goto(launcher.origin);
      const panel = page.locator("#services");
      await panel.waitFor();
      const item = (key) => panel.locator(`li[data-service="${key}"]`);
      await panel.getByRole("button", { name: "Launch" }).click();

      // The failure, explained where the user looks.
      const api = item("acestep-api");
      await until("the API failed", async () => (await api.locator(".svc-state").textContent()) === "Failed", { timeout: 30000 });
      const apiLog = api.getByRole("log");
      await apiLog.waitFor();
      // Its two lines, then the launcher's word on how it ended. A slow
      // machine may see it restarted and failing again meanwhile: each run
      // adds the same.
      const run = "loading model\nerror: no GPU found\nexited with error: exit status 1\n";
      const runs = new RegExp(`^${run}(Attempting to restart\\.\\.\\.\\n${run})*(Attempting to restart\\.\\.\\.\\n)?$`);
      await until("its output", async () => runs.test(await apiLog.textContent()));
      await api.getByRole("button", { name: "Copy" }).click();
      await api.getByRole("button", { name: "Copied" }).waitFor();
      assert.match(`${await page.evaluate(() => navigator.clipboard.readText())}\n`, runs);
      // The open output fits a phone as well.
      await page.setViewportSize({ width: 320, height: 700 });
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0);
      await page.setViewportSize({ width: 1280, height: 900 });

      // Ready once its port answers; then it can be opened.
      const front = item("ui-frontend");
      await until("the frontend ready", async () => (await front.locator(".svc-state").textContent()) === "Ready", { timeout: 30000 });
      const open = panel.getByRole("button", { name: "Open the application" });
      assert.equal(await open.isDisabled(), false);
      const [popup] = await Promise.all([page.context().waitForEvent("page"), open.click()]);
      await until("the application's page", async () => popup.url() === "http://localhost:3000/");
      await popup.close();

      // A chatty service: the view follows the end, holds when scrolled back.
      const back = item("ui-backend");
      await back.getByRole("button", { name: /^Output/ }).click();
      const log = back.getByRole("log");
      const atEnd = () => log.evaluate((p) => p.scrollHeight - p.scrollTop - p.clientHeight < 8);
      await until("lines beyond one screen", async () => (await log.evaluate((p) => p.scrollHeight > p.clientHeight * 2)));
      const n = async () => (await log.textContent()).split("\n").length;
      const before = await n();
      await until("new lines", async () => (await n()) > before + 5);
      assert.ok(await atEnd(), "the view did not follow the end");
      await log.evaluate((p) => { p.scrollTop = 0; });
      await back.getByText(/^Scrolled back/).waitFor();
      const held = await n();
      await until("more lines while held", async () => (await n()) > held + 5);
      assert.equal(await log.evaluate((p) => p.scrollTop), 0);
      await log.evaluate((p) => { p.scrollTop = p.scrollHeight; });
      await until("following again", async () => (await back.getByText(/^Scrolled back/).count()) === 0 && (await atEnd()));
    });
  } finally {
    await launcher.stop();
    await mirror.stop();
  }
});

// A burst (a model loading) beyond what the live channel passes, then the
// traceback and the exit: the open output must end with the traceback.
test("services: the lines before a service dies reach its open output, however many came before", async (t) => {
  const { root, launcher, mirror } = await setup("service-burst");
  const bin = tempDir("bin");
  const go = path.join(root.dir, "go");
  fs.writeFileSync(path.join(bin, "uv"), [
    "#!/bin/sh",
    `while [ ! -e '${go}' ]; do sleep 0.05; done; rm -f '${go}'`,
    'i=0; while [ $i -lt 300 ]; do echo "loading shard $i"; i=$((i+1)); done',
    "echo 'Traceback (most recent call last):' >&2",
    "echo 'RuntimeError: CUDA out of memory' >&2",
    "exit 1",
  ].join("\n"), { mode: 0o755 });
  fs.writeFileSync(path.join(bin, "npx"), "#!/bin/sh\nexec sleep 300\n", { mode: 0o755 });
  for (const d of ["engine", "app/backend", "app/frontend"]) fs.mkdirSync(path.join(root.dir, d), { recursive: true });
  launcher.env = { PATH: `${bin}:${process.env.PATH}` };
  await launcher.start();
  try {
    const why = await missing(launcher, "/api/app/logs?service=acestep-api");
    if (why) return t.skip(why);
    await withPage(browser, "service-burst", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      const panel = page.locator("#services");
      await panel.waitFor();
      const api = panel.locator('li[data-service="acestep-api"]');
      await panel.getByRole("button", { name: "Launch" }).click();
      await until("the API starting", async () => (await api.locator(".svc-state").textContent()) === "Starting", { timeout: 30000 });
      // The user watches its output when the burst comes.
      await api.getByRole("button", { name: /^Output/ }).click();
      const log = api.getByRole("log");
      await log.waitFor();
      fs.writeFileSync(go, "");
      await until("the API failed", async () => (await api.locator(".svc-state").textContent()) === "Failed", { timeout: 30000 });
      // Then the launcher's word on how it ended (and its restart, if that came already).
      const end = /loading shard 299\nTraceback \(most recent call last\):\nRuntimeError: CUDA out of memory\nexited with error: exit status 1\n(Attempting to restart\.\.\.\n)?$/;
      await until("the traceback in the open output", async () => end.test(await log.textContent()), { timeout: 30000 });
      assert.ok(await log.isVisible());
    });
  } finally {
    await launcher.stop();
    await mirror.stop();
  }
});

test("update: the banner offers the feed's version; Apply restarts the launcher and the page follows", async (t) => {
  const { root, launcher, mirror } = await setup("update");
  await launcher.start();
  try {
    const why = await missing(launcher, "/api/update/check");
    if (why) return t.skip(why);
    // The next build: a new launcher must report the version it is offered as.
    const build = fs.readFileSync(config.nextLauncher);
    const next = execFileSync(config.nextLauncher, ["version"], { encoding: "utf8" }).trim().replace(/^Velloran Launcher v/, "");
    mirror.put("/launcher/velloran-launcher", build);
    mirror.put("/launcher/version.json", JSON.stringify({
      version: next, build_time: "2026-12-01T00:00:00Z", download_url: mirror.url("/launcher/velloran-launcher"),
      checksum: sha256(build), release_notes: "Faster downloads.\nThe pause button holds.", force_update: false,
      updated_at: "2026-12-01T00:00:00Z",
    }));
    await withPage(browser, "update", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      const banner = page.locator("#update");
      await banner.waitFor();
      await banner.getByText(`Version ${next} is available`).waitFor();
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

// What the page says when the update did not take: an Apply whose backup
// cannot be made is an alert and Apply stays available; a new launcher that
// never answers is rolled back, and the page says so and why (never that
// the launcher restarted with the update).
test("update: a failed apply and a rollback are told as they are", async (t) => {
  const { root, launcher, mirror } = await setup("update-rollback");
  await launcher.start();
  try {
    const why = await missing(launcher, "/api/update/check");
    if (why) return t.skip(why);
    // Says its version when asked, as the apply demands; ends at once otherwise.
    const build = Buffer.from("#!/bin/sh\nif [ \"$1\" = version ]; then echo 'Velloran Launcher v9.9.9'; exit 0; fi\nexit 1\n");
    mirror.put("/launcher/velloran-launcher", build);
    mirror.put("/launcher/version.json", JSON.stringify({
      version: "9.9.9", download_url: mirror.url("/launcher/velloran-launcher"), checksum: sha256(build),
    }));
    const backup = path.join(root.dir, "velloran-launcher.backup");
    fs.mkdirSync(backup);  // where the backup must go
    await withPage(browser, "update-rollback", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      const banner = page.locator("#update");
      const apply = banner.getByRole("button", { name: "Apply update" });
      await banner.getByText("Version 9.9.9 is available").waitFor();

      await apply.click();
      await page.getByRole("alert").getByText(/500 Update apply failed: failed to create backup: .*Is a directory/).waitFor({ timeout: 30000 });
      await until("Apply offered again", async () => !(await apply.isDisabled()));
      assert.equal(await page.locator("#update-state").textContent(), "");
      assert.equal(launcher.child.proc.exitCode, null);

      fs.rmdirSync(backup);
      await apply.click();
      assert.equal((await launcher.child.exited).code, 0);
      await page.getByText("Reconnecting…").waitFor();
      const said = page.getByText(/^The update to 9\.9\.9 was rolled back: the new launcher ended before it answered at http:\/\/127\.0\.0\.1:\d+\/api\/launcher\. The previous launcher runs again\.$/);
      await said.waitFor({ timeout: 60000 });
      await page.getByText("Live", { exact: true }).waitFor();
      assert.equal(await page.getByText("The launcher restarted with the update.").count(), 0);
      // The old launcher runs again and does not offer that version again.
      const who = (await launcher.api("GET", "/api/launcher")).json();
      assert.equal(who.version, launcherVersion);
      await until("the banner gone", async () => !(await banner.isVisible()));
    });
  } finally {
    await launcher.stop();
    for (const pid of launchersIn(root)) process.kill(pid, "SIGTERM");
    await mirror.stop();
  }
});
