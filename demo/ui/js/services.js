// The application's services: launch, stop, and which of them run.

import { getOptional, post } from "./api.js";
import { onLanguageChange, t } from "./i18n.js";

const $ = (id) => document.getElementById(id);

const SERVICES = [
  { key: "ui-frontend", link: "url", url: "http://localhost:3000" },
  { key: "ui-backend", link: "backend", url: "http://localhost:3001" },
  { key: "acestep-api", link: "api", url: "http://localhost:8001" },
];

export class ServicesPanel {
  constructor(onError) {
    this.onError = onError;
    this.available = false;
    this.launching = false;
    this.status = {};
    this.note = "";  // the last action's outcome, a message key
    this.urls = Object.fromEntries(SERVICES.map((s) => [s.key, s.url]));
    this.build();
    $("svc-launch").onclick = () => this.launch();
    $("svc-stop").onclick = () => this.stop();
    onLanguageChange(() => this.render());
  }

  build() {
    const list = $("svc-list");
    this.items = {};
    for (const s of SERVICES) {
      const li = document.createElement("li");
      li.dataset.service = s.key;
      const name = document.createElement("a");
      name.className = "name";
      name.target = "_blank";
      name.rel = "noopener";
      const state = document.createElement("span");
      state.className = "svc-state";
      li.append(name, " ", state);
      list.append(li);
      this.items[s.key] = { name, state, li };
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
    $("services").hidden = !st;
    if (!st) return;
    this.status = st;
    this.render();
  }

  render() {
    for (const s of SERVICES) {
      const it = this.items[s.key];
      const running = this.status[s.key];
      it.name.textContent = t(`svc.name.${s.key}`);
      it.state.textContent = t(running === true ? "svc.running" : running === false ? "svc.stopped" : "svc.notStarted");
      it.li.dataset.running = String(running === true);
      it.name.href = this.urls[s.key];
    }
    $("svc-launch").disabled = this.launching;
    $("svc-stop").disabled = this.launching;
    $("svc-state").textContent = this.launching ? t("svc.launching") : this.note ? t(this.note) : "";
  }

  async launch() {
    this.launching = true;
    this.render();
    try {
      const r = await post("/api/app/launch");
      for (const s of SERVICES) if (r[s.link]) this.urls[s.key] = r[s.link];
      this.note = r.status === "launched" ? "svc.launched" : "";
    } catch (e) {
      this.note = "";
      this.onError(e);
    } finally {
      this.launching = false;
      await this.refresh();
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
