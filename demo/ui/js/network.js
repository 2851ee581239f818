// The network panel: what the launcher's monitor sees, why downloads were
// paused, and how hard smart throttling holds them back.

import { getOptional } from "./api.js";
import { speed } from "./format.js";

const LEVELS = ["none", "light", "medium", "heavy"];
const $ = (id) => document.getElementById(id);

export class NetworkPanel {
  constructor(onError) {
    this.onError = onError;
    this.available = false;
    this.last = null;
    this.pausedBy = null;  // "disconnected" | "cellular" | "address" | null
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
    $("net-connected").textContent = st.connected ? "Connected" : "Offline";
    $("net-connected").dataset.connected = String(!!st.connected);
    $("net-type").textContent = st.type === "wifi" ? "Wi-Fi" : st.type || "unknown";
    $("net-ip").textContent = st.ip || "none";
    this.renderThrottle(thr);
  }

  renderThrottle(thr) {
    const el = $("net-throttle");
    if (!thr || !thr.smart_throttle) {
      el.hidden = true;
      return;
    }
    const level = typeof thr.level === "number" ? LEVELS[thr.level] || String(thr.level) : thr.level;
    const limit = thr.speed_limit > 0 ? `downloads limited to ${speed(thr.speed_limit)}` : "no limit";
    const other = Number.isFinite(thr.rate) ? `, other traffic ${speed(thr.rate)}` : "";
    el.textContent = `Smart throttling: ${level}, ${limit}${other}`;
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
    const el = $("net-paused");
    el.hidden = !reason;
    el.textContent = reason === "disconnected"
      ? "Downloads paused: the network connection was lost. They resume when it returns."
      : reason === "cellular"
        ? "Downloads paused: the connection switched to a cellular network. Use Resume all to go on."
        : reason === "address"
          ? "Downloads paused for a moment: the network address changed."
          : "";
    // The notice matters even when the panel itself is absent.
    if (reason && !this.available) $("network").hidden = false;
  }
}
