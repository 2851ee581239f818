#!/usr/bin/env bash
# Sets up, builds and runs every test: the POSIX build's suites (with the
# clocks of a machine booted moments ago), the same suites and the fuzz
# targets under AddressSanitizer and UndefinedBehaviorSanitizer, the suites
# under ThreadSanitizer, then the Windows build under Wine. A failed test
# fails the run: nothing is tried twice.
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

posix() {
  scripts/setup.sh
  cmake --build build -j"$(nproc)"
  freshly_booted ctest --test-dir build --output-on-failure -j"$(nproc)"
}

step "build and tests" posix
((all)) || exit 0
step "sanitizers and fuzzing" scripts/test-sanitizers.sh
step "thread sanitizer" scripts/test-tsan.sh
step "windows build" scripts/build-windows.sh
step "windows tests under wine" scripts/test-windows.sh
