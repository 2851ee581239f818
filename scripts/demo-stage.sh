#!/usr/bin/env bash
# Stages the demo: the resource files its mirror serves (with the launcher's
# version feed) and a fresh application root made of demo/, the launcher and
# a manifest for that mirror. scripts/demo.sh and the browser tests both
# stage through here, so the tests see what a newcomer gets.
# Usage: scripts/demo-stage.sh LAUNCHER FILES_DIR STAGE_DIR MIRROR_PORT
# Environment: DEMO_BIG_MB (size of the large resource, default 300);
# DEMO_UPDATE=1 with DEMO_NEXT_LAUNCHER (a build of another version): the
# feed offers that build, under the version it reports itself.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
(($# == 4)) || { echo "usage: $0 LAUNCHER FILES_DIR STAGE_DIR MIRROR_PORT" >&2; exit 2; }
launcher=$1 files=$2 stage=$3 port=$4
big_mb="${DEMO_BIG_MB:-300}"

# What a build reports is what the feed compares with.
version_of() {
  local v
  v=$("$1" version | sed -n 's/^Velloran Launcher v\(.*\)$/\1/p')
  [[ -n "$v" ]] || { echo "demo-stage: $1 reports no version" >&2; return 1; }
  echo "$v"
}
version=$(version_of "$launcher")

# Resource files served by the local mirror (the large one is made once).
mkdir -p "$files/files"
printf 'Welcome to the Velloran demo.\nEvery resource here came from the local mirror.\n' > "$files/files/welcome.txt"
if [[ ! -f "$files/files/base-model.bin" || $(stat -c %s "$files/files/base-model.bin") -ne $((big_mb * 1048576)) ]]; then
  echo "Generating a ${big_mb} MiB demo resource..."
  head -c $((big_mb * 1048576)) /dev/urandom > "$files/files/base-model.bin"
fi
head -c 2097152 /dev/urandom > "$files/files/lora-adapter.bin"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/ui-pack/sounds" "$tmp/samples/tracks"
for n in click hover done; do head -c 4096 /dev/urandom > "$tmp/ui-pack/sounds/$n.wav"; done
for n in 1 2 3; do head -c 65536 /dev/urandom > "$tmp/samples/tracks/track-$n.mp3"; done
(cd "$tmp/ui-pack" && rm -f "$files/files/ui-pack.zip" && zip -qr "$files/files/ui-pack.zip" .)
(cd "$tmp/samples" && rm -f "$files/files/sample-tracks.zip" && zip -qr "$files/files/sample-tracks.zip" .)

# A fresh application root: demo/ plus the executable and a generated manifest.
rm -rf "$stage"
cp -r "$repo/demo" "$stage"
cp "$launcher" "$stage/velloran-launcher"
mkdir -p "$stage/engine" "$stage/app/backend" "$stage/app/frontend"

# The version feed: up to date, unless DEMO_UPDATE offers the other build.
mkdir -p "$files/launcher"
rm -f "$files/launcher/velloran-launcher"
if [[ "${DEMO_UPDATE:-0}" == 1 ]]; then
  next="${DEMO_NEXT_LAUNCHER:?DEMO_UPDATE=1 needs DEMO_NEXT_LAUNCHER}"
  next_version=$(version_of "$next")
  [[ "$next_version" != "$version" ]] || { echo "demo-stage: $next has the running version $version" >&2; exit 1; }
  cp "$next" "$files/launcher/velloran-launcher"
  cat > "$files/launcher/version.json" <<JSON
{
  "version": "$next_version",
  "platform": "linux-x64",
  "download_url": "http://127.0.0.1:$port/launcher/velloran-launcher",
  "checksum": "$(sha256sum "$files/launcher/velloran-launcher" | cut -d' ' -f1)",
  "release_notes": "A demo build of the launcher, to try the update flow.",
  "force_update": false
}
JSON
else
  printf '{"version": "%s", "platform": "linux-x64"}\n' "$version" > "$files/launcher/version.json"
fi

size() { stat -c %s "$files/files/$1"; }
sha() { sha256sum "$files/files/$1" | cut -d' ' -f1; }
sed -e "s/@PORT@/$port/g" \
    -e "s/@WELCOME_SIZE@/$(size welcome.txt)/" -e "s/@WELCOME_SHA@/$(sha welcome.txt)/" \
    -e "s/@UIPACK_SIZE@/$(size ui-pack.zip)/" -e "s/@UIPACK_SHA@/$(sha ui-pack.zip)/" \
    -e "s/@BIG_SIZE@/$(size base-model.bin)/" -e "s/@BIG_SHA@/$(sha base-model.bin)/" \
    -e "s/@LORA_SIZE@/$(size lora-adapter.bin)/" -e "s/@LORA_SHA@/$(sha lora-adapter.bin)/" \
    -e "s/@SAMPLES_SIZE@/$(size sample-tracks.zip)/" -e "s/@SAMPLES_SHA@/$(sha sample-tracks.zip)/" \
    "$repo/demo/manifest.template.json" > "$stage/manifest.json"
rm -f "$stage/manifest.template.json"
# The demo's mirror is local: point the probe and the update feed there too.
cat > "$stage/config/settings.json" <<JSON
{
  "probe_url": "http://127.0.0.1:$port/files/welcome.txt",
  "update_feed_url": "http://127.0.0.1:$port/launcher/version.json"
}
JSON
