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
# than they compute: the build takes the cores they leave idle. Its output
# goes to a log, shown when it fails. A session of its own, so that a
# failing run stops the whole build with it.
logs=build/stage-logs
bg_pid="" bg_name="" bg_t0=0
start_build() {
  bg_name="$1" bg_t0=$SECONDS
  shift
  mkdir -p "$logs"
  echo "==== $bg_name (in the background, log $logs/$bg_name.log)"
  setsid bash -c "$1" </dev/null >"$logs/$bg_name.log" 2>&1 &
  bg_pid=$!
}
finish_build() {
  local rc=0
  wait "$bg_pid" || rc=$?
  bg_pid=""
  if ((rc)); then
    tail -n 60 "$logs/$bg_name.log"
    echo "==== $bg_name: FAILED"
    exit "$rc"
  fi
  echo "==== $bg_name: $((SECONDS - bg_t0))s (in the background)"
}
# The Windows build's dependencies (built once per machine, then cached)
# wait for nothing else: on a fresh machine they take the idle cores from
# the first tests on.
deps_pid="" deps_t0=0
start_deps() {
  deps_t0=$SECONDS
  echo "==== windows-deps (in the background, log $logs/windows-deps.log)"
  setsid bash -c "scripts/build-windows.sh --deps-only" </dev/null >"$logs/windows-deps.log" 2>&1 &
  deps_pid=$!
}
finish_deps() {
  local rc=0
  wait "$deps_pid" || rc=$?
  deps_pid=""
  if ((rc)); then
    tail -n 60 "$logs/windows-deps.log"
    echo "==== windows-deps: FAILED"
    exit "$rc"
  fi
  echo "==== windows-deps: $((SECONDS - deps_t0))s (in the background)"
}
trap 'for p in $bg_pid $deps_pid; do kill -- "-$p" 2>/dev/null; done; true' EXIT

step "build" posix_build
if ((all)); then
  start_build "sanitizer-build" "scripts/test-sanitizers.sh --build-only"
  start_deps
fi
step "tests" posix_tests
((all)) || exit 0
finish_build
start_build "tsan-build" "scripts/test-tsan.sh --build-only"
step "sanitizer tests and fuzzing" scripts/test-sanitizers.sh --no-build
finish_build
finish_deps
start_build "windows-build" "$windows_build"
step "thread sanitizer tests" scripts/test-tsan.sh --no-build
finish_build
step "windows tests under wine" scripts/test-windows.sh
