#!/usr/bin/env bash
# Runs the Windows build under Wine: every cross-built test suite, then the
# launcher itself ("version", and run mode installing a file, a ZIP and a
# post-install batch file from the POSIX resource server on 127.0.0.1, then
# launching, reading the log of and stopping stand-in services from a
# Node-like folder). Builds what is missing first (scripts/build-windows.sh,
# and the resource server in build/).
# Usage: scripts/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

SUDO=""
[[ "$(id -u)" -ne 0 ]] && SUDO=sudo
if ! dpkg-query -W -f='${Status}' wine64 2>/dev/null | grep -q "install ok installed"; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends wine64
fi
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

[[ -x build-windows/velloran-launcher.exe ]] || scripts/build-windows.sh
if [[ ! -x build/tests/support/velloran-resource-server ]]; then
  [[ -f build/build.ninja ]] || cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j2 --target velloran-resource-server
fi

# Everything runs from a folder whose name holds letters no ANSI code page
# has together, blanks and cmd's own characters, as users' folders do.
base="$(mktemp -d)"
work="$base/Jörg 音乐 & (x)"
mkdir -p "$work"
server_pid=""
launcher_pid=""
cleanup() {
  [[ -n "$launcher_pid" ]] && kill -9 "$launcher_pid" 2>/dev/null || true
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  WINEPREFIX="$base/prefix" "$wineserver" -k 2>/dev/null || true
  rm -rf "$base"
}
trap cleanup EXIT

# A prefix of our own; no display, no desktop integration, and the
# "default browser" is a program that does nothing.
export WINEPREFIX="$base/prefix" WINEARCH=win64 WINEDEBUG=-all DISPLAY=
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset LAUNCHER_PORT BROWSER HTTP_PROXY HTTPS_PROXY http_proxy https_proxy ALL_PROXY all_proxy NO_PROXY no_proxy
t0=$SECONDS
"$wine" wineboot --init >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d true /f >/dev/null 2>&1
echo "Wine prefix ready ($((SECONDS - t0))s)"

failed=()
shopt -s nullglob
for suite in build-windows/*_tests.exe; do
  name="$(basename "$suite" .exe)"
  echo "==== $name"
  # Each suite runs in its own temporary directory (the tests' TEMP).
  if ! (cd "$work" && "$wine" "$root/$suite" --gtest_brief=1 2>&1 | tr -d '\r'); then
    failed+=("$name")
  fi
done

echo "==== launcher under Wine"
e2e() {
  local app="$work/app" res="$work/res"
  mkdir -p "$app" "$res"
  cp build-windows/velloran-launcher.exe "$app/"
  local version
  version="$("$wine" "$app/velloran-launcher.exe" version 2>&1 | tr -d '\r')"
  echo "$version"
  grep -q "^Velloran Launcher v" <<<"$version" || { echo "unexpected version output"; return 1; }

  head -c 3000000 /dev/urandom >"$res/model.bin"
  local size sha port
  size=$(stat -c %s "$res/model.bin")
  sha=$(sha256sum "$res/model.bin" | cut -d' ' -f1)
  # A ZIP to unpack, and a post-install batch file in the root (whose path
  # holds blanks and cmd's own characters).
  python3 - "$res/voices.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("voices/alto.txt", "alto voice\n")
    z.writestr("voices/bass.txt", "bass voice\n")
PY
  local zsize zsha
  zsize=$(stat -c %s "$res/voices.zip")
  zsha=$(sha256sum "$res/voices.zip" | cut -d' ' -f1)
  printf '@echo off\r\ncd > "%%~dp0post-install.txt"\r\n' >"$app/setup.cmd"

  # The services as a Node install has them: an extensionless npx script
  # beside npx.cmd, plus the embedded interpreter; stand-ins that print a
  # line to each of their streams and run until stopped.
  local node="$app/node"
  mkdir -p "$node" "$app/engine/python_embeded" "$app/app/backend" "$app/app/frontend" "$work/records"
  printf '#!/bin/sh\nexec node npx-cli.js "$@"\n' >"$node/npx"
  printf '@"%%~dp0fake-service.exe" --as npx %%*\r\n' >"$node/npx.cmd"
  cp build-windows/vl-fake-service.exe "$node/fake-service.exe"
  cp build-windows/vl-fake-service.exe "$app/engine/python_embeded/python.exe"
  build/tests/support/velloran-resource-server --root "$res" --port 0 >"$work/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do grep -q "Serving" "$work/server.out" && break; sleep 0.1; done
  local origin
  origin="$(grep -o 'http://127.0.0.1:[0-9]*' "$work/server.out")" ||
    { echo "resource server did not start"; cat "$work/server.out"; return 1; }
  cat >"$app/manifest.json" <<EOF
{"version":"1","resources":{"model":{"size":$size,"sha256":"$sha",
 "urls":[{"url":"$origin/model.bin","source":"local"}],"target_path":"models/model.bin"},
 "voices":{"size":$zsize,"sha256":"$zsha","urls":[{"url":"$origin/voices.zip","source":"local"}],
 "target_path":"voices","extract":true,"extract_format":"zip"},
 "setup":{"target_path":"tools","post_install":"setup.cmd"}}}
EOF
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # Windows paths of the Node folder (first on the launcher's PATH) and of
  # the stand-ins' record folder.
  local winnode="Z:${node//\//\\}"
  VL_FAKE_DIR="Z:${work//\//\\}\\records" WINEPATH="$winnode" LAUNCHER_PORT=$port \
    "$wine" "$app/velloran-launcher.exe" >"$work/launcher.out" 2>"$work/launcher.err" &
  launcher_pid=$!
  local up=0
  for _ in $(seq 600); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/status" && { up=1; break; }
    sleep 0.1
  done
  ((up)) || { echo "launcher did not answer"; cat "$work/launcher.out" "$work/launcher.err"; return 1; }
  local answer id
  for id in model voices setup; do
    answer="$(curl -s --max-time 120 -X POST -H 'Content-Type: application/json' \
      -d "{\"resource_id\":\"$id\",\"sync\":true}" "http://127.0.0.1:$port/api/download/on-demand")"
    echo "on-demand $id: $answer"
    grep -q '"status":"completed"' <<<"$answer" || { cat "$work/launcher.out" "$work/launcher.err"; return 1; }
  done
  cmp "$res/model.bin" "$app/models/model.bin" || { echo "installed file differs"; return 1; }
  grep -q "alto voice" "$app/voices/alto.txt" && grep -q "bass voice" "$app/voices/bass.txt" ||
    { echo "archive not unpacked"; ls -R "$app/voices"; return 1; }
  # Written beside the batch file through %~dp0; cmd writes the working
  # directory in its own code page, so only its ASCII end is compared.
  [[ -f "$app/post-install.txt" && "$(tr -d '\r\n' <"$app/post-install.txt")" == *"& (x)\app" ]] ||
    { echo "post-install did not run in the root"; cat "$app/post-install.txt" 2>/dev/null; return 1; }

  # The services: launched, running, their output in the log view, stopped,
  # and no process of theirs left.
  answer="$(curl -s --max-time 60 -X POST "http://127.0.0.1:$port/api/app/launch")"
  echo "launch: $answer"
  grep -q '"status":"launched"' <<<"$answer" || return 1
  answer="$(curl -s "http://127.0.0.1:$port/api/app/status")"
  echo "status: $answer"
  python3 -c 'import json, sys; s = json.loads(sys.argv[1])
assert all(s.get(k) is True for k in ("acestep-api", "ui-backend", "ui-frontend")), s' "$answer" ||
    { cat "$work/launcher.out"; return 1; }
  local logs="" _
  for _ in $(seq 100); do
    logs="$(curl -s "http://127.0.0.1:$port/api/app/logs?service=ui-backend")"
    grep -q '"line":"hello from npx tsx"' <<<"$logs" && grep -q '"line":"warning from npx"' <<<"$logs" && break
    sleep 0.1
  done
  echo "ui-backend log: $logs"
  grep -q '"line":"hello from npx tsx"' <<<"$logs" || { echo "service output not in the log view"; return 1; }
  local left=1 tag
  tag="$(basename "$base")"
  # The check below would be empty if the stand-ins could not be seen.
  pgrep -f "$tag.*(fake-service|python)\.exe" >/dev/null || { echo "no service process seen"; return 1; }
  answer="$(curl -s -X POST "http://127.0.0.1:$port/api/app/stop")"
  echo "stop: $answer"
  answer="$(curl -s "http://127.0.0.1:$port/api/app/status")"
  python3 -c 'import json, sys; s = json.loads(sys.argv[1])
assert not any(k in s for k in ("acestep-api", "ui-backend", "ui-frontend")), s' "$answer" || return 1
  for _ in $(seq 100); do
    pgrep -f "$tag.*(fake-service|python)\.exe" >/dev/null || { left=0; break; }
    sleep 0.1
  done
  ((left == 0)) || { echo "service processes left after stop:"; pgrep -af "$tag"; return 1; }
  echo "services launched, logged and stopped; none left"
  python3 - "$app/state.json" <<'EOF' || { cat "$app/state.json"; return 1; }
import json, sys
state = json.load(open(sys.argv[1]))
entry = state["resources"].get("model")
assert entry and entry["status"] == "completed", state
print("state.json: model completed")
EOF
  kill -INT "$launcher_pid"
  for _ in $(seq 100); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$launcher_pid" 2>/dev/null; then
    echo "launcher did not stop on an interrupt"; return 1
  fi
  wait "$launcher_pid" || { echo "launcher exit status $?"; return 1; }
  launcher_pid=""
  grep -q "Shutting down" "$work/launcher.out" || { cat "$work/launcher.out"; return 1; }
  grep -qF "App root: Z:${app//\//\\}" "$work/launcher.out" ||
    { echo "root not shown as UTF-8"; cat "$work/launcher.out"; return 1; }
  echo "launcher stopped"
}
e2e || failed+=("launcher end to end")

if ((${#failed[@]})); then
  echo "FAILED under Wine: ${failed[*]}"
  exit 1
fi
echo "All Windows checks passed under Wine"
