#!/usr/bin/env bash
# CPU per second of stream of an SRT listener serving N callers on loopback:
# velmor-run (a tone, 44100 Hz stereo float in 1024-frame buffers, in real
# time, to --output srt://127.0.0.1:PORT?mode=listener) beside GStreamer's
# srtsink in listener mode fed the same stream by audiotestsrc, with the
# same callers (srt-live-transmit, writing to /dev/null), one after the
# other in the same run. Each server's user and system CPU time is read from
# /proc over SECONDS once every caller has connected.
#
# Usage: bench/srt/srt_listener_bench.sh [VELMOR_RUN] [SECONDS] [COUNT...]
#   (default: build-release/host/velmor-run, else build/host/velmor-run;
#   10 s; 1 8 32 callers). Needs gst-launch-1.0 with srtsink
#   (scripts/setup.sh --bench) and srt-live-transmit (srt-tools).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
run=${1:-}
if [[ -z $run ]]; then
	run=$root/build-release/host/velmor-run
	[[ -x $run ]] || run=$root/build/host/velmor-run
fi
seconds=${2:-10}
shift $(($# > 2 ? 2 : $#))
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(1 8 32)
ticks=$(getconf CLK_TCK)
port=$((40000 + RANDOM % 20000))
server=
callers=()

stop_all() {
	for pid in "${callers[@]}"; do kill "$pid" 2>/dev/null || true; done
	for pid in "${callers[@]}"; do wait "$pid" 2>/dev/null || true; done
	callers=()
	if [[ -n $server ]]; then
		kill "$server" 2>/dev/null || true
		wait "$server" 2>/dev/null || true
		server=
	fi
}
trap stop_all EXIT

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Waits (at most 10 s) until a UDP socket is bound to the port.
wait_bound() {
	local hex
	hex=$(printf ':%04X ' "$1")
	for _ in $(seq 1000); do
		if grep -q "$hex" /proc/net/udp /proc/net/udp6 2>/dev/null; then return 0; fi
		sleep 0.01
	done
	echo "srt_listener_bench: nothing listens on port $1" >&2
	return 1
}

# measure NAME COUNT: the server just started on $port; prints CPU s per s.
measure() {
	wait_bound "$port"
	for _ in $(seq "$2"); do
		srt-live-transmit -q "srt://127.0.0.1:$port" file://con >/dev/null 2>&1 &
		callers+=($!)
	done
	sleep 2
	local before after
	before=$(cpu_ticks "$server")
	sleep "$seconds"
	after=$(cpu_ticks "$server")
	stop_all
	awk -v d=$((after - before)) -v t="$ticks" -v s="$seconds" -v n="$1" -v c="$2" \
		'BEGIN { printf "%-10s %3d callers: %.4f CPU s per s of stream (%.2f ms per s per caller)\n", n, c, d / t / s, d / t / s / c * 1000 }'
}

echo "SRT listener, 44100 Hz stereo float, 1024-frame buffers, $seconds s measured, $(nproc) processors"
for count in "${counts[@]}"; do
	port=$((port + 1))
	"$run" -q --seconds $((seconds + 10)) \
		--output "srt://127.0.0.1:$port?mode=listener" 2>/dev/null &
	server=$!
	measure velmor-run "$count"

	port=$((port + 1))
	gst-launch-1.0 -q audiotestsrc is-live=true samplesperbuffer=1024 \
		! audio/x-raw,format=F32LE,rate=44100,channels=2,layout=interleaved \
		! srtsink "uri=srt://127.0.0.1:$port?mode=listener" \
		wait-for-connection=false >/dev/null 2>&1 &
	server=$!
	measure gstreamer "$count"
done
