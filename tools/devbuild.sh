#!/usr/bin/env bash
# Incremental development build of both extension modules into a build
# directory of its own: tools/devbuild.sh [NAME] [extra cmake -D options...]
# The modules land in /tmp/plyxis-build-NAME; put that on PYTHONPATH.
set -euo pipefail
name=${1:-dev}
shift || true
top=$(cd "$(dirname "$0")/.." && pwd)
dir=/tmp/plyxis-build-$name
# A build directory belongs to one checkout.  One made for another checkout
# that still exists is refused (removing it would break that checkout's
# runs); one whose checkout is gone is started afresh.
if [ -f "$dir/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$top" "$dir/CMakeCache.txt"; then
  other=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt")
  if [ -n "$other" ] && [ -f "$other/CMakeLists.txt" ]; then
    echo "devbuild: $dir is the build of $other; choose another NAME" >&2
    exit 1
  fi
  rm -rf "$dir"
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="$(command -v python3)" "$@" >/dev/null
fi
cmake --build "$dir" -- -j4 >&2
echo "$dir"
