#!/usr/bin/env bash
# Builds velmor in Release, without the tests (the release preset), into
# build-release/, and runs
# the benchmarks, which print one table; arguments go to velmor-bench (for
# example --json FILE, or --quick for a shorter run). To see how a machine of
# two processors fares: taskset -c 0,1 ./scripts/bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
VELMOR_PRESET=release "$root/scripts/build.sh" "$root/build-release" >&2
exec "$root/build-release/bench/velmor-bench" "$@"
