// The application's services: launch, stop, and which of them run.

import { getOptional, post } from "./api.js";

const $ = (id) => document.getElementById(id);

const SERVICES = [
  { key: "ui-frontend", name: "Application (UI frontend)", link: "url", url: "http://localhost:3000" },
  { key: "ui-backend", name: "UI backend", link: "backend", url: "http://localhost:3001" },
  { key: "acestep-api", name: "ACE-Step API", link: "api", url: "http://localhost:8001" },
];

export class ServicesPanel {
  constructor(onError) {
    this.onError = onError;
    this.available = false;
    this.launching = false;
    this.status = {};
    this.urls = Object.fromEntries(SERVICES.map((s) => [s.key, s.url]));
    this.build();
    $("svc-launch").onclick = () => this.launch();
    $("svc-stop").onclick = () => this.stop();
  }

  build() {
    const list = $("svc-list");
    this.items = {};
    for (const s of SERVICES) {
      const li = document.createElement("li");
      li.dataset.service = s.key;
      const name = document.createElement("a");
      name.className = "name";
      name.textContent = s.name;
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
      it.state.textContent = running === true ? "running" : running === false ? "stopped" : "not started";
      it.li.dataset.running = String(running === true);
      it.name.href = this.urls[s.key];
    }
    $("svc-launch").disabled = this.launching;
    $("svc-stop").disabled = this.launching;
    if (this.launching) $("svc-state").textContent = "Launching…";
  }

  async launch() {
    this.launching = true;
    this.render();
    try {
      const r = await post("/api/app/launch");
      for (const s of SERVICES) if (r[s.link]) this.urls[s.key] = r[s.link];
      $("svc-state").textContent = r.status === "launched" ? "Launched" : r.status || "";
    } catch (e) {
      $("svc-state").textContent = "";
      this.onError(e);
    } finally {
      this.launching = false;
      await this.refresh();
    }
  }

  async stop() {
    try {
      await post("/api/app/stop");
      $("svc-state").textContent = "Stopped";
    } catch (e) {
      this.onError(e);
    }
    await this.refresh();
  }
}
