#!/usr/bin/env bash
# Sets up, builds and runs every test: the POSIX build's suites (with the
# clocks of a machine booted moments ago), the same suites and the fuzz
# targets under AddressSanitizer and UndefinedBehaviorSanitizer, the suites
# under ThreadSanitizer, then the Windows build under Wine. Each stage's
# build runs while the stage before it tests. A failed test fails the run:
# nothing is tried twice.
# Usage: scripts/test.sh [--posix-only]
set -euo pipefail
cd "$(dirname "$0")/.."
all=1
[[ "${1:-}" == "--posix-only" ]] && all=0

step() {
  local name="$1" t0=$SECONDS
  shift
  echo "==== $name"
  "$@"
  echo "==== $name: $((SECONDS - t0))s"
}

# Runs a command with the monotonic and boot clocks a few seconds after boot,
# where the system lets us make a time namespace: nothing may depend on how
# long the machine has been up.
freshly_booted() {
  local up
  up=$(cut -d. -f1 /proc/uptime)
  if ((up > 10)) && unshare -T --monotonic=-$((up - 5)) --boottime=-$((up - 5)) true 2>/dev/null; then
    echo "(clocks set to 5 s after boot)"
    unshare -T --monotonic=-$((up - 5)) --boottime=-$((up - 5)) "$@"
  else
    echo "(no time namespace here: the machine's own clocks, ${up} s after boot)"
    "$@"
  fi
}

posix_build() {
  scripts/setup.sh
  cmake --build build -j"$(nproc)"
}

posix_tests() {
  freshly_booted ctest --test-dir build --output-on-failure -j"$(nproc)"
}

# The Windows build, then the second build (another version) that the Wine
# stage updates to.
windows_build='scripts/build-windows.sh &&
  VL_VERSION=1.1.0 VL_WINDOWS_BUILD_DIR=build-windows-next scripts/build-windows.sh --launcher-only'

# Each build after the first runs in the background while the stage before
# it runs its tests, which wait on sockets, children and browsers far more
# than they compute: the build takes the cores they leave idle. The Windows
# build's dependencies (built once per machine, then cached) wait for
# nothing else, so on a fresh machine they start with the first tests.
# A background job's output goes to a log, shown when it fails; it runs in
# a session of its own, so that a failing run stops it whole.
logs=build/stage-logs
declare -A bg_pid=() bg_t0=()
start_bg() {
  local name="$1"
  mkdir -p "$logs"
  echo "==== $name (in the background, log $logs/$name.log)"
  bg_t0[$name]=$SECONDS
  setsid bash -c "$2" </dev/null >"$logs/$name.log" 2>&1 &
  bg_pid[$name]=$!
}
finish_bg() {
  local name="$1" rc=0
  wait "${bg_pid[$name]}" || rc=$?
  unset "bg_pid[$name]"
  if ((rc)); then
    tail -n 60 "$logs/$name.log"
    echo "==== $name: FAILED"
    exit "$rc"
  fi
  echo "==== $name: $((SECONDS - bg_t0[$name]))s (in the background)"
}
trap 'for p in "${bg_pid[@]}"; do kill -- "-$p" 2>/dev/null; done; true' EXIT

step "build" posix_build
if ((all)); then
  start_bg "sanitizer-build" "scripts/test-sanitizers.sh --build-only"
  start_bg "windows-deps" "scripts/build-windows.sh --deps-only"
fi
step "tests" posix_tests
((all)) || exit 0
finish_bg "sanitizer-build"
start_bg "tsan-build" "scripts/test-tsan.sh --build-only"
step "sanitizer tests and fuzzing" scripts/test-sanitizers.sh --no-build
finish_bg "tsan-build"
finish_bg "windows-deps"
start_bg "windows-build" "$windows_build"
step "thread sanitizer tests" scripts/test-tsan.sh --no-build
finish_bg "windows-build"
step "windows tests under wine" scripts/test-windows.sh
