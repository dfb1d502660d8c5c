#!/usr/bin/env bash
# The systemd user units as installed, with ExecStart pointed at the built
# server, pass systemd-analyze verify.
# Usage: check_systemd_units.sh SOCKET_UNIT SERVICE_UNIT SERVER
set -euo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-units.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
mkdir "$work/units" "$work/runtime"
chmod 700 "$work/runtime"
cp "$1" "$work/units/"
sed "s|^ExecStart=[^ ]*|ExecStart=$3|" "$2" >"$work/units/$(basename "$2")"
grep -q '^ListenSequentialPacket=%t/velmor-media-server.socket$' "$work/units/$(basename "$1")"
XDG_RUNTIME_DIR=$work/runtime systemd-analyze verify --user --man=no \
	"$work/units/$(basename "$1")" "$work/units/$(basename "$2")"
