#!/bin/sh
# Demo post-install step: prepares the (pretend) Python environment.
set -e
mkdir -p python_embeded
echo "demo environment ready" > python_embeded/READY
echo "PYTHONPATH=$PYTHONPATH"
echo "environment prepared in $(pwd)"
