// The resources table: one row per manifest resource in installation order,
// fed by "/api/status" and by the live channel's events.

import { bytes, speed, duration, percent } from "./format.js";
import { contentLanguages, onLanguageChange, t } from "./i18n.js";
import { announce } from "./messages.js";

// The manifest's text in the first language it has ("zh-CN" also finds "zh").
function localized(obj, fallback) {
  if (!obj || typeof obj !== "object") return fallback;
  for (const tag of contentLanguages()) {
    const v = obj[tag] || obj[tag.split("-")[0].toLowerCase()];
    if (v) return v;
  }
  return Object.values(obj).find((v) => v) || fallback;
}

// Dependencies first; otherwise the manifest's order.
export function installOrder(resources) {
  const keys = Object.keys(resources);
  const out = [];
  const state = new Map();  // key -> "visiting" | "done"
  const visit = (k) => {
    if (!(k in resources) || state.get(k) === "done") return;
    if (state.get(k) === "visiting") return;  // a cycle: keep what we have
    state.set(k, "visiting");
    for (const d of resources[k].depends_on || []) visit(d);
    state.set(k, "done");
    out.push(k);
  };
  keys.forEach(visit);
  return out;
}

// Progress comes every half second while bytes flow; after this long
// without one, the last speed says nothing any more.
const STALE_MS = 4000;

const STATUSES = ["downloading", "paused", "extracting", "completed", "failed"];
const statusText = (status) => (STATUSES.includes(status) ? t(`status.${status}`) : status || t("status.none"));

function cell(tr, label, cls) {
  const td = document.createElement("td");
  td.dataset.label = label;
  td.setAttribute("role", "cell");
  if (cls) td.className = cls;
  tr.append(td);
  return td;
}

function button(text, label, onclick) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = text;
  b.setAttribute("aria-label", label);
  b.onclick = onclick;
  b.hidden = true;
  return b;
}

export class ResourceTable {
  constructor(tbody, summary, actions) {
    this.tbody = tbody;
    this.summary = summary;
    this.actions = actions;  // { get(id), pause(id), resume(id) }
    this.rows = new Map();
    this.live = false;
    onLanguageChange(() => this.relabel());
    // A speed is only as good as its last event: let it fade out.
    setInterval(() => {
      let any = false;
      for (const row of this.rows.values()) {
        if (!row.lastProgressAt) continue;
        this.render(row);
        any = true;
      }
      if (any) this.renderSummary();
    }, 1000);
  }

  setManifest(manifest) {
    const resources = (manifest && manifest.resources) || {};
    const order = installOrder(resources);
    const same = order.length === this.rows.size && order.every((k, i) => [...this.rows.keys()][i] === k);
    if (same) {
      for (const k of order) this.rows.get(k).res = resources[k];
      return;
    }
    const old = this.rows;
    this.rows = new Map();
    this.tbody.replaceChildren();
    for (const k of order) {
      const row = old.get(k) || { id: k, state: null, announced: null, seenLive: false };
      row.res = resources[k];
      this.build(row);
      this.rows.set(k, row);
      this.render(row);
    }
    this.renderSummary();
  }

  // Every row built again in the page's language, states kept.
  relabel() {
    this.tbody.replaceChildren();
    for (const row of this.rows.values()) {
      this.build(row);
      this.render(row);
    }
    this.renderSummary();
  }

  build(row) {
    const { id, res } = row;
    const name = localized(res.name, id);
    const tr = document.createElement("tr");
    tr.id = `res-${id}`;
    tr.dataset.id = id;
    tr.setAttribute("role", "row");  // kept when the narrow layout makes rows blocks

    const who = cell(tr, t("col.resource"), "who");
    const title = document.createElement("span");
    title.className = "name";
    title.textContent = name;
    who.append(title);
    if (res.priority === "blocking") {
      const req = document.createElement("span");
      req.className = "badge";
      req.textContent = t("res.required");
      who.append(" ", req);
    }
    const desc = localized(res.description, "");
    const meta = document.createElement("span");
    meta.className = "meta";
    const parts = [];
    if (desc) parts.push(desc);
    if (res.size > 0) parts.push(bytes(res.size));
    if (res.depends_on && res.depends_on.length) parts.push(t("res.needs", { list: res.depends_on.join(", ") }));
    meta.textContent = parts.join(" · ");
    who.append(meta);

    const status = cell(tr, t("col.status"), "status");
    const st = document.createElement("span");
    st.className = "state";
    const err = document.createElement("span");
    err.className = "error-text";
    status.append(st, err);

    const prog = cell(tr, t("col.progress"), "progress");
    const bar = document.createElement("div");
    bar.className = "bar";
    bar.setAttribute("role", "progressbar");
    bar.setAttribute("aria-valuemin", "0");
    bar.setAttribute("aria-valuemax", "100");
    bar.setAttribute("aria-label", t("res.progressOf", { name }));
    const fill = document.createElement("div");
    fill.className = "fill";
    bar.append(fill);
    const pct = document.createElement("span");
    pct.className = "pct";
    const amount = document.createElement("span");
    amount.className = "amount";
    prog.append(bar, pct, amount);

    const spd = cell(tr, t("col.speed"), "speed");
    const eta = cell(tr, t("col.eta"), "eta");

    const act = cell(tr, t("col.actions"), "row-actions");
    const get = button(t("res.get"), t("res.getLabel", { name }), () => this.actions.get(id));
    const pause = button(t("res.pause"), t("res.pauseLabel", { name }), () => this.actions.pause(id));
    const resume = button(t("res.resume"), t("res.resumeLabel", { name }), () => this.actions.resume(id));
    act.append(get, pause, resume);

    row.el = { tr, st, err, bar, fill, pct, amount, spd, eta, get, pause, resume };
    row.shown = null;
    this.tbody.append(tr);
  }

  // Replaces every row's state with what the launcher has recorded.
  applyStates(states) {
    for (const row of this.rows.values()) {
      const s = states[row.id] || null;
      // "extracting" is announced, never recorded: keep it until the next
      // announcement or a record that moved past it.
      if (row.announced === "extracting" && s && s.status === "downloading") {
        row.state = { ...s, status: "extracting" };
      } else if (s && row.seenLive && row.state && s.status === "downloading" &&
                 row.state.status === "downloading" && row.state.downloaded_bytes > s.downloaded_bytes) {
        // The record lags the live events by up to one interval: keep ours.
      } else {
        row.announced = null;
        row.state = s ? { ...s } : null;
      }
      this.render(row);
    }
    this.renderSummary();
  }

  applyProgress(ev) {
    const row = this.rows.get(ev.resource_id);
    if (!row) return;
    const cur = row.state;
    // Events carry no order: one that reached us late must not undo a
    // later step (a pause, the end of the run, a newer byte count).
    if (cur) {
      if (cur.status === "completed" || cur.status === "failed" || cur.status === "extracting") return;
      if (cur.status === "paused" && ev.downloaded_bytes <= cur.downloaded_bytes) return;
      if (cur.status === "downloading" && ev.downloaded_bytes < cur.downloaded_bytes) return;
    }
    row.seenLive = true;
    row.lastProgressAt = performance.now();
    row.state = {
      status: "downloading",
      progress_percent: ev.progress_percent,
      downloaded_bytes: ev.downloaded_bytes,
      total_bytes: ev.total_bytes,
      speed_bps: ev.speed_bps,
      // Only a file over several connections says how many are open.
      connections: ev.connections || 0,
    };
    this.render(row);
    this.renderSummary();
  }

  applyStatus(id, status) {
    const row = this.rows.get(id);
    if (!row) return;
    row.seenLive = true;
    row.announced = status;
    const prev = row.state || {};
    // Said once per run, whether or not a states read saw it first.
    if (status === "failed" && !row.failureSaid) announce(t("say.resFailed", { name: localized(row.res.name, id) }));
    row.failureSaid = status === "failed" || (row.failureSaid && status !== "downloading");
    // Only an install seen here ends with "all installed", not a page
    // opened on a finished one.
    if (status === "completed") this.completedHere = true;
    if (status === "downloading") {
      // A new run starts from the beginning of its record.
      row.state = { status, progress_percent: 0, downloaded_bytes: 0, total_bytes: prev.total_bytes || row.res.size || 0, speed_bps: 0 };
    } else {
      row.state = { ...prev, status, speed_bps: 0 };
      if (status !== "failed") delete row.state.error;
    }
    this.render(row);
    this.renderSummary();
  }

  setLive(live) {
    this.live = live;
    if (!live) for (const row of this.rows.values()) Object.assign(row, { seenLive: false, lastProgressAt: 0 });
    this.tbody.closest("table").classList.toggle("stale", !live);
    for (const row of this.rows.values()) this.render(row);
  }

  // What a row has and needs, in bytes, and its percent.
  amounts(row) {
    const s = row.state;
    const status = s ? s.status : "";
    const size = row.res.size || 0;
    let done = s ? s.downloaded_bytes || 0 : 0;
    let total = s ? s.total_bytes || 0 : 0;
    let pct = s ? s.progress_percent || 0 : 0;
    if (status === "completed") {
      pct = 100;
      if (!total) total = done = size;
    }
    if (!total) total = size;
    return { s, status, done, total, pct: Math.max(0, Math.min(100, pct)) };
  }

  // The row's speed while live progress says it moves, else 0.
  speedOf(row, status) {
    const fresh = row.lastProgressAt && performance.now() - row.lastProgressAt < STALE_MS;
    if (!fresh) row.lastProgressAt = 0;
    return this.live && fresh && status === "downloading" && row.state.speed_bps > 0 ? row.state.speed_bps : 0;
  }

  render(row) {
    const e = row.el;
    if (!e) return;
    const { s, status, done, total, pct } = this.amounts(row);
    const bps = this.speedOf(row, status);
    const conns = bps && s.connections > 1 ? s.connections : 0;
    // A thousand rows are read anew after every status change: touch the
    // DOM only where something changed.
    const key = `${status}|${done}|${total}|${pct}|${s && s.error}|${bps}|${conns}|${this.live}|${row.seenLive}`;
    if (key === row.shown) return;
    row.shown = key;

    e.tr.dataset.status = status || "none";
    e.st.textContent = statusText(status);
    e.err.textContent = status === "failed" && s.error ? s.error : "";
    e.bar.setAttribute("aria-valuenow", pct.toFixed(1));
    e.bar.setAttribute("aria-valuetext", `${percent(pct)}, ${statusText(status)}`);
    e.fill.style.width = `${pct}%`;
    e.pct.textContent = percent(pct);
    e.amount.textContent = total > 0 ? `${bytes(done)} / ${bytes(total)}` : (done > 0 ? bytes(done) : "");

    // Speeds and times only from live data: a stale number is worse than none.
    e.spd.textContent = bps ? speed(bps) + (conns ? ` · ${t("res.connections", { n: conns })}` : "") : (this.live ? "" : "—");
    e.eta.textContent = bps && total > done ? duration((total - done) / bps) : (this.live ? "" : "—");

    const active = row.seenLive && (status === "downloading" || status === "paused");
    const focused = [e.get, e.pause, e.resume].find((b) => b === document.activeElement);
    e.get.hidden = status === "completed" || status === "extracting" || active;
    e.pause.hidden = status !== "downloading";
    e.resume.hidden = status !== "paused";
    // Pause becomes Resume under the keyboard: the focus moves along
    // instead of falling back to the top of the page.
    if (focused?.hidden) [e.pause, e.resume, e.get].find((b) => !b.hidden)?.focus();
  }

  // Counts and byte totals over every row, at most once a frame: progress
  // messages of many resources come in bursts.
  renderSummary() {
    if (this.summaryDue) return;
    this.summaryDue = true;
    requestAnimationFrame(() => {
      this.summaryDue = false;
      this.renderSummaryNow();
    });
  }

  renderSummaryNow() {
    let installed = 0, downloading = 0, failed = 0;
    const all = { done: 0, total: 0, bps: 0 };
    for (const r of this.rows.values()) {
      const { status, done, total } = this.amounts(r);
      if (status === "completed") installed++;
      else if (status === "downloading" || status === "extracting") downloading++;
      else if (status === "failed") failed++;
      all.done += Math.min(done, total);
      all.total += total;
      all.bps += this.speedOf(r, status);
    }
    const parts = [t("res.installed", { installed, total: this.rows.size })];
    if (downloading) parts.push(t("res.inProgress", { n: downloading }));
    if (failed) parts.push(t("res.failed", { n: failed }));
    this.summary.textContent = parts.join(" · ");
    if (this.completedHere && installed === this.rows.size) {
      this.completedHere = false;
      announce(t("say.allInstalled"));
    }
    this.onTotals?.(all);
  }
}
