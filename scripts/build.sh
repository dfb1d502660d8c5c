#!/usr/bin/env bash
# Configures and builds velmor with one of the presets of CMakePresets.json
# (default, release, asan, tsan, fuzz) into a build folder.
# Usage: scripts/build.sh [BUILD_DIR] [extra cmake options...]
# Environment: VELMOR_PRESET, the preset (default unless set). BUILD_DIR is
# the preset's own folder unless given: build/ for default, build-PRESET/
# for the others.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${VELMOR_PRESET:-default}
build=${1:-}
shift || true
if [[ -z $build ]]; then
	build=$root/build
	[[ $preset == default ]] || build=$root/build-$preset
fi
if [[ $preset == fuzz ]]; then
	"$root/scripts/setup.sh" --fuzz
else
	"$root/scripts/setup.sh"
fi
jobs=$(nproc 2>/dev/null || echo 2)
(cd "$root" && cmake --preset "$preset" -B "$build" "$@" >/dev/null)
cmake --build "$build" -j "$jobs"
