#!/usr/bin/env bash
# The Windows build's network monitor under Wine, on links that really
# change: two network namespaces made here, joined by a veth pair; the POSIX
# resource server on one side (10.77.0.1), and on the other a wine server
# and prefix of their own with the Windows launcher (10.77.0.2). A slow
# download runs while the launcher's link goes down and up and its address
# changes; the launcher's API must show each change and the download pause
# and resume as on Linux. Skips when namespaces are not permitted.
# Usage: scripts/test-windows-netns.sh (after scripts/build-windows.sh and
# the resource server in build/; scripts/test-windows.sh runs it)
set -euo pipefail
cd "$(dirname "$0")/.."

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
exe=build-windows/velloran-launcher.exe
server=build/tests/support/velloran-resource-server
# The server's --address is recent: bring an older build up to date.
[[ -f build/build.ninja ]] && cmake --build build --target velloran-resource-server >/dev/null
for f in "$exe" "$server" "$wine"; do
  [[ -x "$f" ]] || { echo "missing $f (build it first)"; exit 1; }
done
command -v ip >/dev/null || { echo "SKIP: no 'ip' command (iproute2)"; exit 0; }

tag="vlwine-$$"
app_ns="$tag-app" net_ns="$tag-net"
if ! ip netns add "$app_ns" 2>/dev/null; then
  echo "SKIP: 'ip netns add' is not permitted here (needs root or CAP_SYS_ADMIN)"
  exit 0
fi
base="$(mktemp -d)"
server_pid="" launcher_pid=""
export WINEPREFIX="$base/prefix" WINEARCH=win64 WINEDEBUG=-all DISPLAY=
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset LAUNCHER_PORT BROWSER HTTP_PROXY HTTPS_PROXY http_proxy https_proxy ALL_PROXY all_proxy NO_PROXY no_proxy
cleanup() {
  [[ -n "$launcher_pid" ]] && kill -9 "$launcher_pid" 2>/dev/null
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null
  if [[ -d "$WINEPREFIX" ]]; then
    "$wineserver" -k 2>/dev/null
    timeout 10 "$wineserver" -w 2>/dev/null
  fi
  ip netns del "$app_ns" 2>/dev/null
  ip netns del "$net_ns" 2>/dev/null
  rm -rf "$base"
  return 0
}
trap cleanup EXIT

in_app() { ip netns exec "$app_ns" "$@"; }
in_net() { ip netns exec "$net_ns" "$@"; }

# until <seconds> <what> <command...>: polls the command until it succeeds.
until_ok() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  while ((SECONDS < end)); do
    "$@" && { echo "$what ($((SECONDS - t0))s)"; return 0; }
    sleep 0.1
  done
  echo "FAILED: $what, not within ${limit}s"
  echo "network: $(api /api/network/status)"
  echo "downloads: $(api /api/status)"
  cat "$app/launcher.out" "$app/launcher.err" 2>/dev/null | tr -d '\r' | tail -40
  return 1
}

t0=$SECONDS
ip netns add "$net_ns"
in_app ip link set lo up
in_net ip link set lo up
in_app ip link add ethvl0 type veth peer name peervl0 netns "$net_ns"
in_net ip addr add 10.77.0.1/24 dev peervl0
in_net ip link set peervl0 up
in_app ip addr add 10.77.0.2/24 dev ethvl0
in_app ip link set ethvl0 up
# Deleting the first address keeps the second (same subnet) in its place.
in_app sh -c 'echo 1 >/proc/sys/net/ipv4/conf/ethvl0/promote_secondaries'

# The root in a folder named as users' folders can be.
res="$base/res" app="$base/Jörg 音乐 & (x)/app"
mkdir -p "$res" "$app/config"
echo ok >"$res/probe.txt"
# Large enough to outlast the test at the launcher's speed limit.
head -c $((48 << 20)) /dev/urandom >"$res/model.bin"
ip netns exec "$net_ns" "$server" --root "$res" --port 0 --address 10.77.0.1 >"$base/server.out" 2>&1 &
server_pid=$!
until_ok 10 "resource server up" grep -q "Serving" "$base/server.out"
origin="$(grep -o 'http://10.77.0.1:[0-9]*' "$base/server.out")"

cp "$exe" "$app/"
# The namespace's ports are all free.
port=47990
cat >"$app/config/settings.json" <<EOF
{"port": $port, "probe_url": "$origin/probe.txt", "speed_limit": 262144}
EOF
cat >"$app/manifest.json" <<EOF
{"version":"1","resources":{"model":{"size":$(stat -c %s "$res/model.bin"),
 "sha256":"$(sha256sum "$res/model.bin" | cut -d' ' -f1)",
 "urls":[{"url":"$origin/model.bin","source":"local"}],"target_path":"models/model.bin"}}}
EOF

# Every Wine process of this prefix, the device drivers that answer for the
# network included, starts inside the namespace.
mkdir -p "$WINEPREFIX"
in_app "$wineserver" -p
in_app "$wine" wineboot --init >/dev/null 2>&1
in_app "$wine" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d true /f >/dev/null 2>&1
echo "Wine prefix ready in the namespace ($((SECONDS - t0))s)"

# api <path> [curl options]
api() {
  local path=$1
  shift
  in_app curl -s --max-time 5 "$@" "http://127.0.0.1:$port$path"
}
# The answers are compact JSON with their keys in a fixed order.
# net_is <connected> <ip> <type>
net_is() {
  local a
  a="$(api /api/network/status)" &&
    [[ "$a" == *"\"connected\":$1,\"ip\":\"$2\","* && "$a" == *"\"type\":\"$3\""* ]]
}
model_is() { [[ "$(api /api/status)" == *"\"model\":{\"status\":\"$1\""* ]]; }
bytes_now() { api /api/status | grep -o '"downloaded_bytes":[0-9]*' | cut -d: -f2; }
grows() {
  local now
  now="$(bytes_now)"
  [[ -n "$now" ]] && ((now > $1))
}
said() { said_times 1 "$1"; }
# said_times <n> <text>: the console has the line at least n times.
said_times() {
  local n
  n=$(cat "$app/launcher.out" "$app/launcher.err" | tr -d '\r' | grep -cF "$2" || true)
  ((n >= $1))
}

ip netns exec "$app_ns" "$wine" "$app/velloran-launcher.exe" >"$app/launcher.out" 2>"$app/launcher.err" &
launcher_pid=$!
until_ok 60 "launcher answers" api /api/status -o /dev/null
until_ok 30 "connected on ethernet at 10.77.0.2" net_is true 10.77.0.2 ethernet
api /api/download/start -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d '{"resource_ids":["model"]}'
until_ok 30 "downloading" model_is downloading

# lost <what> <n-th time> <net_is arguments while lost>
lost() {
  local what=$1 n=$2
  shift 2
  until_ok 30 "$what: disconnected" net_is "$@"
  # The record says "paused" only once the transfer's read returns, which
  # a link without traffic holds up to the stall limit (30 s).
  until_ok 10 "$what: download paused" said_times "$n" "[Download] model paused"
  until_ok 10 "$what: said so" said_times "$n" "[Network] Disconnected, downloads paused"
}
# back <what> <n-th time>; the first connection said it once already.
back() {
  until_ok 30 "$1: connected on ethernet" net_is true 10.77.0.2 ethernet
  until_ok 10 "$1: download resumed" said_times "$2" "[Download] model resumed"
  until_ok 30 "$1: downloading" model_is downloading
  until_ok 10 "$1: said so" said_times "$(($2 + 1))" "[Network] Reconnected, resuming downloads"
  local before
  before=$(bytes_now)
  until_ok 30 "$1: bytes arrive again" grows "$before"
}

# The far end goes away (a cable pulled, an access point gone): Wine still
# reports the link up without its carrier, so the probe's time limit tells.
in_net ip link set peervl0 down
lost "carrier lost" 1 false 10.77.0.2 ethernet
in_net ip link set peervl0 up
back "carrier back" 1

# The link itself goes down.
in_app ip link set ethvl0 down
lost "link down" 2 false 10.77.0.2 unknown
in_app ip link set ethvl0 up
back "link up" 2

in_app ip addr add 10.77.0.3/24 dev ethvl0
in_app ip addr del 10.77.0.2/24 dev ethvl0
until_ok 30 "address change: 10.77.0.3" net_is true 10.77.0.3 ethernet
until_ok 30 "address change: paused" said "[Network] IP changed, pausing downloads temporarily..."
until_ok 10 "address change: download paused" said_times 3 "[Download] model paused"
until_ok 30 "address change: resumed after the delay" said "[Network] Auto-resuming downloads..."
until_ok 30 "address change: downloading" model_is downloading
# The transfer's connection left with the old address: it ends at the
# stall limit (30 s) and the retry comes from the new one.
before=$(bytes_now)
until_ok 90 "bytes arrive from the new address" grows "$before"

kill -INT "$launcher_pid"
until_ok 30 "launcher stopped" eval '! kill -0 "$launcher_pid" 2>/dev/null'
launcher_pid=""
echo "Network monitor under Wine: link loss, return and address change reached the downloads"
