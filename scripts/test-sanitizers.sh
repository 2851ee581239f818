#!/usr/bin/env bash
# Builds the whole test suite with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-asan/ and runs it. Fails on a failing test and on any sanitizer report,
# including one from a child process (the launcher started by a test), which is
# why reports go to files rather than only to a test's output.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# -O1 and line tables only: a third of the compile time of -O2 -g, and still
# fast code and file:line in every report.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DVL_ASAN=ON -DVL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"

logs="$PWD/build-asan/sanitizer-reports"
rm -rf "$logs" && mkdir -p "$logs"
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"

status=0
ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=$?

shopt -s nullglob
reports=("$logs"/*)
if ((${#reports[@]})); then
  echo "Sanitizer reports (${#reports[@]}):"
  for r in "${reports[@]}"; do
    echo "==== $r"
    head -n 60 "$r"
  done
  status=1
fi
exit "$status"
