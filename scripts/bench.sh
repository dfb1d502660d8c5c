#!/usr/bin/env bash
# Builds velmor in Release, without the tests, into build-bench/, and runs
# the benchmarks, which print one table; arguments go to velmor-bench (for
# example --json FILE, or --quick for a shorter run). To see how a machine of
# two processors fares: taskset -c 0,1 ./scripts/bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release \
	-DVELMOR_BUILD_TESTS=OFF >&2
exec "$root/build-bench/bench/velmor-bench" "$@"
