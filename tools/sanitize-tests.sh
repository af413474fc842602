#!/usr/bin/env bash
# Build both extension modules with AddressSanitizer and
# UndefinedBehaviorSanitizer (with the real-to-integer conversion check, and
# the bounds checks of the 1-based arrays on too) and run pytest against that
# build, with the source tree's Python package `plyxis` on the path:
#   tools/sanitize-tests.sh [pytest arguments...]
# Any sanitizer report aborts the process, so it fails the run.
#
# CPython itself is not instrumented, so the sanitizer runtime must be the
# first library loaded: it is preloaded.  Leak detection is off because the
# interpreter keeps its allocations until exit by design.
#
# The build folder is /tmp/plyxis-build-asan-<checkout>-<hash of its path>,
# one per checkout, so that runs in two checkouts never share (and clobber)
# one build.  PLYXIS_TEST_BUILD names it: the suite stops at once if the
# modules it loads come from anywhere else (an editable install's import
# hook, for one, comes before PYTHONPATH).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
name=asan-$(basename "$top")-$(printf '%s' "$top" | sha256sum | cut -c1-8)
dir=$("$top/tools/devbuild.sh" "$name" -DPLYXIS_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
cd "$top"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
PLYXIS_TEST_BUILD="$dir" PYTHONPATH="$dir:$top/python${PYTHONPATH:+:$PYTHONPATH}" LD_PRELOAD="$asan $ubsan" \
  python3 -m pytest -p no:cacheprovider "$@"
