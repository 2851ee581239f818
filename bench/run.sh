#!/usr/bin/env bash
# Builds the launcher and the benchmark helpers, then runs every benchmark
# case and writes bench/RESULTS.md. Needs `scripts/setup.sh --bench` first.
# Usage: bench/run.sh [bench.py options]   (e.g. --pairs 7, --tmp /var/tmp,
#        --cases many --profile /tmp/prof for perf profiles of the launcher)
# Environment: BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build}"
for tool in nginx curl wget aria2c unzip zip openssl python3; do
  command -v "$tool" >/dev/null || PATH="$PATH:/usr/sbin"
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh --bench" >&2; exit 1; }
done
[[ -f "$build/build.ninja" || -f "$build/Makefile" ]] ||
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target velloran-launcher velloran-launcher-next vl-bench-extract -j"$(nproc)"
exec python3 bench/bench.py --build "$build" "$@"
