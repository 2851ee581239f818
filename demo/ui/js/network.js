// The network panel: what the launcher's monitor sees, why downloads were
// paused, and how hard smart throttling holds them back.

import { getOptional } from "./api.js";
import { speed } from "./format.js";
import { onLanguageChange, t } from "./i18n.js";

const LEVELS = ["none", "light", "medium", "heavy"];
const $ = (id) => document.getElementById(id);

// The launcher names where its proxy comes from in English; known forms
// are shown in the page's language, others as they are.
const SCRIPT_PREFIX = "automatic configuration from ";
function proxyText(p) {
  if (typeof p !== "string" || p === "") return t("net.unknown");
  if (p === "none") return t("net.none");
  if (p === "system settings") return t("net.proxy.system");
  if (p === "environment variables") return t("net.proxy.env");
  if (p.startsWith(SCRIPT_PREFIX)) return t("net.proxy.script", { url: p.slice(SCRIPT_PREFIX.length) });
  return p;
}

export class NetworkPanel {
  constructor(onError) {
    this.onError = onError;
    this.available = false;
    this.last = null;
    this.pausedBy = null;  // "disconnected" | "cellular" | "address" | null
    this.throttle = null;
    onLanguageChange(() => this.render());
  }

  async refresh() {
    let st, thr;
    try {
      st = await getOptional("/api/network/status");
      thr = st ? await getOptional("/api/network/throttle") : null;
    } catch (e) {
      this.onError(e);
      return;
    }
    this.available = !!st;
    $("network").hidden = !st;
    if (!st) return;
    const prev = this.last;
    this.last = st;
    // A switch to a cellular link pauses downloads without any event.
    if (prev && st.type === "cellular" && (prev.type === "wifi" || prev.type === "ethernet")) {
      this.setPaused("cellular");
    } else if (this.pausedBy === "cellular" && st.type !== "cellular") {
      this.setPaused(null);
    } else if (prev && prev.ip && st.ip && prev.ip !== st.ip && this.pausedBy !== "disconnected") {
      // The launcher pauses for a few seconds on a new address, silently.
      this.setPaused("address");
      clearTimeout(this.addressTimer);
      this.addressTimer = setTimeout(() => {
        if (this.pausedBy === "address") this.setPaused(null);
      }, 8000);
    }
    this.throttle = thr;
    this.render();
  }

  render() {
    const st = this.last;
    if (st) {
      $("net-connected").textContent = t(st.connected ? "net.connected" : "net.offline");
      $("net-connected").dataset.connected = String(!!st.connected);
      const type = `net.type.${st.type}`;
      $("net-type").textContent = st.type ? (t(type) === type ? st.type : t(type)) : t("net.unknown");
      $("net-ip").textContent = st.ip || t("net.none");
      $("net-proxy").textContent = proxyText(st.proxy);
    }
    this.renderThrottle(this.throttle);
    this.renderPaused();
  }

  renderThrottle(thr) {
    const el = $("net-throttle");
    if (!thr || !thr.smart_throttle) {
      el.hidden = true;
      return;
    }
    // A name ("light") or its number (1).
    const idx = typeof thr.level === "number" ? thr.level : LEVELS.indexOf(thr.level);
    const level = idx >= 0 && idx < LEVELS.length ? t(`net.level.${LEVELS[idx]}`) : String(thr.level);
    const limit = thr.speed_limit > 0 ? t("net.limited", { speed: speed(thr.speed_limit) }) : t("net.noLimit");
    const other = Number.isFinite(thr.rate) ? t("net.other", { speed: speed(thr.rate) }) : "";
    el.textContent = t("net.throttle", { level, limit, other });
    el.hidden = false;
  }

  // A "network_status" message from the live channel.
  onMessage(status) {
    if (status === "disconnected") this.setPaused("disconnected");
    else if (status === "reconnected" && this.pausedBy === "disconnected") this.setPaused(null);
    this.refresh();
  }

  // The user resumed downloads by hand.
  resumedByUser() {
    if (this.pausedBy === "cellular") this.setPaused(null);
  }

  setPaused(reason) {
    this.pausedBy = reason;
    this.renderPaused();
  }

  renderPaused() {
    const reason = this.pausedBy;
    const el = $("net-paused");
    el.hidden = !reason;
    el.textContent = reason ? t(`net.paused.${reason}`) : "";
    // The notice matters even when the panel itself is absent.
    if (reason && !this.available) $("network").hidden = false;
  }
}
