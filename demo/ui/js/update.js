// The update banner: shown when the feed offers another launcher build. A
// check that fails (normal on a machine without internet) is one quiet
// line with its reason on demand; a failed Apply, which the user asked
// for, goes to the message area.

import { ApiError, getOptional, post } from "./api.js";
import { date } from "./format.js";
import { onLanguageChange, t } from "./i18n.js";

const $ = (id) => document.getElementById(id);
const ZERO_TIME = "0001-01-01T00:00:00Z";

export class UpdateBanner {
  constructor(onError) {
    this.onError = onError;
    this.applying = false;
    this.applied = "";  // the version an apply was asked for
    this.offer = null;  // the last check's answer when it offers an update
    this.step = "";     // message key of the apply step shown
    onLanguageChange(() => this.render());
    $("update-apply").onclick = () => this.apply();
    $("update-retry").onclick = () => this.check();
  }

  async check() {
    let r;
    const retry = $("update-retry");
    const focused = document.activeElement === retry;
    retry.disabled = true;
    try {
      r = await getOptional("/api/update/check");
    } catch (e) {
      this.checkFailed(e);
      return;
    } finally {
      retry.disabled = false;
      // Disabled while checking, Retry lost the keyboard's focus.
      if (focused && document.activeElement === document.body && !$("update-failed").hidden) retry.focus();
    }
    $("update-failed").hidden = true;
    this.offer = r && r.update_available ? r : null;
    if (this.offer) {
      this.step = "";
      $("update-apply").disabled = false;
    }
    this.render();
    // Retry went away with the line: the offer it found takes the focus.
    if (focused && this.offer && document.activeElement === document.body) $("update-apply").focus();
  }

  render() {
    const r = this.offer;
    $("update").hidden = !r;
    if (!r) return;
    let text = t("upd.version", { version: r.version });
    if (r.updated_at && r.updated_at !== ZERO_TIME) {
      const d = new Date(r.updated_at);
      if (!Number.isNaN(d.getTime())) text += t("upd.published", { date: date(d) });
    }
    text += t(r.force_update ? "upd.required" : "upd.end");
    $("update-version").textContent = text;
    $("update-notes").textContent = r.release_notes || "";
    $("update-notes").hidden = !r.release_notes;
    $("update-state").textContent = this.step ? t(this.step) : "";
  }

  setStep(step) {
    this.step = step;
    $("update-state").textContent = step ? t(step) : "";
  }

  checkFailed(e) {
    // The launcher's own text, without the request line in front of it.
    $("update-reason").textContent = e instanceof ApiError && e.status ? e.reason : e.message;
    $("update-failed").hidden = false;
  }

  async apply() {
    const focused = document.activeElement === $("update-apply");
    this.applying = true;
    this.applied = this.offer ? this.offer.version : "";
    $("update-apply").disabled = true;
    this.setStep("upd.downloading");
    try {
      await post("/api/update/apply");
      this.setStep("upd.applying");
    } catch (e) {
      this.applying = false;
      this.setStep("");
      $("update-apply").disabled = false;
      if (focused && document.activeElement === document.body) $("update-apply").focus();
      this.onError(e);
    }
  }

  // The live channel came back; after an apply, that is the launcher the
  // update script started: the new one, or the old one put back (then its
  // check says which version was rolled back and why). Resolves to what
  // to tell the user, or "" when no apply was under way.
  async reconnected() {
    if (!this.applying) return "";
    this.applying = false;
    const wanted = this.applied;
    let who = null;
    let check = null;
    try {
      [who, check] = await Promise.all([getOptional("/api/launcher"), getOptional("/api/update/check")]);
    } catch {
      // Said as far as it is known.
    }
    const note = check && check.rolled_back;
    if (note && note.version === wanted) return t("msg.rolledBack", { version: wanted, reason: note.reason });
    if (who && who.version === wanted) return t("msg.restarted");
    if (who && who.version) return t("msg.notUpdated", { version: who.version });
    return t("msg.restartedUnknown");
  }
}
