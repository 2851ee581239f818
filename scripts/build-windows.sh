#!/usr/bin/env bash
# Cross-compiles the launcher for 64-bit Windows into build-windows/:
# velloran-launcher.exe (statically linked, runs on a clean Windows),
# bspatch.exe beside it, and the test suites that run under Wine
# (scripts/test-windows.sh). Installs the Debian packages it needs.
# Usage: [VL_VERSION=1.1.0] [VL_WINDOWS_BUILD_DIR=dir] scripts/build-windows.sh [--no-tests|--launcher-only|--deps-only]
# Another build folder shares the compiler cache with build-windows/ (paths
# below the folder are hashed relative to it), so a second version of the
# launcher costs little more than its link.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[[ "$(id -u)" -ne 0 ]] && SUDO=sudo

pkgs=(g++-mingw-w64-x86-64-posix dpkg-dev cmake ninja-build ccache
      libboost-dev nlohmann-json3-dev libfmt-dev googletest)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Source packages for the dependencies Debian has no mingw builds of. Only
# the main archive: its point releases carry the security fixes too.
srclist=/etc/apt/sources.list.d/velloran-deb-src.sources
need_update=0
if [[ ! -f "$srclist" ]]; then
  $SUDO tee "$srclist" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  need_update=1
fi
if ((${#missing[@]} || need_update)); then
  $SUDO apt-get update -qq
fi
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

deps="$(scripts/windows-deps.sh | tail -1)"
[[ "${1:-}" == "--deps-only" ]] && { echo "Windows dependencies in $deps"; exit 0; }

dir="${VL_WINDOWS_BUILD_DIR:-build-windows}"
tests=ON
target=()
case "${1:-}" in
  --no-tests) tests=OFF ;;
  --launcher-only) tests=OFF; target=(--target velloran-launcher) ;;
esac
# -O2 rather than CMake's -O3: a tenth less compile time.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVL_WINDOWS_DEPS="$deps" \
  -DVL_BUILD_TESTS=$tests -DVL_BUILD_BENCH=OFF ${VL_VERSION:+-DVL_VERSION="$VL_VERSION"} >/dev/null
cmake --build "$dir" -j2 "${target[@]}"
cp "$deps/bin/bspatch.exe" "$dir/"
echo "Built $dir/velloran-launcher.exe"
