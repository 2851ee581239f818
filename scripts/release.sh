#!/usr/bin/env bash
# Releases in one command: builds the release tool beside the launcher (it
# shares the updater's code) and runs it. See "Releasing" in README.md.
#
#   scripts/release.sh keygen <private key file>
#   scripts/release.sh make --version V --exe NEW --base-url URL --out DIR
#                           [--previous OLD] [--notes FILE] [--force] [--key FILE]
#                           [--platform linux-x64|linux-arm64|windows-x64]
#                           [--sign-pkcs12 FILE | --sign-pkcs11-module M --sign-cert C --sign-key URI]
#                           [--sign-pass-file FILE] [--timestamp-url URL] [--authenticode-ca FILE]
#   scripts/release.sh verify <folder> <public key> [--previous OLD]
#   scripts/release.sh verify <folder> --unsigned [--previous OLD]
#         [--authenticode-ca FILE] [--require-authenticode]
#
# make adds the repository's README.md to the zip and, for a Windows build,
# build-windows/bspatch.exe beside it, unless --readme or --bspatch say otherwise.
# The signing key comes from --key or the VL_RELEASE_KEY variable; the
# Authenticode password or PIN from --sign-pass-file or VL_SIGN_PASS.
# Signing Windows builds needs osslsigncode (scripts/setup.sh installs it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VL_BUILD_DIR:-$root/build}"

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target velloran-release -j2 >/dev/null
tool="$build/src/release/velloran-release"

args=("$@")
if [[ "${1:-}" == "make" ]]; then
  has() { local a; for a in "${args[@]}"; do [[ "$a" == "$1" ]] && return 0; done; return 1; }
  has --readme || args+=(--readme "$root/README.md")
  exe=""
  for ((i = 1; i < ${#args[@]} - 1; i++)); do
    [[ "${args[i]}" == "--exe" ]] && exe="${args[i + 1]}"
  done
  if [[ "${exe,,}" == *.exe ]] && ! has --bspatch; then
    args+=(--bspatch "$root/build-windows/bspatch.exe")
  fi
fi
exec "$tool" "${args[@]}"
