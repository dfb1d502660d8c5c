#!/usr/bin/env bash
# Builds velmor in Release, without the tests (the release preset), into
# build-release/, and runs
# the benchmarks, which print one table; arguments go to velmor-bench (for
# example --json FILE, or --quick for a shorter run). GStreamer's tools are
# installed first when missing: velmor-bench runs velmor-run against
# gst-launch-1.0, on two processors and on all of them. To see how a machine
# of two processors fares throughout: taskset -c 0,1 ./scripts/bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --bench
VELMOR_PRESET=release "$root/scripts/build.sh" "$root/build-release" >&2
exec "$root/build-release/bench/velmor-bench" "$@"
