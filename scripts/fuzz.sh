#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each of them for SECONDS
# (600 unless given), one after another, starting from the seed corpus in
# fuzz/corpus/<target>/. New inputs go to a work corpus in the build folder,
# never into the repository. A target that finds a fault leaves its input in
# <build>/artifacts/<target>/, and the script replays it to show why.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
# Environment: VELMOR_FUZZ_DIR, the build folder (build-fuzz); VELMOR_FUZZ_JOBS,
# parallel fuzzing jobs per target (1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
	targets=(fuzz_control_port fuzz_graph fuzz_media_server)
fi
build=${VELMOR_FUZZ_DIR:-$root/build-fuzz}
jobs=${VELMOR_FUZZ_JOBS:-1}

VELMOR_PRESET=fuzz "$root/scripts/build.sh" "$build"

status=0
for target in "${targets[@]}"; do
	work=$build/corpus/$target
	artifacts=$build/artifacts/$target
	log=$build/$target.log
	mkdir -p "$work" "$artifacts"
	rm -f "$artifacts"/* "$build"/fuzz-*.log
	echo "fuzz: $target for $seconds s" >&2
	# -close_fd_mask=3: the nodes' own lines would only slow the fuzzer;
	# libFuzzer and the sanitizers still report on the real standard error.
	args=(-max_total_time="$seconds" -close_fd_mask=3 -print_final_stats=1
		-artifact_prefix="$artifacts/" "$work" "$root/fuzz/corpus/$target")
	if [[ $jobs -gt 1 ]]; then
		args=(-jobs="$jobs" -workers="$jobs" "${args[@]}")
	fi
	if ! (cd "$build" && "$build/fuzz/$target" "${args[@]}") >"$log" 2>&1; then
		status=1
		echo "fuzz: $target FAILED; the end of $log:" >&2
		tail -n 30 "$log" >&2
		for input in "$artifacts"/*; do
			[[ -f $input ]] || continue
			echo "fuzz: replaying $input:" >&2
			"$build/fuzz/$target" "$input" 2>&1 | grep -v '^Velmor' | tail -n 25 >&2 || true
		done
		continue
	fi
	cat "$build"/fuzz-*.log >>"$log" 2>/dev/null || true
	runs=$(grep -h 'stat::number_of_executed_units' "$log" | awk '{s += $2} END {print s + 0}')
	rate=$(grep -h 'stat::average_exec_per_sec' "$log" | awk '{s += $2} END {print s + 0}')
	coverage=$(grep -hoE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
	echo "fuzz: $target: $runs runs, $rate runs/s, $coverage" >&2
done
exit $status
