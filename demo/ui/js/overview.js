// The whole install at a glance: bytes fetched of the total, the overall
// speed and time left, and whether the application root's disk has room
// for what is still to fetch.

import { getOptional } from "./api.js";
import { bytes, duration, percent, speed } from "./format.js";
import { onLanguageChange, t } from "./i18n.js";

const $ = (id) => document.getElementById(id);

export class InstallOverview {
  constructor(onError) {
    this.onError = onError;
    this.totals = null;  // { done, total, bps } over every resource
    this.disk = null;    // the answer of /api/disk
    onLanguageChange(() => this.render());
  }

  setTotals(totals) {
    this.totals = totals;
    this.render();
  }

  async refreshDisk() {
    try {
      this.disk = await getOptional("/api/disk");
    } catch (e) {
      this.onError(e);
    }
    this.render();
  }

  render() {
    const a = this.totals;
    const box = $("overall");
    box.hidden = !a || a.total <= 0;
    if (box.hidden) return;
    const left = Math.max(0, a.total - a.done);
    const pct = (100 * a.done) / a.total;
    const bar = box.querySelector(".bar");
    bar.setAttribute("aria-valuenow", pct.toFixed(1));
    bar.setAttribute("aria-valuetext", percent(pct));
    box.querySelector(".fill").style.width = `${pct}%`;
    const parts = [t("all.fetched", { done: bytes(a.done), total: bytes(a.total) })];
    if (a.bps > 0) parts.push(speed(a.bps));
    if (a.bps > 0 && left > 0) parts.push(t("all.left", { time: duration(left / a.bps) }));
    $("overall-text").textContent = parts.join(" · ");

    const d = this.disk;
    $("disk").hidden = !d;
    $("disk-warning").hidden = !d || left <= d.free_bytes;
    if (!d) return;
    $("disk").textContent = t("disk.free", { free: bytes(d.free_bytes), need: bytes(left) });
    $("disk-warning").textContent = t("disk.short", { need: bytes(left), free: bytes(d.free_bytes) });
  }
}
