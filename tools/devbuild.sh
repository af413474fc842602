#!/usr/bin/env bash
# Incremental development build of both extension modules into a build
# directory of its own: tools/devbuild.sh [NAME] [extra cmake -D options...]
# The modules land in /tmp/plyxis-build-NAME; put that on PYTHONPATH.
set -euo pipefail
name=${1:-dev}
shift || true
top=$(cd "$(dirname "$0")/.." && pwd)
dir=/tmp/plyxis-build-$name
# A build directory made for another checkout is started afresh, so that a
# clone never builds the sources of a different tree.
if [ -f "$dir/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$top" "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="$(command -v python3)" "$@" >/dev/null
fi
cmake --build "$dir" -- -j4 >&2
echo "$dir"
