#!/usr/bin/env bash
# Builds the test suites with ThreadSanitizer in build-tsan/ (clang) and runs
# them. Fails on a failing test and on any race report, including one from a
# child process (the launcher started by a test): reports go to files.
# What cannot run under ThreadSanitizer is left out, each with its reason
# (see `excluded` below).
# Usage: scripts/test-tsan.sh [--build-only | --no-build]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
build=1 test=1
for a in "$@"; do
  case "$a" in
    --build-only) test=0 ;;
    --no-build) build=0 ;;
    *) echo "unknown option $a" >&2; exit 2 ;;
  esac
done

source scripts/sanitizer-build.sh
if ((build)); then
  cxx=$(sanitizer_cxx "${VL_TSAN_CXX:-}")
  # -O1: ThreadSanitizer's own advice, and the waits in the tests are on
  # sockets and children far more than on computation either way.
  CXX="$cxx" cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DVL_TSAN=ON \
    -DVL_BUILD_BENCH=OFF >/dev/null
  t0=$SECONDS
  cmake --build build-tsan -j"$jobs"
  echo "tsan build: $((SECONDS - t0))s"
fi
((test)) || exit 0

logs="$PWD/build-tsan/sanitizer-reports"
rm -rf "$logs" && mkdir -p "$logs"
symbolizer=$(sanitizer_symbolizer)
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:log_path=$logs/tsan${symbolizer:+:external_symbolizer_path=$symbolizer}"

# Left out, and why:
#  - the browser tests: Chromium and Node are not instrumented, and the
#    launcher they drive is checked here by the server and command-line
#    suites, which run it the same way with far less waiting.
excluded='^browser\.'

status=0
t0=$SECONDS
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -E "$excluded" || status=$?
echo "tsan tests: $((SECONDS - t0))s"

shopt -s nullglob
reports=("$logs"/*)
if ((${#reports[@]})); then
  echo "ThreadSanitizer reports (${#reports[@]}):"
  for r in "${reports[@]}"; do
    echo "==== $r"
    head -n 80 "$r"
  done
  status=1
fi
exit "$status"
