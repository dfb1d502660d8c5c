#!/usr/bin/env bash
# Builds velmor and runs its tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMOR_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$build" ${VELMOR_CMAKE_ARGS:-}
jobs=$(nproc 2>/dev/null || echo 2)
cd "$build"
ctest --output-on-failure -j "$jobs"
