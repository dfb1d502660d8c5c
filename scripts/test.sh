#!/usr/bin/env bash
# Builds velmor and runs its tests (with ctest; in a build without
# sanitizers these include installing the build into a moved prefix and
# building the examples against it).
# Environment: VELMOR_PRESET, the preset to build with (default; asan and
# tsan for the sanitizer builds); VELMOR_BUILD_DIR, the build folder (the
# preset's own unless set); VELMOR_CMAKE_ARGS, more cmake options.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${VELMOR_PRESET:-default}
default_build=$root/build
[[ $preset == default ]] || default_build=$root/build-$preset
build=${VELMOR_BUILD_DIR:-$default_build}
# shellcheck disable=SC2086
"$root/scripts/build.sh" "$build" ${VELMOR_CMAKE_ARGS:-}
jobs=$(nproc 2>/dev/null || echo 2)
cd "$build"
ctest --output-on-failure -j "$jobs"
