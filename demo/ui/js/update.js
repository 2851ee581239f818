// The update banner: shown when the feed offers another launcher build. A
// check that fails (normal on a machine without internet) is one quiet
// line with its reason on demand; a failed Apply, which the user asked
// for, goes to the message area.

import { ApiError, getOptional, post } from "./api.js";

const $ = (id) => document.getElementById(id);
const ZERO_TIME = "0001-01-01T00:00:00Z";

export class UpdateBanner {
  constructor(onError) {
    this.onError = onError;
    this.applying = false;
    $("update-apply").onclick = () => this.apply();
    $("update-retry").onclick = () => this.check();
  }

  async check() {
    let r;
    $("update-retry").disabled = true;
    try {
      r = await getOptional("/api/update/check");
    } catch (e) {
      this.checkFailed(e);
      return;
    } finally {
      $("update-retry").disabled = false;
    }
    $("update-failed").hidden = true;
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

  checkFailed(e) {
    // The launcher's own text, without the request line in front of it.
    $("update-reason").textContent = e instanceof ApiError && e.status ? e.reason : e.message;
    $("update-failed").hidden = false;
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
