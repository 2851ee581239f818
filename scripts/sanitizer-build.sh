# Sourced by scripts/test-sanitizers.sh, scripts/fuzz.sh and scripts/test-tsan.sh: configures
# build-asan/, where clang builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, instrumented for libFuzzer (VL_FUZZ), so the
# test suite and the fuzz targets share one build.
# The clang++ to build with: $1 when set, else the newest one installed.
sanitizer_cxx() {
  local cxx="${1:-}"
  if [[ -z "$cxx" ]]; then
    for c in clang++-19 clang++; do
      if command -v "$c" >/dev/null; then cxx="$c"; break; fi
    done
  fi
  [[ -n "$cxx" ]] || { echo "no clang++ found (scripts/setup.sh installs it)" >&2; return 1; }
  echo "$cxx"
}

configure_sanitizer_build() {
  local cxx
  cxx=$(sanitizer_cxx "${VL_FUZZ_CXX:-}") || return 1
  # -O0 and line tables only: less than half the compile time of -O1, and
  # still file:line in every report; the tests wait on sockets and
  # children far more than they compute.
  CXX="$cxx" cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -gline-tables-only" -DVL_FUZZ=ON \
    -DVL_BUILD_BENCH=OFF >/dev/null
}

# Reports name functions and lines: any llvm-symbolizer will do, else addr2line.
sanitizer_symbolizer() {
  for s in llvm-symbolizer-19 llvm-symbolizer addr2line; do
    if command -v "$s" >/dev/null; then command -v "$s"; return; fi
  done
}
