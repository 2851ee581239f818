// The application's services: launch, stop, how far each has come
// (starting until its port answers, then ready), their output, and the
// button that opens the application once its frontend is ready.

import { get, getOptional, post } from "./api.js";
import { onLanguageChange, t } from "./i18n.js";
import { announce } from "./messages.js";

const $ = (id) => document.getElementById(id);

const SERVICES = [
  { key: "ui-frontend", link: "url", url: "http://localhost:3000" },
  { key: "ui-backend", link: "backend", url: "http://localhost:3001" },
  { key: "acestep-api", link: "api", url: "http://localhost:8001" },
];
const STATES = ["starting", "ready", "stopped", "failed"];
// As many lines as the launcher keeps per service.
const MAX_LINES = 1000;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// One service's output: follows the end unless the user scrolled back.
class LogView {
  constructor(key, host) {
    this.key = key;
    this.lines = [];
    this.loaded = false;
    this.loading = false;  // a read of /api/app/logs is under way
    this.again = false;  // and another is due after it
    this.pending = null;  // "app_log" messages that came during the read
    this.box = el("div", "log");
    this.box.hidden = true;
    this.title = el("h3", "log-title");
    this.copy = el("button", "link");
    this.copy.type = "button";
    this.copy.onclick = () => this.copyAll();
    this.close = el("button", "link");
    this.close.type = "button";
    this.close.onclick = () => this.setOpen(false);
    const head = el("div", "log-head");
    head.append(this.title, this.copy, this.close);
    this.pre = el("pre", "log-lines");
    this.pre.tabIndex = 0;
    this.pre.setAttribute("role", "log");
    this.pre.onscroll = () => this.renderFollow();
    this.note = el("p", "log-note");
    this.box.append(head, this.pre, this.note);
    host.append(this.box);
  }

  get open() { return !this.box.hidden; }

  relabel(name) {
    this.title.textContent = t("svc.logOf", { name });
    this.pre.setAttribute("aria-label", t("svc.logOf", { name }));
    this.copy.textContent = t("svc.copy");
    this.close.textContent = t("svc.closeLog");
    this.renderFollow();
  }

  async setOpen(open) {
    this.box.hidden = !open;
    this.onToggle?.(open);
    // Read anew each time: lines came while it was closed.
    if (open) await this.reload();
  }

  // Reads the whole output again (the launcher keeps every last line, also
  // those the live channel held back). One read at a time, and one more
  // when asked meanwhile; lines that come during a read are added after
  // it unless the read had them.
  async reload() {
    if (!this.open) return;
    if (this.loading) {
      this.again = true;
      return;
    }
    this.loading = true;
    try {
      do {
        this.again = false;
        this.pending = [];
        const follow = !this.loaded || this.following();
        let read;
        try {
          const r = await get(`/api/app/logs?service=${encodeURIComponent(this.key)}`);
          read = r.lines || [];
        } catch (e) {
          read = [{ line: `(${e.message})` }];
        }
        const id = (l) => `${l.time}|${l.stream}|${l.line}`;
        const had = new Set(read.map(id));
        const lines = read.concat(this.pending.filter((m) => !had.has(id(m)))).map((l) => l.line);
        if (lines.length > MAX_LINES) lines.splice(0, lines.length - MAX_LINES);
        this.pending = null;
        this.lines = lines;
        this.loaded = true;
        this.pre.textContent = lines.length ? lines.join("\n") + "\n" : "";
        if (follow) this.pre.scrollTop = this.pre.scrollHeight;
        this.renderFollow();
      } while (this.again && this.open);
    } finally {
      this.loading = false;
      this.pending = null;
    }
  }

  following() {
    return this.pre.scrollHeight - this.pre.scrollTop - this.pre.clientHeight < 8;
  }

  // An "app_log" message.
  add(msg) {
    if (!this.open) return;  // read with the next opening
    // Lines were held back on the way: read them all.
    if (msg.dropped) {
      this.reload();
      return;
    }
    if (this.loading) {
      this.pending.push(msg);
      return;
    }
    if (!this.loaded) return;
    const text = [msg.line];
    const follow = this.following();
    this.lines.push(...text);
    if (this.lines.length > MAX_LINES) {
      this.lines.splice(0, this.lines.length - MAX_LINES);
      this.pre.textContent = this.lines.join("\n") + "\n";
    } else {
      this.pre.append(text.join("\n") + "\n");
    }
    if (follow) this.pre.scrollTop = this.pre.scrollHeight;
    this.renderFollow();
  }

  renderFollow() {
    this.note.textContent = this.lines.length === 0 ? t("svc.noOutput") : this.following() ? "" : t("svc.scrolledBack");
  }

  async copyAll() {
    const text = this.lines.join("\n");
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      // No clipboard access (plain http elsewhere than localhost): select it.
      getSelection().selectAllChildren(this.pre);
      document.execCommand("copy");
    }
    this.copy.textContent = t("svc.copied");
  }
}

export class ServicesPanel {
  constructor(onError) {
    this.onError = onError;
    this.available = false;
    this.launching = false;
    this.status = {};
    this.states = {};  // key -> "starting" | "ready" | "stopped" | "failed"
    this.note = "";  // the last action's outcome, a message key
    this.failureSaid = new Set();  // services whose failure was announced
    this.urls = Object.fromEntries(SERVICES.map((s) => [s.key, s.url]));
    this.build();
    $("svc-launch").onclick = () => this.launch();
    $("svc-stop").onclick = () => this.stop();
    $("svc-open").onclick = () => window.open(this.urls["ui-frontend"], "_blank", "noopener");
    onLanguageChange(() => this.render());
  }

  build() {
    const list = $("svc-list");
    this.items = {};
    for (const s of SERVICES) {
      const li = document.createElement("li");
      li.dataset.service = s.key;
      const line = el("div", "svc-line");
      const name = el("a", "name");
      name.target = "_blank";
      name.rel = "noopener";
      const state = el("span", "svc-state");
      const toggle = el("button", "link svc-log");
      toggle.type = "button";
      line.append(name, " ", state, " ", toggle);
      li.append(line);
      list.append(li);
      const log = new LogView(s.key, li);
      toggle.onclick = () => log.setOpen(!log.open);
      // Closed from the keyboard (Escape anywhere in the item, or Close),
      // the focus goes back to the toggle that opened it.
      const closeLog = () => {
        log.setOpen(false);
        toggle.focus();
      };
      log.close.onclick = closeLog;
      li.addEventListener("keydown", (ev) => {
        if (ev.key !== "Escape" || !log.open) return;
        ev.preventDefault();
        closeLog();
      });
      log.box.id = `log-${s.key}`;
      toggle.setAttribute("aria-controls", log.box.id);
      log.onToggle = (open) => toggle.setAttribute("aria-expanded", String(open));
      toggle.setAttribute("aria-expanded", "false");
      this.items[s.key] = { name, state, li, toggle, log };
    }
  }

  async refresh() {
    let st;
    try {
      st = await getOptional("/api/app/status");
    } catch (e) {
      this.onError(e);
      return;
    }
    this.available = !!st;
    if (!st) {
      $("services").hidden = true;
      return;
    }
    this.status = st;
    // A launcher without readiness answers 404 here: the flags alone.
    let states = null;
    try {
      states = await getOptional("/api/app/states");
    } catch {
      // Shown as running or stopped until the next read.
    }
    this.states = states || {};
    // Shown only once there is something true to show in it.
    this.render();
    $("services").hidden = false;
  }

  stateText(key) {
    const state = this.states[key];
    if (STATES.includes(state)) return t(`svc.state.${state}`);
    const running = this.status[key];
    return t(running === true ? "svc.running" : running === false ? "svc.stopped" : "svc.notStarted");
  }

  render() {
    for (const s of SERVICES) {
      const it = this.items[s.key];
      const name = t(`svc.name.${s.key}`);
      it.name.textContent = name;
      it.state.textContent = this.stateText(s.key);
      it.li.dataset.running = String(this.status[s.key] === true);
      it.li.dataset.state = this.states[s.key] || "";
      it.name.href = this.urls[s.key];
      it.toggle.textContent = t("svc.log");
      it.toggle.setAttribute("aria-label", t("svc.logOf", { name }));
      it.log.relabel(name);
    }
    $("svc-launch").disabled = this.launching;
    // Stop stays available: it ends a launch under way too.
    $("svc-open").disabled = this.states["ui-frontend"] !== "ready";
    $("svc-state").textContent = this.launching ? t("svc.launching") : this.note ? t(this.note) : "";
  }

  // An "app_status" message: a service moved on. A failure opens its
  // output, or reads it again when open: its last lines say why.
  onState(msg) {
    // Said once per failure, even when a states read saw it first.
    if (msg.state === "failed" && !this.failureSaid.has(msg.service) && this.items[msg.service]) {
      this.failureSaid.add(msg.service);
      announce(t("say.svcFailed", { name: t(`svc.name.${msg.service}`) }));
    } else if (msg.state !== "failed") {
      this.failureSaid.delete(msg.service);
    }
    this.states = { ...this.states, [msg.service]: msg.state };
    const log = this.items[msg.service]?.log;
    if (msg.state === "failed" && log) {
      if (log.open) log.reload();
      else log.setOpen(true);
    }
    this.render();
  }

  onLog(msg) {
    this.items[msg.service]?.log.add(msg);
  }

  // An "app_log_dropped" message: lines the channel held back are only in
  // the launcher's copy.
  onDropped(msg) {
    this.items[msg.service]?.log.reload();
  }

  async launch() {
    const focused = document.activeElement === $("svc-launch");
    this.launching = true;
    this.render();
    try {
      const r = await post("/api/app/launch");
      for (const s of SERVICES) if (r[s.link]) this.urls[s.key] = r[s.link];
      // A stop during the launch cut it short.
      this.note = r.status === "launched" ? "svc.launched" : r.status === "stopped" ? "svc.allStopped" : "";
    } catch (e) {
      this.note = "";
      this.onError(e);
    } finally {
      this.launching = false;
      await this.refresh();
      // Disabled while launching, the button lost the keyboard's focus.
      if (focused && document.activeElement === document.body) $("svc-launch").focus();
    }
  }

  async stop() {
    try {
      await post("/api/app/stop");
      this.note = "svc.allStopped";
    } catch (e) {
      this.onError(e);
    }
    await this.refresh();
  }
}
