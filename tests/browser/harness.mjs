// What the browser tests share: a temporary application root with the
// real launcher and the page's ui/, the project's resource server as the
// mirror, and one headless Chromium per test file.

import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../..");
// The version the launcher under test was built with: a feed naming it is "up to date".
export const launcherVersion = process.env.VL_LAUNCHER_VERSION || "1.0.0";

function required(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run these tests through ctest`);
  return v;
}

export const config = {
  launcher: required("VL_LAUNCHER_EXE"),
  // The same launcher under the next version, to update to.
  nextLauncher: required("VL_LAUNCHER_NEXT_EXE"),
  resourceServer: required("VL_RESOURCE_SERVER"),
  artifacts: process.env.VL_ARTIFACTS_DIR || path.join(os.tmpdir(), "vl-browser"),
  chromium: process.env.VL_CHROMIUM || "/usr/bin/chromium",
  ui: path.join(repo, "demo", "ui"),
};

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export const sha256 = (buf) => crypto.createHash("sha256").update(buf).digest("hex");

const cleanups = [];
export function tempDir(tag) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `vl-browser-${tag}-`));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}
export function cleanupAll() {
  while (cleanups.length) cleanups.pop()();
}

export async function until(what, fn, { timeout = 20000, every = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await sleep(every);
  }
}

async function answers(url) {
  try {
    const r = await fetch(url);
    await r.arrayBuffer();
    return r.status;
  } catch {
    return 0;
  }
}

// A child process with its output kept in files beside the root.
class Child {
  constructor(exe, args, { env = {}, logDir, name }) {
    this.out = path.join(logDir, `${name}.out.txt`);
    this.err = path.join(logDir, `${name}.err.txt`);
    const flags = "a";
    this.proc = spawn(exe, args, {
      env: { ...cleanEnv(), ...env },
      stdio: ["ignore", fs.openSync(this.out, flags), fs.openSync(this.err, flags)],
    });
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, sig) => resolve({ code, sig })));
  }
  async stop(sig = "SIGTERM", limit = 10000) {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill(sig);
    const t = setTimeout(() => this.proc.kill("SIGKILL"), limit);
    await this.exited;
    clearTimeout(t);
  }
  logs() {
    const read = (f) => (fs.existsSync(f) ? fs.readFileSync(f, "utf8") : "");
    return `--- stdout\n${read(this.out)}\n--- stderr\n${read(this.err)}`;
  }
}

// The launcher must reach the local mirror directly and open no browser.
function cleanEnv() {
  const env = { ...process.env };
  for (const k of Object.keys(env)) {
    if (/^(https?_proxy|all_proxy|no_proxy|LAUNCHER_PORT|DOWNLOAD_SPEED_LIMIT|ACESTEP_PATH)$/i.test(k)) delete env[k];
  }
  env.BROWSER = "/bin/true";
  return env;
}

export class Mirror {
  static async start(dir, port) {
    const m = new Mirror();
    m.dir = dir;
    m.port = port || (await freePort());
    m.child = new Child(config.resourceServer, ["--root", dir, "--port", String(m.port)], {
      logDir: dir, name: "mirror",
    });
    await until("the mirror to answer", async () => (await answers(m.url("/"))) > 0, { timeout: 10000 });
    return m;
  }
  url(p) { return `http://127.0.0.1:${this.port}${p}`; }
  put(p, content) {
    const file = path.join(this.dir, p);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
    return this.url(p);
  }
  stop() { return this.child.stop(); }
}

// An application root: the launcher, the page, a manifest and settings.
export class AppRoot {
  constructor(tag) {
    this.dir = tempDir(tag);
    fs.copyFileSync(config.launcher, path.join(this.dir, "velloran-launcher"));
    fs.chmodSync(path.join(this.dir, "velloran-launcher"), 0o755);
    fs.cpSync(config.ui, path.join(this.dir, "ui"), { recursive: true });
    fs.mkdirSync(path.join(this.dir, "config"));
  }
  get exe() { return path.join(this.dir, "velloran-launcher"); }
  writeManifest(resources) {
    const m = { version: "1.5.0", timestamp: "2026-12-01T00:00:00Z", app_version: "test", resources: {} };
    for (const r of resources) m.resources[r.id] = r;
    fs.writeFileSync(path.join(this.dir, "manifest.json"), JSON.stringify(m, null, 2));
  }
  writeSettings(settings) {
    fs.writeFileSync(path.join(this.dir, "config", "settings.json"), JSON.stringify(settings, null, 2));
  }
}

// A resource entry served by the mirror from `body` (Buffer).
export function resource(mirror, id, body, extra = {}) {
  const url = mirror.put(`/files/${id}.bin`, body);
  return {
    id, name: { en: extra.title || id }, priority: "blocking", size: body.length,
    urls: [{ url, source: "local", region: "local" }], sha256: sha256(body),
    target_path: `files/${id}.bin`, ...extra,
  };
}

export class Launcher {
  constructor(root, port, { env = {} } = {}) {
    Object.assign(this, { root, port, env });
    this.runs = 0;
  }
  get origin() { return `http://127.0.0.1:${this.port}`; }
  async start() {
    this.child = new Child(this.root.exe, [], { env: this.env, logDir: this.root.dir, name: "launcher" });
    this.runs++;
    await until("the launcher to answer", async () => (await answers(`${this.origin}/api/status`)) === 200, { timeout: 15000 });
  }
  async stop(sig = "SIGTERM") {
    if (this.child) await this.child.stop(sig);
  }
  async api(method, p, body) {
    const r = await fetch(this.origin + p, {
      method, headers: body ? { "Content-Type": "application/json" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await r.text();
    return { status: r.status, text, json: () => JSON.parse(text) };
  }
  logs() { return this.child ? this.child.logs() : ""; }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: config.chromium,
    headless: true,
    // CI runs as root, where Chromium's sandbox cannot start.
    args: ["--no-sandbox", "--disable-dev-shm-usage"],
  });
}

// Runs `fn` with a fresh page; on failure keeps a screenshot in the build
// folder and adds the launcher's output to the error.
export async function withPage(browser, name, opts, fn) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1280, height: 900 }, colorScheme: opts.colorScheme || "light", locale: opts.locale || "en-US",
  });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  try {
    await fn(page, consoleErrors);
  } catch (e) {
    fs.mkdirSync(config.artifacts, { recursive: true });
    const shot = path.join(config.artifacts, `failed-${name.replace(/[^a-z0-9]+/gi, "-")}.png`);
    await page.screenshot({ path: shot, fullPage: true }).catch(() => {});
    const logs = opts.launcher ? `\nlauncher output:\n${opts.launcher.logs()}` : "";
    e.message += `\nscreenshot: ${shot}\npage errors: ${consoleErrors.join("; ") || "none"}${logs}`;
    throw e;
  } finally {
    await context.close();
  }
}

// What the user reads in one resource row.
export function row(page, id) {
  const tr = page.locator(`tr[data-id="${id}"]`);
  return {
    tr,
    status: () => tr.locator(".state").textContent(),
    error: () => tr.locator(".error-text").textContent(),
    percent: async () => Number(await tr.getByRole("progressbar").getAttribute("aria-valuenow")),
    speed: () => tr.locator("td.speed").textContent(),
    eta: () => tr.locator("td.eta").textContent(),
    amount: () => tr.locator(".amount").textContent(),
    button: (label) => tr.getByRole("button", { name: new RegExp(`^${label}\\b`) }),
  };
}

// The bundled demo, staged by the script scripts/demo.sh uses (with a
// smaller model); `update` makes its feed offer the launcher's next build.
// `env` may be a function of the AppRoot.
export async function stageDemo(mirror, settings = {}, { env = {}, update = false } = {}) {
  const root = Object.create(AppRoot.prototype);
  root.dir = tempDir("demo");
  const stageEnv = { ...process.env, DEMO_BIG_MB: "8", DEMO_UPDATE: update ? "1" : "0" };
  if (update) stageEnv.DEMO_NEXT_LAUNCHER = config.nextLauncher;
  execFileSync(path.join(repo, "scripts", "demo-stage.sh"), [config.launcher, mirror.dir, root.dir, String(mirror.port)],
    { env: stageEnv, stdio: ["ignore", "ignore", "inherit"] });
  const port = await freePort();
  const staged = JSON.parse(fs.readFileSync(path.join(root.dir, "config", "settings.json"), "utf8"));
  root.writeSettings({ ...staged, port, ...settings });
  const launcher = new Launcher(root, port, { env: typeof env === "function" ? env(root) : env });
  await launcher.start();
  return launcher;
}

// Launcher processes running from this root's executable (the one the
// update script starts is not our child).
export function launchersIn(root) {
  const out = [];
  for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) === root.exe) out.push(Number(pid));
    } catch {}
  }
  return out;
}

export function zipOf(entries) {
  const dir = tempDir("zip");
  for (const [name, body] of Object.entries(entries)) {
    fs.mkdirSync(path.dirname(path.join(dir, "in", name)), { recursive: true });
    fs.writeFileSync(path.join(dir, "in", name), body);
  }
  execFileSync("zip", ["-qr", path.join(dir, "out.zip"), "."], { cwd: path.join(dir, "in") });
  return fs.readFileSync(path.join(dir, "out.zip"));
}

export { sleep };
