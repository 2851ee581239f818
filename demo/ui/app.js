// Small console for the launcher: lists the manifest's resources, shows
// their states and follows progress over the event channel.
const rows = document.getElementById("rows");
const events = document.getElementById("events");
const state = {};

function mib(n) { return (n / 1048576).toFixed(1) + " MiB"; }

function render(id) {
  const s = state[id] || { status: "not started", progress_percent: 0, speed_bps: 0 };
  let tr = document.getElementById("r-" + id);
  if (!tr) {
    tr = document.createElement("tr");
    tr.id = "r-" + id;
    tr.innerHTML = "<td></td><td></td><td><progress max='100'></progress> <span></span></td><td></td>" +
      "<td><button>Get</button></td>";
    tr.querySelector("button").onclick = () => post("/api/download/on-demand", { resource_id: id, sync: false });
    rows.appendChild(tr);
  }
  const td = tr.children;
  td[0].textContent = id;
  td[1].textContent = s.status + (s.error ? ": " + s.error : "");
  td[1].className = s.status;
  td[2].querySelector("progress").value = s.progress_percent || 0;
  td[2].querySelector("span").textContent = (s.progress_percent || 0).toFixed(1) + "%";
  td[3].textContent = s.status === "downloading" ? mib(s.speed_bps || 0) + "/s" : "";
}

function log(line) {
  events.textContent = line + "\n" + events.textContent.slice(0, 4000);
}

async function post(path, body) {
  const res = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
    body: body ? JSON.stringify(body) : undefined });
  log(path + " -> " + res.status + " " + (await res.text()).trim());
  refresh();
}

async function refresh() {
  const st = await (await fetch("/api/status")).json();
  Object.assign(state, st.resources);
  Object.keys(state).forEach(render);
}

async function init() {
  const m = await (await fetch("/api/manifest")).json();
  Object.keys(m.resources || {}).forEach(render);
  await refresh();
  const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
  ws.onmessage = (e) => {
    const msg = JSON.parse(e.data);
    if (msg.type === "progress") {
      state[msg.resource_id] = Object.assign(state[msg.resource_id] || {}, msg);
      render(msg.resource_id);
    } else if (msg.type === "status_change") {
      log(msg.resource_id + ": " + msg.status);
      refresh();
    } else if (msg.type === "network_status") {
      document.getElementById("net").textContent = "Network: " + msg.status;
    }
  };
  ws.onclose = () => log("event channel closed");
}

document.getElementById("start").onclick = () => post("/api/download/start");
document.getElementById("pause").onclick = () => post("/api/download/pause", {});
document.getElementById("resume").onclick = () => post("/api/download/resume", {});
init();
