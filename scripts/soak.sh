#!/usr/bin/env bash
# Builds velmor and runs the soak: a stream through two Velmor nodes for
# SECONDS (60 unless given) while consumers come and go, checked at the end
# for anything lost, corrupted or leaked. Not part of CI.
# Usage: scripts/soak.sh [SECONDS [SEED]]
# Environment: VELMOR_BUILD_DIR and VELMOR_CMAKE_ARGS as for scripts/test.sh,
# e.g. VELMOR_BUILD_DIR=build-tsan VELMOR_CMAKE_ARGS=-DVELMOR_SANITIZE=thread.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMOR_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$build" ${VELMOR_CMAKE_ARGS:-} >&2
exec "$build/fuzz/velmor-soak" "$@"
