// The update banner: shown when the feed offers another launcher build.

import { getOptional, post } from "./api.js";

const $ = (id) => document.getElementById(id);
const ZERO_TIME = "0001-01-01T00:00:00Z";

export class UpdateBanner {
  constructor(onError) {
    this.onError = onError;
    this.applying = false;
    $("update-apply").onclick = () => this.apply();
  }

  async check() {
    let r;
    try {
      r = await getOptional("/api/update/check");
    } catch (e) {
      this.onError(e);
      return;
    }
    if (!r || !r.update_available) {
      $("update").hidden = true;
      return;
    }
    let text = `Version ${r.version} is available`;
    if (r.updated_at && r.updated_at !== ZERO_TIME) {
      const d = new Date(r.updated_at);
      if (!Number.isNaN(d.getTime())) text += ` (published ${d.toLocaleDateString()})`;
    }
    text += r.force_update ? ". This update is required." : ".";
    $("update-version").textContent = text;
    $("update-notes").textContent = r.release_notes || "";
    $("update-notes").hidden = !r.release_notes;
    $("update-state").textContent = "";
    $("update-apply").disabled = false;
    $("update").hidden = false;
  }

  async apply() {
    this.applying = true;
    $("update-apply").disabled = true;
    $("update-state").textContent = "Downloading the update…";
    try {
      await post("/api/update/apply");
      $("update-state").textContent = "Applying, restarting…";
    } catch (e) {
      this.applying = false;
      $("update-state").textContent = "";
      $("update-apply").disabled = false;
      this.onError(e);
    }
  }

  // The live channel came back; after an apply, that is the new launcher.
  reconnected() {
    if (!this.applying) return false;
    this.applying = false;
    return true;
  }
}
