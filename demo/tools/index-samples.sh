#!/bin/sh
# Demo post-install step: writes an index of the unpacked sample tracks.
set -e
ls assets/samples > assets/samples/INDEX.txt
echo "indexed $(wc -l < assets/samples/INDEX.txt) files"
