#!/usr/bin/env bash
# Runs the Windows build under Wine: every cross-built test suite, then the
# launcher itself ("version", and run mode installing a file, a ZIP and a
# post-install batch file from the POSIX resource server on 127.0.0.1, then
# launching, reading the log of and stopping stand-in services from a
# Node-like folder; TLS; the update; the network monitor on links that
# change, scripts/test-windows-netns.sh). Builds what is missing first
# (scripts/build-windows.sh, and the resource server in build/).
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
helper_pids=()
cleanup() {
  [[ -n "$launcher_pid" ]] && kill -9 "$launcher_pid" 2>/dev/null || true
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  ((${#helper_pids[@]})) && kill "${helper_pids[@]}" 2>/dev/null || true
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
# One wine server for the whole run: left to itself it exits a few seconds
# after its last client, and a suite starting just then finds its
# connection reset ("wine client error: recvmsg").
mkdir -p "$WINEPREFIX"
"$wineserver" -p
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
  # Arguments are read from the wide command line: the name comes back whole.
  local unknown
  unknown="$("$wine" "$app/velloran-launcher.exe" "Jörg-音乐" 2>&1 | tr -d '\r')" || true
  grep -qF "Unknown command: Jörg-音乐" <<<"$unknown" ||
    { echo "arguments not read as UTF-8: $unknown"; return 1; }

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
  # No proxy variable and none in this prefix's Internet settings.
  grep -qF "Proxy: none" "$work/launcher.out" ||
    { echo "proxy source not shown"; cat "$work/launcher.out"; return 1; }
  echo "launcher stopped"
}
e2e || failed+=("launcher end to end")

# Starts the launcher in folder $1 under Wine on port $2 (default: a free
# one); sets launcher_pid and the global port. Output goes to
# $1/launcher.out and .err.
start_launcher() {
  port=${2:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}
  LAUNCHER_PORT=$port "$wine" "$1/velloran-launcher.exe" >"$1/launcher.out" 2>"$1/launcher.err" &
  launcher_pid=$!
  local _
  for _ in $(seq 600); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/status" && return 0
    sleep 0.1
  done
  echo "launcher did not answer"; cat "$1/launcher.out" "$1/launcher.err"; return 1
}

stop_launcher() {
  kill -INT "$launcher_pid" 2>/dev/null || true
  local _
  for _ in $(seq 100); do kill -0 "$launcher_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$launcher_pid" 2>/dev/null || true
  wait "$launcher_pid" 2>/dev/null || true
  launcher_pid=""
}

# A file server from the Linux side, HTTPS when given a certificate and key:
# folder, file to write the port to, [certificate key]. Its access log goes
# to <port file>.log.
file_server() {
  python3 -c '
import functools, http.server, ssl, sys
root, out = sys.argv[1:3]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
with open(out, "w") as f:
    print(srv.server_address[1], file=f, flush=True)
srv.serve_forever()
' "$@" 2>"$2.log" &
  helper_pids+=($!)
  local _
  for _ in $(seq 100); do [[ -s "$2" ]] && return 0; sleep 0.1; done
  echo "file server did not start"; cat "$2.log"; return 1
}

on_demand() {
  curl -s --max-time 120 -X POST -H 'Content-Type: application/json' \
    -d "{\"resource_id\":\"$1\",\"sync\":true}" "http://127.0.0.1:$port/api/download/on-demand"
}

# expect <what> <answer> <text the answer must hold>
expect() {
  echo "$1: $2"
  grep -qF "$3" <<<"$2" || { echo "expected \"$3\""; return 1; }
}

# TLS is checked as on Linux (curl on OpenSSL), against the Windows
# certificate store: a self-signed certificate and one from a CA that is not
# installed both fail the resource with curl's certificate error; once the
# test CA is in the machine's Root store, the same server is accepted.
tls_check() {
  local dir="$work/tls" app="$work/tls/app" res="$work/tls/res"
  mkdir -p "$app" "$res"
  cp build-windows/velloran-launcher.exe "$app/"
  head -c 200000 /dev/urandom >"$res/model.bin"
  (cd "$dir" &&
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velloran test CA" \
      -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign \
      -keyout ca.key -out ca.pem &&
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr &&
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:false\nextendedKeyUsage=serverAuth\n' >server.ext &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.pem &&
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
      -addext subjectAltName=IP:127.0.0.1 -keyout self.key -out self.pem) >"$dir/openssl.log" 2>&1 ||
    { cat "$dir/openssl.log"; return 1; }
  file_server "$res" "$dir/ca-port" "$dir/server.pem" "$dir/server.key" || return 1
  file_server "$res" "$dir/self-port" "$dir/self.pem" "$dir/self.key" || return 1
  local size sha
  size=$(stat -c %s "$res/model.bin")
  sha=$(sha256sum "$res/model.bin" | cut -d' ' -f1)
  cat >"$app/manifest.json" <<EOF
{"version":"1","resources":{
 "by_ca":{"size":$size,"sha256":"$sha","target_path":"models/by_ca.bin",
  "urls":[{"url":"https://127.0.0.1:$(cat "$dir/ca-port")/model.bin","source":"local"}]},
 "self_signed":{"size":$size,"sha256":"$sha","target_path":"models/self_signed.bin",
  "urls":[{"url":"https://127.0.0.1:$(cat "$dir/self-port")/model.bin","source":"local"}]}}}
EOF
  start_launcher "$app" || return 1
  expect self_signed "$(on_demand self_signed)" "SSL certificate problem: self-signed certificate" &&
    expect by_ca "$(on_demand by_ca)" "SSL certificate problem: unable to get local issuer certificate" ||
    { stop_launcher; return 1; }

  # Installed as Windows keeps a machine-wide trusted root: the serialized
  # certificate (property 32 holding the DER) under its SHA-1 thumbprint in
  # the LocalMachine Root store's registry key, where certutil -addstore Root
  # and the certificate manager put it.
  local thumb blob
  read -r thumb blob < <(python3 -c '
import hashlib, ssl, struct, sys
der = ssl.PEM_cert_to_DER_cert(open(sys.argv[1]).read())
print(hashlib.sha1(der).hexdigest().upper(), (struct.pack("<III", 32, 1, len(der)) + der).hex())
' "$dir/ca.pem")
  "$wine" reg add "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$thumb" \
    /v Blob /t REG_BINARY /d "$blob" /f >/dev/null 2>&1 || { echo "reg add failed"; stop_launcher; return 1; }
  expect by_ca "$(on_demand by_ca)" '"status":"completed"' &&
    expect self_signed "$(on_demand self_signed)" "SSL certificate problem: self-signed certificate" ||
    { stop_launcher; return 1; }
  stop_launcher
  cmp "$res/model.bin" "$app/models/by_ca.bin" || { echo "installed file differs"; return 1; }
  python3 -c '
import json, sys
res = json.load(open(sys.argv[1]))["resources"]
assert res["by_ca"]["status"] == "completed", res
bad = res.get("self_signed")
assert bad is None or bad["status"] != "completed", res
print("state.json: by_ca completed, self_signed not")
' "$app/state.json" || { cat "$app/state.json"; return 1; }
}
echo "==== TLS under Wine"
tls_check || failed+=("TLS")

# A release made by scripts/release.sh from a second build (another version)
# with a patch from this one, served from 127.0.0.1; the older launcher,
# run from the non-ASCII root with bspatch.exe beside it and the release's
# public key, applies it through update.bat, and the newer one then answers
# on the same port. Only the patch crosses the wire.
update_check() {
  local dir="$work/update" app="$work/update/app" rel="$work/update/release"
  mkdir -p "$app/config" "$rel"
  local t0=$SECONDS
  VL_VERSION=1.1.0 VL_WINDOWS_BUILD_DIR=build-windows-next scripts/build-windows.sh --launcher-only \
    >"$dir/build.log" 2>&1 || { tail -30 "$dir/build.log"; return 1; }
  echo "second Windows build (1.1.0, launcher only): $((SECONDS - t0)) s"
  file_server "$rel" "$dir/rel-port" || return 1
  local origin
  origin="http://127.0.0.1:$(cat "$dir/rel-port")"
  scripts/release.sh keygen "$dir/release.key" >"$dir/release.out" 2>&1 &&
    scripts/release.sh make --version 1.1.0 --exe build-windows-next/velloran-launcher.exe \
      --previous build-windows/velloran-launcher.exe --previous-version 1.0.0 \
      --base-url "$origin" --out "$rel" --key "$dir/release.key" >>"$dir/release.out" 2>&1 ||
    { cat "$dir/release.out"; return 1; }
  local patch=velloran-launcher-1.0.0-to-1.1.0.patch
  [[ -f "$rel/$patch" ]] || { echo "no patch in the release"; ls "$rel"; return 1; }

  cp build-windows/velloran-launcher.exe build-windows/bspatch.exe "$app/"
  echo '{"version":"1","resources":{}}' >"$app/manifest.json"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$app/config/settings.json" <<EOF
{"port": $port, "update_feed_url": "$origin/version.json", "update_public_key": "$(cat "$dir/release.key.pub")"}
EOF
  start_launcher "$app" "$port" || return 1
  expect check "$(curl -s "http://127.0.0.1:$port/api/update/check")" '"version":"1.1.0"' ||
    { stop_launcher; return 1; }
  local answer t_apply
  answer="$(curl -s --max-time 120 -X POST "http://127.0.0.1:$port/api/update/apply")"
  t_apply=$(date +%s.%N)
  expect apply "$answer" '"status":"applying"' || { cat "$app/launcher.out"; stop_launcher; return 1; }
  wait "$launcher_pid" || { echo "the old launcher exited with $?"; return 1; }
  launcher_pid=""
  local now="" _
  for _ in $(seq 600); do
    now="$(curl -s "http://127.0.0.1:$port/api/update/check")" &&
      grep -q '"update_available":false' <<<"$now" && break
    now=""
    sleep 0.1
  done
  [[ -n "$now" ]] || { echo "no launcher answers after the update"; cat "$app/launcher.out"; return 1; }
  echo "the new launcher answers $(python3 -c "import time; print(f'{time.time() - $t_apply:.1f}')") s after \"applying\": $now"
  cmp "$app/velloran-launcher.exe" build-windows-next/velloran-launcher.exe ||
    { echo "the executable is not the new build"; return 1; }
  grep -q "Delta update applied" "$app/launcher.out" || { cat "$app/launcher.out"; return 1; }
  [[ $(grep -c "\"GET /$patch HTTP/1.[01]\" 200" "$dir/rel-port.log") -eq 1 ]] &&
    ! grep -q '"GET /velloran-launcher.exe HTTP' "$dir/rel-port.log" ||
    { echo "expected the patch once and never the full file:"; cat "$dir/rel-port.log"; return 1; }
  local left
  left="$(cd "$app" && ls -d velloran-launcher.exe.backup temp/update.bat temp/update/launcher_wait.exe 2>/dev/null || true)"
  [[ -z "$left" ]] || { echo "left behind: $left"; return 1; }
  echo "updated to 1.1.0 by the patch through update.bat"

  # The same update while a second instance holds the executable: every move
  # is refused, the script gives up, and the old launcher runs again.
  local locked="$work/update/locked" holder_port holder
  mkdir -p "$locked/config"
  cp build-windows/velloran-launcher.exe build-windows/bspatch.exe "$app/manifest.json" "$locked/"
  holder_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  LAUNCHER_PORT=$holder_port "$wine" "$locked/velloran-launcher.exe" >"$locked/holder.out" 2>&1 &
  holder=$!
  helper_pids+=("$holder")
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  sed "s/\"port\": [0-9]*/\"port\": $port/" "$app/config/settings.json" >"$locked/config/settings.json"
  start_launcher "$locked" "$port" || return 1
  expect "apply, executable held" "$(curl -s --max-time 120 -X POST "http://127.0.0.1:$port/api/update/apply")" \
    '"status":"applying"' || { stop_launcher; return 1; }
  wait "$launcher_pid" || { echo "the old launcher exited with $?"; return 1; }
  launcher_pid=""
  now=""
  for _ in $(seq 600); do
    now="$(curl -s "http://127.0.0.1:$port/api/update/check")" && break
    sleep 0.1
  done
  expect "after the refused moves" "$now" '"update_available":true' || return 1
  cmp "$locked/velloran-launcher.exe" build-windows/velloran-launcher.exe ||
    { echo "the held executable changed"; return 1; }
  [[ ! -e "$locked/temp/update.bat" ]] || { echo "update.bat left behind"; return 1; }
  kill -INT "$holder" 2>/dev/null || true
  echo "executable held: gave up, the old launcher runs again"
}
echo "==== update under Wine"
update_check || failed+=("update")

# Updates whose new launcher never answers, released and signed as any
# other: a file that is no Windows program and a Linux one are refused
# before anything moves (they do not print the feed's version); a stand-in
# that prints it and then hangs, and one that exits at once with an error,
# are moved in by update.bat, which puts the old launcher back once the new
# one has not answered within its 30 s (the hung one stopped first). Those
# two run side by side. Each case: $1 name, $2 the new executable, [$3 the
# stand-in's mode].
rollback_case() {
  local name="$1" dir="$work/rollback/$1"
  local app="$dir/app" rel="$dir/release" fake="$dir/fake"
  mkdir -p "$app/config" "$rel" "$fake"
  cp "$2" "$dir/velloran-launcher.exe"
  file_server "$rel" "$dir/rel-port" || return 1
  # Ended here too: a case run in the background cannot add it to
  # helper_pids.
  local server=${helper_pids[-1]} rc=0
  rollback_run "$@" || rc=1
  kill "$server" 2>/dev/null || true
  return $rc
}
rollback_run() {
  local origin
  origin="http://127.0.0.1:$(cat "$dir/rel-port")"
  scripts/release.sh make --version 1.1.0 --exe "$dir/velloran-launcher.exe" --platform windows-x64 \
    --base-url "$origin" --out "$rel" --key "$work/rollback/release.key" >"$dir/release.out" 2>&1 ||
    { cat "$dir/release.out"; return 1; }
  cp build-windows/velloran-launcher.exe build-windows/bspatch.exe "$app/"
  echo '{"version":"1","resources":{}}' >"$app/manifest.json"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$app/config/settings.json" <<JSON
{"port": $port, "update_feed_url": "$origin/version.json", "update_public_key": "$(cat "$work/rollback/release.key.pub")"}
JSON
  # The stand-in, started as velloran-launcher.exe without arguments, reads
  # how to behave from "mode.velloran-launcher." here, a name Windows opens
  # without its trailing dot.
  [[ -n "${3:-}" ]] && echo "$3" >"$fake/mode.velloran-launcher"
  VL_FAKE_DIR="Z:${fake//\//\\}" start_launcher "$app" "$port" || return 1
  local answer now="" _
  answer="$(curl -s --max-time 120 -X POST "http://127.0.0.1:$port/api/update/apply")"
  if [[ "$answer" != *'"status":"applying"'* ]]; then
    # Refused before anything moved: the old launcher never stopped.
    expect "$name: apply" "$answer" "the new launcher does not run" || { stop_launcher; return 1; }
    grep -qF "[Updater] Update to 1.1.0 refused: the new launcher does not run" "$app/launcher.err" ||
      { echo "$name: the log does not say why"; cat "$app/launcher.err"; stop_launcher; return 1; }
    now="$(curl -s "http://127.0.0.1:$port/api/update/check")"
    stop_launcher
  else
    echo "$name: apply: $answer"
    wait "$launcher_pid" || { echo "$name: the old launcher exited with $?"; return 1; }
    launcher_pid=""
    # The restored launcher reads why from the script's note, and offers
    # the version no more.
    for _ in $(seq 1200); do
      now="$(curl -s "http://127.0.0.1:$port/api/update/check")" && break
      now=""
      sleep 0.1
    done
    [[ -n "$now" ]] || { echo "$name: no launcher answers after the rollback"; ls -R "$app"; return 1; }
    expect "$name: after the rollback" "$now" '"update_available":false' ||
      { ls -l "$app" "$app/temp"; return 1; }
    # The stand-in did start (it notes each start), without arguments.
    grep -q "^velloran-launcher||" "$fake/calls.log" || { echo "$name: the new launcher never started"; return 1; }
    local why
    why="$(tr -d '\r' <"$app/temp/update-rolled-back.txt" 2>/dev/null)"
    echo "$name: temp/update-rolled-back.txt: ${why//$'\n'/ | }"
    [[ "$why" == $'1.1.0\nthe new launcher did not answer at '* ]] || { echo "$name: no reason recorded"; return 1; }
  fi
  cmp "$app/velloran-launcher.exe" build-windows/velloran-launcher.exe ||
    { echo "$name: the old launcher is not back in place"; return 1; }
  local left
  left="$(cd "$app" && ls -d velloran-launcher.exe.backup temp/update.bat temp/update/launcher_wait.exe \
    temp/update/launcher_new.exe 2>/dev/null || true)"
  [[ -z "$left" ]] || { echo "$name: left behind: $left"; return 1; }
  echo "$name: the old launcher is in place and answers on $port"
}
rollback_check() {
  local dir="$work/rollback" t0=$SECONDS
  mkdir -p "$dir"
  scripts/release.sh keygen "$dir/release.key" >"$dir/keygen.out" 2>&1 || { cat "$dir/keygen.out"; return 1; }
  head -c 300000 /dev/urandom >"$dir/not-a-program"
  rollback_case "not a Windows program" "$dir/not-a-program" || return 1
  rollback_case "a Linux program" /bin/true || return 1
  # vl-fake-service.exe with the version trailer: "version" prints 1.1.0.
  python3 -c 'import sys; open(sys.argv[2], "wb").write(open(sys.argv[1], "rb").read() + b"\nVLVERSION 1.1.0\n")' \
    build-windows/vl-fake-service.exe "$dir/stand-in.exe"
  local hung ended rc=0
  rollback_case hangs "$dir/stand-in.exe" >"$dir/hangs.log" 2>&1 &
  hung=$!
  rollback_case "exits at once" "$dir/stand-in.exe" exit1 >"$dir/exits.log" 2>&1 &
  ended=$!
  wait "$hung" || rc=1
  wait "$ended" || rc=1
  cat "$dir/hangs.log" "$dir/exits.log"
  ((rc == 0)) || return 1
  echo "rollback cases: $((SECONDS - t0)) s"
}
echo "==== update rollback under Wine"
rollback_check || failed+=("update rollback")

# In namespaces of its own, with a wine server and prefix of its own.
echo "==== network monitor under Wine"
scripts/test-windows-netns.sh || failed+=("network monitor")

if ((${#failed[@]})); then
  echo "FAILED under Wine: ${failed[*]}"
  exit 1
fi
echo "All Windows checks passed under Wine"
