#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need (only
# those missing) and configures the build in build/.
# Usage: scripts/setup.sh [--bench]   (--bench adds the benchmark peers)
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(g++ cmake ninja-build pkg-config git ca-certificates ccache
      libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libzip-dev libfmt-dev
      bsdiff libgtest-dev libgmock-dev googletest python3 zip unzip curl iproute2
      nginx-light openssl  # the hub cache test runs /usr/sbin/nginx
      aria2  # the bench's smoke test compares the launcher with it
      osslsigncode  # Authenticode for Windows releases (scripts/release.sh)
      chromium fonts-dejavu-core fonts-wqy-zenhei  # CJK: the page in Chinese
      clang-19 libclang-rt-19-dev)  # libFuzzer targets (scripts/fuzz.sh); 19 for <expected>
# The browser tests run under Node.js; the machine's own is used when present.
command -v npm >/dev/null || pkgs+=(nodejs npm)
if [[ "${1:-}" == "--bench" ]]; then
  pkgs+=(wget procps linux-perf)  # perf: bench.py --profile
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ "$(id -u)" -ne 0 ]] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' driver, at the version pinned in its lock file; it
# drives the system's Chromium, so no browser is downloaded.
lock=tests/browser/package-lock.json
stamp=tests/browser/node_modules/.installed-lock
if ! cmp -s "$lock" "$stamp"; then
  (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$lock" "$stamp"
fi

# Line tables only (-g1): backtraces and perf still name functions and
# lines, at a fraction of the compile and link time of full debug info.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
