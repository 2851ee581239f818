// The page's own texts in the browser's language (English or Simplified
// Chinese), switchable on the page, with sizes, speeds and times to match.

import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import {
  AppRoot, Launcher, Mirror, cleanupAll, config, freePort, launchBrowser, resource, row, tempDir, until, withPage,
} from "./harness.mjs";

let browser, mirror;
before(async () => {
  browser = await launchBrowser();
  mirror = await Mirror.start(tempDir("lang-mirror"));
});
after(async () => {
  await browser?.close();
  await mirror?.stop();
  cleanupAll();
});

async function start(tag, resources, settings = {}) {
  const root = new AppRoot(tag);
  const port = await freePort();
  root.writeManifest(resources);
  root.writeSettings({ port, probe_url: mirror.url("/probe"), update_feed_url: mirror.url("/no-feed.json"), ...settings });
  mirror.put("/probe", "ok");
  const launcher = new Launcher(root, port);
  await launcher.start();
  return launcher;
}

// English texts of the table still on the page: visible text nodes that
// equal one of them (placeholders stand for anything).
async function englishLeft(page) {
  return page.evaluate(async () => {
    const { messages } = await import("./js/i18n.js");
    const zh = messages()["zh-CN"];
    const patterns = Object.entries(messages().en)
      .filter(([k, v]) => v !== zh[k] && /[a-z]{3}/i.test(v))
      .map(([, v]) => new RegExp(`^${v.replace(/[.*+?^$()|[\]\\]/g, "\\$&").replace(/\{\w+\}/g, ".*")}$`));
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const text = n.textContent.trim();
      const el = n.parentElement;
      if (!text || !el.checkVisibility() || el.closest("option")) continue;
      if (patterns.some((p) => p.test(text))) out.push(text);
    }
    for (const el of document.querySelectorAll("[aria-label]")) {
      if (patterns.some((p) => p.test(el.getAttribute("aria-label")))) out.push(el.getAttribute("aria-label"));
    }
    return out;
  });
}

test("the message table: every text in both languages, with the same placeholders", async () => {
  const launcher = await start("lang-table", []);
  try {
    await withPage(browser, "lang-table", { launcher }, async (page) => {
      await page.goto(launcher.origin);
      const problems = await page.evaluate(async () => {
        const { messages, pickLanguage } = await import("./js/i18n.js");
        const all = messages();
        const vars = (s) => JSON.stringify((s.match(/\{\w+\}/g) || []).sort());
        const out = [];
        for (const [lang, table] of Object.entries(all)) {
          for (const k of Object.keys(all.en)) if (!(k in table)) out.push(`${lang} lacks ${k}`);
          for (const k of Object.keys(table)) {
            if (!(k in all.en)) out.push(`${lang} has extra ${k}`);
            else if (vars(table[k]) !== vars(all.en[k])) out.push(`${lang} ${k}: placeholders differ`);
          }
        }
        // Which browser languages choose which table.
        const picks = [[["zh-CN", "en"], "zh-CN"], [["zh"], "zh-CN"], [["zh-Hans-SG"], "zh-CN"], [["fr-FR", "zh-CN"], "zh-CN"],
          [["en-GB", "zh-CN"], "en"], [["ja"], "en"], [[], "en"]];
        for (const [prefs, want] of picks) {
          const got = pickLanguage(prefs);
          if (got !== want) out.push(`${prefs.join(",")} picks ${got}, not ${want}`);
        }
        return out;
      });
      assert.deepEqual(problems, []);
    });
  } finally {
    await launcher.stop();
  }
});

test("zh-CN: Chinese texts and formats during a download; the switch turns them English and the choice stays", async () => {
  const body = crypto.randomBytes(6 << 20);
  const launcher = await start("lang-zh", [
    resource(mirror, "small", Buffer.from("small\n"), { name: { en: "Notes", zh: "说明" } }),
    { ...resource(mirror, "big", body, { depends_on: ["small"] }), name: { en: "Model", zh: "模型" } },
  ], { speed_limit: 1 << 20 });
  try {
    await withPage(browser, "lang-zh", { launcher, locale: "zh-CN", viewport: { width: 360, height: 800 } }, async (page) => {
      await page.goto(launcher.origin);
      await page.getByText("实时", { exact: true }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
      assert.equal(await row(page, "big").status(), "未开始");
      assert.equal(await page.locator("#res-summary").textContent(), "已安装 0/2");

      await page.getByRole("button", { name: "全部安装" }).click();
      const big = row(page, "big");
      await until("the model moving", async () => (await big.percent()) > 5 && /秒$/.test(await big.speed()), { timeout: 30000 });
      assert.match(await big.speed(), /^[\d.]+ (KiB|MiB)\/秒$/);
      assert.match(await big.eta(), /^(\d+ 分 )?\d+ 秒$/);
      assert.equal(await big.tr.locator(".name").textContent(), "模型");
      assert.deepEqual(await englishLeft(page), []);
      await page.emulateMedia({ reducedMotion: "reduce" });
      fs.mkdirSync(config.artifacts, { recursive: true });
      await page.screenshot({ path: path.join(config.artifacts, "page-zh.png"), fullPage: true });

      // Switched by hand: every text follows at once, and the choice
      // outlives a reload.
      await page.getByRole("combobox", { name: "语言" }).selectOption("en");
      await page.getByRole("button", { name: "Install all" }).waitFor();
      assert.equal(await page.locator("#conn").textContent(), "Live");
      assert.match(await page.locator("#res-summary").textContent(), /^\d of 2 installed/);
      await until("an English speed", async () => /\/s$/.test(await big.speed()) || (await big.status()) === "Installed");
      assert.equal(await big.tr.locator(".name").textContent(), "Model");
      await page.reload();
      await page.getByText("Live", { exact: true }).waitFor();
      assert.equal(await page.locator("#lang").inputValue(), "en");
    });
  } finally {
    await launcher.stop();
  }
});
