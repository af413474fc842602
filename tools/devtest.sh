#!/usr/bin/env bash
# Build (incrementally) and run pytest against that build, with the source
# tree's Python package plyxis on the path:
#   tools/devtest.sh NAME [pytest arguments...]
set -euo pipefail
name=${1:-dev}
shift || true
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$("$top/tools/devbuild.sh" "$name")
cd "$top"
PYTHONPATH="$dir:$top/python${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest "$@"
