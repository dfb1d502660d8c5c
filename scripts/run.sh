#!/usr/bin/env bash
# Builds velmor and runs its main job; arguments go to velmor-run.
# With no arguments it runs the built-in default job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build" >&2
exec "$root/build/host/velmor-run" "$@"
