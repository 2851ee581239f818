#!/usr/bin/env bash
# Sets up and builds, then starts the launcher on a staged copy of demo/
# with a local resource server for its manifest (no internet needed).
# The application's three services are stand-ins (demo/stand-ins, first on
# PATH) that answer on 3000, 3001 and 8001, so Launch and Open work too.
# Environment: DEMO_BIG_MB (size of the large resource, default 300),
# DEMO_PORT (resource server, default 9901), LAUNCHER_PORT (default 9900),
# DEMO_UPDATE=1 (the feed offers a second build of the launcher that differs
# only in its version, so the update flow can be tried to its end).
# The demo stays up until Ctrl+C, across a launcher restarted by an update,
# and Ctrl+C stops whichever launcher is running then.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

targets=(velloran-launcher velloran-resource-server)
[[ "${DEMO_UPDATE:-0}" == 1 ]] && targets+=(velloran-launcher-next)
scripts/setup.sh
cmake --build build -j"$(nproc)" --target "${targets[@]}"

files="$repo/build/demo-files"
stage="$repo/build/demo-root"
port="${DEMO_PORT:-9901}"
DEMO_NEXT_LAUNCHER="$repo/build/tests/release/velloran-launcher-next" \
  scripts/demo-stage.sh build/src/velloran-launcher "$files" "$stage" "$port"

build/tests/support/velloran-resource-server --root "$files" --port "$port" &
mirror=$!
trap 'kill $mirror 2>/dev/null || true' EXIT
echo "Local mirror on http://127.0.0.1:$port (pid $mirror)"
echo "Try: curl -X POST localhost:${LAUNCHER_PORT:-9900}/api/download/start ; curl localhost:${LAUNCHER_PORT:-9900}/api/status"

# Launchers running from the stage: the first, or the one an update started
# (that one runs in a session of its own, out of the terminal's reach).
exe="$stage/velloran-launcher"
launchers() {
  local p e
  for p in /proc/[0-9]*; do
    e=$(readlink "$p/exe" 2>/dev/null) || continue
    [[ "$e" == "$exe" || "$e" == "$exe (deleted)" ]] && echo "${p#/proc/}"
  done
  return 0
}
updating() { compgen -G "$stage/temp/update.*" >/dev/null; }

# From here on Ctrl+C must never end the script early (an interrupted
# command substitution fails): it only says that the user wants to stop.
set +e
stopping=0
trap 'stopping=1' INT TERM
PATH="$stage/stand-ins/bin:$PATH" "$exe"
# Ended by Ctrl+C, or handing over to an update: then wait for the new
# launcher, and stop it on Ctrl+C as the terminal would have.
while ((!stopping)); do
  pids=$(launchers)
  if [[ -z "$pids" ]] && ! updating; then
    sleep 2
    pids=$(launchers)
    [[ -z "$pids" ]] && ! updating && break
  fi
  sleep 1
done
pids=$(launchers)
if [[ -n "$pids" ]]; then
  echo "Stopping the launcher (pid $(echo $pids))..."
  kill -INT $pids 2>/dev/null
  for _ in $(seq 100); do
    [[ -z "$(launchers)" ]] && break
    sleep 0.1
  done
fi
