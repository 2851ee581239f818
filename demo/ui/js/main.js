// The launcher's page: resources, live progress, network, services, update.

import { get, post } from "./api.js";
import { LANGUAGES, language, onLanguageChange, setLanguage, t, translatePage } from "./i18n.js";
import { LiveChannel } from "./live.js";
import { showError, showInfo } from "./messages.js";
import { ResourceTable } from "./resources.js";
import { NetworkPanel } from "./network.js";
import { InstallOverview } from "./overview.js";
import { ServicesPanel } from "./services.js";
import { UpdateBanner } from "./update.js";

const $ = (id) => document.getElementById(id);

const table = new ResourceTable($("rows"), $("res-summary"), {
  get: (id) => act("/api/download/on-demand", { resource_id: id, sync: false }),
  pause: (id) => act("/api/download/pause", { resource_id: id }),
  resume: (id) => act("/api/download/resume", { resource_id: id }),
});
const overview = new InstallOverview(showError);
table.onTotals = (totals) => overview.setTotals(totals);
const network = new NetworkPanel(showError);
const services = new ServicesPanel(showError);
const update = new UpdateBanner(showError);
let live = false;

async function act(path, body) {
  try {
    await post(path, body);
  } catch (e) {
    showError(e);
  }
  await refreshStates();
}

// One read of the states at a time: status changes come in bursts, and
// those during a read are covered by one more read after it.
let statesRead = null;
let statesAgain = false;
async function refreshStates() {
  if (statesRead) {
    statesAgain = true;
    return statesRead;
  }
  statesRead = (async () => {
    do {
      statesAgain = false;
      try {
        const st = await get("/api/status");
        table.applyStates(st.resources || {});
      } catch (e) {
        showError(e);
      }
    } while (statesAgain);
  })();
  try {
    await statesRead;
  } finally {
    statesRead = null;
  }
}

// Everything the page shows, read anew: used at start and after every
// reconnect, since a restarted launcher may differ in all of it.
async function loadAll() {
  try {
    table.setManifest(await get("/api/manifest"));
  } catch (e) {
    showError(e);
  }
  await Promise.all([refreshStates(), overview.refreshDisk(), network.refresh(), services.refresh(), update.check()]);
}

function setConnection(state) {
  const el = $("conn");
  el.dataset.state = state;
  el.textContent = t(`conn.${state}`);
}

const channel = new LiveChannel({
  onOpen() {
    live = true;
    setConnection("live");
    table.setLive(true);
    update.reconnected().then((said) => said && showInfo(said));
    loadAll();
  },
  onMessage(msg) {
    if (msg.type === "progress") table.applyProgress(msg);
    else if (msg.type === "status_change") {
      table.applyStatus(msg.resource_id, msg.status);
      refreshStates();
    } else if (msg.type === "network_status") network.onMessage(msg.status);
    else if (msg.type === "app_status") services.onState(msg);
    else if (msg.type === "app_log") services.onLog(msg);
    else if (msg.type === "app_log_dropped") services.onDropped(msg);
  },
  onDown(wasOpen) {
    live = false;
    table.setLive(false);
    if (wasOpen) setConnection("reconnecting");
  },
});

$("install-all").onclick = async () => {
  await overview.refreshDisk();
  await act("/api/download/start");
};
$("pause-all").onclick = () => act("/api/download/pause", {});
$("resume-all").onclick = () => {
  network.resumedByUser();
  act("/api/download/resume", {});
};

// Panels that change without an event are read again now and then.
setInterval(() => {
  if (!live) return;
  overview.refreshDisk();
  if (network.available) network.refresh();
  if (services.available && !services.launching) services.refresh();
}, 3000);

// The language switch, in each language's own name.
const langSelect = $("lang");
for (const [code, name] of Object.entries(LANGUAGES)) langSelect.append(new Option(name, code, false, code === language()));
langSelect.onchange = () => setLanguage(langSelect.value);
onLanguageChange(() => setConnection($("conn").dataset.state));
translatePage();
setConnection("connecting");

channel.start();
loadAll();
