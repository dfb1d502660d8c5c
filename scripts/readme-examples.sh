#!/usr/bin/env bash
# Builds and runs the examples exactly as the README shows it (the block
# between "<!-- examples: start -->" and "<!-- examples: end -->"), against
# the installed kit in PREFIX, in a copy of examples/ inside WORK.
# Usage: scripts/readme-examples.sh PREFIX WORK
# Environment: anything the block needs beyond PREFIX (LD_LIBRARY_PATH for
# a kit extracted from a package, say).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -eq 2 ]] || {
	echo "usage: $0 PREFIX WORK" >&2
	exit 2
}
export PREFIX=$1
work=$2
block=$(sed -n '/^<!-- examples: start -->$/,/^<!-- examples: end -->$/p' "$root/README.md" |
	sed -e '/^<!--/d' -e '/^```/d')
[[ -n $block ]] || {
	echo "readme-examples: no examples block in README.md" >&2
	exit 1
}
mkdir -p "$work"
rm -rf "$work/examples"
cp -r "${VELMOR_EXAMPLES_DIR:-$root/examples}" "$work/examples"
cd "$work"
# The block runs as a user would type it, stopping at the first failure.
bash -euo pipefail -c "$block"
