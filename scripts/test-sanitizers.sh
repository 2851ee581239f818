#!/usr/bin/env bash
# Builds the whole test suite and the fuzz targets with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ (clang), runs the tests, then each
# fuzz target for 30 s (scripts/fuzz.sh). Fails on a failing test, a fuzz
# finding and any sanitizer report, including one from a child process (the
# launcher started by a test), which is why reports go to files rather than
# only to a test's output.
# Usage: scripts/test-sanitizers.sh [--no-fuzz] [--build-only | --no-build]
# (scripts/test.sh builds with --build-only while other tests run, then
# tests with --no-build.)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz=1 build=1 test=1
for a in "$@"; do
  case "$a" in
    --no-fuzz) fuzz=0 ;;
    --build-only) test=0 ;;
    --no-build) build=0 ;;
    *) echo "unknown option $a" >&2; exit 2 ;;
  esac
done

source scripts/sanitizer-build.sh
if ((build)); then
  configure_sanitizer_build
  t0=$SECONDS
  cmake --build build-asan -j"$jobs"
  echo "sanitizer build: $((SECONDS - t0))s"
fi
((test)) || exit 0

logs="$PWD/build-asan/sanitizer-reports"
rm -rf "$logs" && mkdir -p "$logs"
symbolizer=$(sanitizer_symbolizer)
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$logs/asan${symbolizer:+:external_symbolizer_path=$symbolizer}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"

status=0
t0=$SECONDS
ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=$?
echo "sanitizer tests: $((SECONDS - t0))s"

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
if ((fuzz)); then
  unset ASAN_OPTIONS UBSAN_OPTIONS
  scripts/fuzz.sh || status=1
fi
exit "$status"
