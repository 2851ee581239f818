#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-asan/ (the sanitizer build,
# shared with scripts/test-sanitizers.sh) and runs each for a while, as many
# at once as there are cores. Fails on any crash, leak, timeout or sanitizer
# report; the input that caused it is left in build-asan/fuzz-artifacts/<target>/
# (copy it into fuzz/regressions/<target>/).
#
# Usage: scripts/fuzz.sh [-t SECONDS] [-j PARALLEL] [--build-only] [TARGET...]
#   TARGET is a name such as "manifest" (default: all); SECONDS defaults to 30.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
parallel=$(nproc)
build_only=0
targets=()
while (($#)); do
  case "$1" in
    -t) seconds="$2"; shift 2 ;;
    -j) parallel="$2"; shift 2 ;;
    --build-only) build_only=1; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

source scripts/sanitizer-build.sh
configure_sanitizer_build
out="$PWD/build-asan"
cmake --build "$out" -j"$(nproc)" --target fuzzers
((build_only)) && exit 0

if ((${#targets[@]} == 0)); then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

symbolizer=$(sanitizer_symbolizer)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1${symbolizer:+:external_symbolizer_path=$symbolizer}}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One run: the committed seeds and regression inputs are read, new inputs go to
# a scratch corpus under build-asan/ so the tree stays clean.
run_one() {
  local name="$1" bin="$out/fuzz/fuzz-$1"
  local work="$out/fuzz-corpus/$name" art="$out/fuzz-artifacts/$name/" log="$out/fuzz-logs/$name.log"
  mkdir -p "$work" "$art" "$(dirname "$log")"
  local dirs=("$work" "fuzz/corpus/$name")
  [[ -d "fuzz/regressions/$name" ]] && dirs+=("fuzz/regressions/$name")
  "$bin" "${dirs[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$art" -print_final_stats=1 >"$log" 2>&1
}

for name in "${targets[@]}"; do
  [[ -x "$out/fuzz/fuzz-$name" ]] || { echo "fuzz: no target named $name" >&2; exit 1; }
done

failed=()
start=$SECONDS
status_dir=$(mktemp -d)
trap 'rm -rf "$status_dir"' EXIT
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  ( if run_one "$name"; then echo ok >"$status_dir/$name"; else echo fail >"$status_dir/$name"; fi ) &
done
wait

for name in "${targets[@]}"; do
  log="$out/fuzz-logs/$name.log"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  if [[ "$(cat "$status_dir/$name" 2>/dev/null)" == ok ]]; then
    echo "fuzz-$name: ok ($execs runs)"
  else
    failed+=("$name")
    echo "fuzz-$name: FAILED, log $log"
    grep -E 'ERROR:|SUMMARY:|fuzz check failed|Test unit written|==[0-9]+==' "$log" | head -n 20 || true
    tail -n 40 "$log"
  fi
done
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $((SECONDS - start))s in all"
((${#failed[@]} == 0))
