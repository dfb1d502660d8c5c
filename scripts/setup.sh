#!/usr/bin/env bash
# Installs the Debian packages velmor needs, when any is missing.
# As root it runs apt-get; otherwise it prints the command to run and stops.
# Usage: scripts/setup.sh [--fuzz] [--bench] [--packages]
#   --fuzz adds clang and its runtime; --bench adds GStreamer's command-line
#   tools, base plugins and development files, which velmor-bench compares
#   velmor-run against (gst-launch-1.0, and velmor-gst-peer built against
#   GStreamer's library), and PipeWire with its JACK layer, which
#   velmor-fanout-bench runs beside JACK, and GStreamer's srtsink, which
#   bench/srt/srt_listener_bench.sh runs beside velmor-run; --packages adds
#   what making and checking the Debian packages needs (dpkg-shlibdeps,
#   file, lintian).
set -euo pipefail

# libsrt in its GnuTLS build, the one Debian's ffmpeg links; ffmpeg and
# srt-tools are the SRT peers of the tests.
packages=(cmake g++ ninja-build make pkg-config binutils
	libgtest-dev libgmock-dev libbenchmark-dev
	libcli11-dev libsndfile1-dev librapidcheck-dev libxxhash-dev
	nlohmann-json3-dev graphviz sox libsoxr-dev libsamplerate0-dev
	doxygen help2man man-db
	jackd2 libjack-jackd2-dev
	libsrt-gnutls-dev ffmpeg srt-tools)
for option in "$@"; do
	case "$option" in
	--fuzz) packages+=(clang libclang-rt-14-dev) ;;
	--bench) packages+=(gstreamer1.0-tools gstreamer1.0-plugins-base
		libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
		pipewire pipewire-jack gstreamer1.0-plugins-bad) ;;
	--packages) packages+=(dpkg-dev file lintian) ;;
	*)
		echo "velmor: setup.sh: unknown option $option" >&2
		exit 2
		;;
	esac
done

missing=()
for p in "${packages[@]}"; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
		missing+=("$p")
	fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
	echo "velmor: missing packages: ${missing[*]}" >&2
	echo "velmor: install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
	exit 1
fi
echo "velmor: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to allow real-time scheduling; the JACK tests run
# their own servers without it, so the answer is no.
echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
