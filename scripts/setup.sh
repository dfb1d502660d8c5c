#!/usr/bin/env bash
# Installs the Debian packages velmor needs, when any is missing.
# As root it runs apt-get; otherwise it prints the command to run and stops.
# Usage: scripts/setup.sh [--fuzz]   (--fuzz adds clang and its runtime)
set -euo pipefail

packages=(cmake g++ ninja-build pkg-config binutils
	libgtest-dev libgmock-dev libbenchmark-dev
	libcli11-dev libsndfile1-dev librapidcheck-dev
	doxygen help2man)
if [[ "${1:-}" == "--fuzz" ]]; then
	packages+=(clang libclang-rt-14-dev)
fi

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
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
