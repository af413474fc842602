#!/usr/bin/env bash
# Build (incrementally) and run pytest against that build, with the source
# tree's Python package plyxis on the path:
#   tools/devtest.sh NAME [pytest arguments...]
# PLYXIS_TEST_BUILD names the build: the suite stops at once if the modules
# it loads come from anywhere else (tests/build_under_test.py).
set -euo pipefail
name=${1:-dev}
shift || true
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$("$top/tools/devbuild.sh" "$name")
cd "$top"
PLYXIS_TEST_BUILD="$dir" PYTHONPATH="$dir:$top/python${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest "$@"
