// The page for everyone: axe-core's WCAG 2.1 A and AA rules in the states a
// user meets, the keyboard alone, and one polite live region that says what
// changed.

import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  AppRoot, Launcher, Mirror, cleanupAll, freePort, launchBrowser, resource, row, tempDir, until, withPage,
} from "./harness.mjs";

const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const WCAG21_AA = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];

let browser, mirror;
before(async () => {
  browser = await launchBrowser();
  mirror = await Mirror.start(tempDir("a11y-mirror"));
  mirror.put("/probe", "ok");
});
after(async () => {
  await browser?.close();
  await mirror?.stop();
  cleanupAll();
});

// Service stand-ins: the API fails at once with a reason, the others run
// without ever answering on their ports (they stay "starting").
function standIns(root) {
  const bin = tempDir("bin");
  fs.writeFileSync(path.join(bin, "uv"), "#!/bin/sh\necho 'error: no GPU found' >&2\nexit 1\n", { mode: 0o755 });
  fs.writeFileSync(path.join(bin, "npx"), "#!/bin/sh\necho started\nexec sleep 300\n", { mode: 0o755 });
  for (const d of ["engine", "app/backend", "app/frontend"]) fs.mkdirSync(path.join(root.dir, d), { recursive: true });
  return { PATH: `${bin}:${process.env.PATH}` };
}

// Resources: small notes, a large model held back by the speed limit, and
// one whose file is missing from the mirror (it fails until put there).
function resources(tag) {
  const big = crypto.randomBytes(24 << 20);
  const missing = Buffer.from(`${tag}: put back later\n`);
  return {
    list: [
      resource(mirror, `${tag}-notes`, Buffer.from("notes\n"), { title: "Notes", name: { en: "Notes", zh: "说明" } }),
      { ...resource(mirror, `${tag}-model`, big, { depends_on: [`${tag}-notes`] }), name: { en: "Model", zh: "模型" } },
      {
        ...resource(mirror, `${tag}-extra`, missing), name: { en: "Extra voices", zh: "额外音色" }, priority: "optional",
        urls: [{ url: mirror.url(`/later/${tag}-extra.bin`), source: "local", region: "local" }],
      },
    ],
    putMissing: () => mirror.put(`/later/${tag}-extra.bin`, missing),
  };
}

async function start(tag, list, settings = {}) {
  const root = new AppRoot(tag);
  const port = await freePort();
  root.writeManifest(list);
  root.writeSettings({ port, probe_url: mirror.url("/probe"), update_feed_url: mirror.url(`/feeds/${tag}.json`), ...settings });
  const launcher = new Launcher(root, port);
  launcher.env = standIns(root);
  await launcher.start();
  return launcher;
}

// axe-core's WCAG 2.1 A and AA findings on the page as it is now, one
// readable line per rule and element.
async function axeViolations(page) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ path: AXE });
  return page.evaluate(async (tags) => {
    const r = await window.axe.run(document, { runOnly: { type: "tag", values: tags } });
    return r.violations.flatMap((v) => v.nodes.map((n) =>
      `${v.id} (${v.impact}) ${n.target.join(" ")}: ${n.failureSummary.replace(/\s+/g, " ")}`));
  }, WCAG21_AA);
}

// Every combination the page must pass in: both languages, a phone and a
// desktop, light and dark.
async function axeEverywhere(page, what) {
  const found = [];
  for (const lang of ["en", "zh-CN"]) {
    await page.locator("#lang").selectOption(lang);
    await until(`the page in ${lang}`, () => page.evaluate((l) => document.documentElement.lang === l, lang));
    for (const width of [320, 1280]) {
      await page.setViewportSize({ width, height: 900 });
      for (const colorScheme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme });
        for (const v of await axeViolations(page)) found.push(`${what}, ${lang}, ${width} px, ${colorScheme}: ${v}`);
      }
    }
  }
  await page.locator("#lang").selectOption("en");
  return found;
}

test("axe-core finds nothing: a fresh page, an install with services running, a lost launcher; in every language, width and scheme", async () => {
  const { list } = resources("axe");
  const launcher = await start("axe", list, { speed_limit: 256 << 10 });
  try {
    await withPage(browser, "a11y-axe", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      await page.getByText("Live", { exact: true }).waitFor();
      // The feed is missing: the quiet line, its reason shown.
      await page.locator("#update-failed summary").click();
      await page.locator("#update-reason").waitFor();
      await page.locator("#services").waitFor();
      const found = await axeEverywhere(page, "fresh");

      // An offered update, an error in the message area, rows in every
      // state, a failed service with its output open.
      mirror.put("/feeds/axe.json", JSON.stringify({ version: "9.9.9", download_url: mirror.url("/gone"), checksum: "0".repeat(64) }));
      await page.getByRole("button", { name: "Retry" }).click();
      await page.getByRole("button", { name: "Apply update" }).click();
      await page.getByRole("alert").getByText(/Download failed/).waitFor({ timeout: 30000 });
      await page.getByRole("button", { name: "Install all" }).click();
      await page.getByRole("button", { name: "Get Extra voices" }).click();
      await until("a row of each kind", async () =>
        (await row(page, "axe-notes").status()) === "Installed" && (await row(page, "axe-extra").status()) === "Failed" &&
        (await row(page, "axe-model").percent()) > 1, { timeout: 30000 });
      await page.getByRole("button", { name: "Launch" }).click();
      await page.locator('li[data-service="acestep-api"]').getByRole("log").waitFor({ timeout: 30000 });
      await page.locator('li[data-service="ui-backend"]').getByRole("button", { name: /^Output/ }).click();
      found.push(...(await axeEverywhere(page, "busy")));
      assert.equal(await row(page, "axe-model").status(), "Downloading", "the install ended before every check ran");

      // The launcher gone (as during an update): stale numbers, reconnecting.
      await launcher.stop();
      await page.locator("#conn[data-state=reconnecting]").waitFor();
      found.push(...(await axeEverywhere(page, "reconnecting")));
      assert.deepEqual(found, []);
    });
  } finally {
    await launcher.stop();
  }
});

// The focused element as the user tells it apart, with whether its focus is
// plainly drawn.
const FOCUS = () => {
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  const style = getComputedStyle(el);
  const name = el.getAttribute("aria-label") || el.id || el.textContent.trim().slice(0, 40);
  return {
    name: `${el.tagName.toLowerCase()} ${name}`,
    ring: el.matches(":focus-visible") && style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2,
  };
};

// What Tab should visit, in the page's order: every visible control that
// is not disabled.
const CONTROLS = () => [...document.querySelectorAll("a[href], button, select, input, summary, [tabindex]")]
  .filter((el) => el.tabIndex >= 0 && !el.disabled && el.checkVisibility())
  .map((el) => `${el.tagName.toLowerCase()} ${el.getAttribute("aria-label") || el.id || el.textContent.trim().slice(0, 40)}`);

async function tabTo(page, name, limit = 80) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press("Tab");
    const f = await page.evaluate(FOCUS);
    if (f && (typeof name === "string" ? f.name === name : name.test(f.name))) return f;
  }
  throw new Error(`Tab never reached ${name}`);
}

const focusedName = async (page) => (await page.evaluate(FOCUS))?.name;

test("the keyboard alone: Tab follows the page with a visible ring; Enter and Space act; Escape closes a log and returns the focus", async () => {
  const { list } = resources("keys");
  const launcher = await start("keys", list, { speed_limit: 256 << 10 });
  try {
    await withPage(browser, "a11y-keyboard", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      await page.getByText("Live", { exact: true }).waitFor();
      await page.locator("#services").waitFor();
      await page.locator("#update-failed").waitFor();

      // One round of Tab visits every control once, in the page's order.
      const want = await page.evaluate(CONTROLS);
      for (const c of ["select Language", "summary Could not check for updates", "button update-retry", "button install-all",
        "button Get Notes", "button svc-launch", "button Output of ACE-Step API"]) assert.ok(want.includes(c), `${c} not among ${want}`);
      const visited = [];
      for (let i = 0; i < want.length; i++) {
        await page.keyboard.press("Tab");
        const f = await page.evaluate(FOCUS);
        assert.ok(!f || f.ring, `${f?.name} shows no focus ring`);
        visited.push(f?.name);
      }
      assert.deepEqual(visited, want);
      await page.keyboard.press("Tab");
      assert.ok([undefined, want[0]].includes(await focusedName(page)), "Tab went on past the last control");

      // The language, from the keyboard.
      await tabTo(page, "select Language");
      await page.keyboard.press("ArrowDown");
      await page.getByRole("button", { name: "全部安装" }).waitFor();
      await page.keyboard.press("ArrowUp");
      await page.getByRole("button", { name: "Install all" }).waitFor();

      // Space opens the reason of the failed check, Enter closes it.
      await tabTo(page, "summary Could not check for updates");
      await page.keyboard.press("Space");
      await page.locator("#update-reason").waitFor();
      await page.keyboard.press("Enter");
      await page.locator("#update-reason").waitFor({ state: "hidden" });

      // Enter installs; Space pauses the model and the focus stays on its
      // row (now on Resume), Enter resumes it.
      await tabTo(page, "button install-all");
      await page.keyboard.press("Enter");
      const model = row(page, "keys-model");
      await until("the model downloading", async () => (await model.status()) === "Downloading" && (await model.percent()) > 0, { timeout: 30000 });
      await tabTo(page, "button Pause Model");
      await page.keyboard.press("Space");
      await until("the model paused", async () => (await model.status()) === "Paused", { timeout: 15000 });
      await until("the focus on Resume", async () => (await focusedName(page)) === "button Resume Model");
      await page.keyboard.press("Enter");
      await until("the model downloading again", async () => (await model.status()) === "Downloading", { timeout: 15000 });
      assert.equal(await focusedName(page), "button Pause Model");

      // A log opened with Enter closes with Escape from inside it; one
      // opened with Space closes with Escape on its toggle.
      const backend = page.locator('li[data-service="ui-backend"]');
      await tabTo(page, "button Output of UI backend");
      await page.keyboard.press("Enter");
      await backend.getByRole("log").waitFor();
      assert.equal(await backend.getByRole("button", { name: /^Output/ }).getAttribute("aria-expanded"), "true");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => !!document.activeElement.closest("#log-ui-backend")), true);
      await page.keyboard.press("Escape");
      await backend.getByRole("log").waitFor({ state: "hidden" });
      assert.equal(await focusedName(page), "button Output of UI backend");
      await page.keyboard.press("Space");
      await backend.getByRole("log").waitFor();
      await page.keyboard.press("Escape");
      await backend.getByRole("log").waitFor({ state: "hidden" });
      assert.equal(await focusedName(page), "button Output of UI backend");

      // Launch with Space; the failed service's output opens by itself
      // without taking the focus, and its Close gives the focus back.
      await tabTo(page, "button svc-launch");
      await page.keyboard.press("Space");
      const api = page.locator('li[data-service="acestep-api"]');
      await api.getByRole("log").waitFor({ timeout: 30000 });
      await page.locator("#svc-state").getByText("Launched").waitFor({ timeout: 30000 });
      // Disabled while launching, Launch has the focus again.
      await until("the focus back on Launch", async () => (await focusedName(page)) === "button svc-launch");
      await tabTo(page, /^button Close$/);
      assert.equal(await page.evaluate(() => !!document.activeElement.closest("#log-acestep-api")), true);
      await page.keyboard.press("Enter");
      await api.getByRole("log").waitFor({ state: "hidden" });
      assert.equal(await focusedName(page), "button Output of ACE-Step API");
    });
  } finally {
    await launcher.stop();
  }
});

// The live region's entries, as a screen reader gets them.
const said = (page) => page.locator("#announce").evaluate((r) => [...r.children].map((p) => p.textContent));

const SAYS = [
  { locale: "en-US", failed: "Could not install Extra voices", all: "All resources are installed", service: "ACE-Step API failed" },
  { locale: "zh-CN", failed: "额外音色 安装失败", all: "所有资源均已安装", service: "ACE-Step API 运行失败" },
];

for (const c of SAYS) {
  test(`the live region says what failed and when all is installed, politely (${c.locale})`, async () => {
    const tag = `say-${c.locale}`;
    const { list, putMissing } = resources(tag);
    list[1] = { ...resource(mirror, `${tag}-model`, crypto.randomBytes(64 << 10)), name: list[1].name, depends_on: list[1].depends_on };
    const launcher = await start(tag, list);
    try {
      await withPage(browser, tag, { launcher, locale: c.locale }, async (page) => {
        await page.goto(launcher.origin);
        await page.locator("#conn[data-state=live]").waitFor();
        const region = page.locator("#announce");
        assert.deepEqual(await region.evaluate((r) => [r.getAttribute("role"), r.getAttribute("aria-live"), r.checkVisibility()]),
          ["status", "polite", true]);

        await page.locator("#install-all").click();
        await page.locator(`tr[data-id="${tag}-extra"] button`).first().click();
        await until("the failure said", async () => (await said(page)).includes(c.failed), { timeout: 30000 });
        assert.equal((await said(page)).filter((s) => s === c.failed).length, 1);
        assert.ok(!(await said(page)).includes(c.all));

        // Put back, fetched again: now everything is there.
        putMissing();
        await page.locator(`tr[data-id="${tag}-extra"] button:visible`).first().click();
        await until("all installed said", async () => (await said(page)).includes(c.all), { timeout: 30000 });

        await page.locator("#svc-launch").click();
        await until("the service's failure said", async () => (await said(page)).includes(c.service), { timeout: 30000 });

        // A page opened on a finished install says nothing.
        await page.reload();
        await page.locator("#conn[data-state=live]").waitFor();
        await until("the states read", async () => (await page.locator(`tr[data-id="${tag}-model"]`).getAttribute("data-status")) === "completed");
        assert.deepEqual(await said(page), []);
      });
    } finally {
      await launcher.stop();
    }
  });
}
