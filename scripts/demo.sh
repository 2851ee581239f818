#!/usr/bin/env bash
# Sets up and builds, then starts the launcher on a staged copy of demo/
# with a local resource server for its manifest (no internet needed).
# The application's three services are stand-ins (demo/stand-ins, first on
# PATH) that answer on 3000, 3001 and 8001, so Launch and Open work too.
# Environment: DEMO_BIG_MB (size of the large resource, default 300),
# DEMO_PORT (resource server, default 9901), LAUNCHER_PORT (default 9900),
# DEMO_UPDATE=1 (the feed offers a "newer" demo build of the launcher: this
# same build under another version, so the update flow can be tried; after
# the restart it is offered again).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

scripts/setup.sh
cmake --build build -j"$(nproc)" --target velloran-launcher velloran-resource-server

files="$repo/build/demo-files"
stage="$repo/build/demo-root"
port="${DEMO_PORT:-9901}"
big_mb="${DEMO_BIG_MB:-300}"

# Resource files served by the local mirror (the large one is made once).
mkdir -p "$files/files"
printf 'Welcome to the Velloran demo.\nEvery resource here came from the local mirror.\n' > "$files/files/welcome.txt"
if [[ ! -f "$files/files/base-model.bin" || $(stat -c %s "$files/files/base-model.bin") -ne $((big_mb * 1048576)) ]]; then
  echo "Generating a ${big_mb} MiB demo resource..."
  head -c $((big_mb * 1048576)) /dev/urandom > "$files/files/base-model.bin"
fi
head -c 2097152 /dev/urandom > "$files/files/lora-adapter.bin"
tmp=$(mktemp -d)
mkdir -p "$tmp/ui-pack/sounds" "$tmp/samples/tracks"
for n in click hover done; do head -c 4096 /dev/urandom > "$tmp/ui-pack/sounds/$n.wav"; done
for n in 1 2 3; do head -c 65536 /dev/urandom > "$tmp/samples/tracks/track-$n.mp3"; done
(cd "$tmp/ui-pack" && rm -f "$files/files/ui-pack.zip" && zip -qr "$files/files/ui-pack.zip" .)
(cd "$tmp/samples" && rm -f "$files/files/sample-tracks.zip" && zip -qr "$files/files/sample-tracks.zip" .)
rm -rf "$tmp"

# A fresh application root: demo/ plus the executable and a generated manifest.
rm -rf "$stage"
cp -r demo "$stage"
cp build/src/velloran-launcher "$stage/"
mkdir -p "$stage/engine" "$stage/app/backend" "$stage/app/frontend"

# The version feed: up to date, unless DEMO_UPDATE offers a demo build.
mkdir -p "$files/launcher"
version=$(sed -n 's/.*kVersion = "\(.*\)".*/\1/p' src/common/version.hpp)
if [[ "${DEMO_UPDATE:-0}" == 1 ]]; then
  cp build/src/velloran-launcher "$files/launcher/velloran-launcher"
  cat > "$files/launcher/version.json" <<JSON
{
  "version": "$version-demo-update",
  "download_url": "http://127.0.0.1:$port/launcher/velloran-launcher",
  "checksum": "$(sha256sum "$files/launcher/velloran-launcher" | cut -d' ' -f1)",
  "release_notes": "A demo build of the launcher, to try the update flow.",
  "force_update": false
}
JSON
else
  printf '{"version": "%s"}\n' "$version" > "$files/launcher/version.json"
fi
size() { stat -c %s "$files/files/$1"; }
sha() { sha256sum "$files/files/$1" | cut -d' ' -f1; }
sed -e "s/@PORT@/$port/g" \
    -e "s/@WELCOME_SIZE@/$(size welcome.txt)/" -e "s/@WELCOME_SHA@/$(sha welcome.txt)/" \
    -e "s/@UIPACK_SIZE@/$(size ui-pack.zip)/" -e "s/@UIPACK_SHA@/$(sha ui-pack.zip)/" \
    -e "s/@BIG_SIZE@/$(size base-model.bin)/" -e "s/@BIG_SHA@/$(sha base-model.bin)/" \
    -e "s/@LORA_SIZE@/$(size lora-adapter.bin)/" -e "s/@LORA_SHA@/$(sha lora-adapter.bin)/" \
    -e "s/@SAMPLES_SIZE@/$(size sample-tracks.zip)/" -e "s/@SAMPLES_SHA@/$(sha sample-tracks.zip)/" \
    demo/manifest.template.json > "$stage/manifest.json"
rm -f "$stage/manifest.template.json"
# The demo's mirror is local: point the probe and the update feed there too.
cat > "$stage/config/settings.json" <<JSON
{
  "probe_url": "http://127.0.0.1:$port/files/welcome.txt",
  "update_feed_url": "http://127.0.0.1:$port/launcher/version.json"
}
JSON

build/tests/support/velloran-resource-server --root "$files" --port "$port" &
mirror=$!
trap 'kill $mirror 2>/dev/null || true' EXIT
echo "Local mirror on http://127.0.0.1:$port (pid $mirror)"
echo "Try: curl -X POST localhost:${LAUNCHER_PORT:-9900}/api/download/start ; curl localhost:${LAUNCHER_PORT:-9900}/api/status"
PATH="$stage/stand-ins/bin:$PATH" "$stage/velloran-launcher"
