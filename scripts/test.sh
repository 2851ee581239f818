#!/usr/bin/env bash
# Sets up, builds and runs every test: the POSIX build's suites, the same
# suites and the fuzz targets under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the Windows build under Wine.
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

posix() {
  scripts/setup.sh
  cmake --build build -j"$(nproc)"
  ctest --test-dir build --output-on-failure -j"$(nproc)"
}

step "build and tests" posix
((all)) || exit 0
step "sanitizers and fuzzing" scripts/test-sanitizers.sh
step "windows build" scripts/build-windows.sh
step "windows tests under wine" scripts/test-windows.sh
