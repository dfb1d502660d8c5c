#!/usr/bin/env bash
# The manual pages, as man renders them, have the sections and entries
# users look for.
# Usage: check_manual_pages.sh VELMOR_RUN_PAGE MEDIA_SERVER_PAGE VELMOR_RUN
set -euo pipefail
fail() {
	echo "check_manual_pages: $*" >&2
	exit 1
}
# Wide enough that no line is broken or hyphenated.
render() { MANWIDTH=1000 man -l "$1" 2>/dev/null; }

# `section PAGE TEXT NAME`: the section NAME of the rendered TEXT.
section() {
	awk -v name="$2" '
		/^[A-Z][A-Z ]*$/ { inside = ($0 == name); next }
		inside { print }
	' <<<"$1"
}
has_section() {
	local text=$1 page=$2 name=$3
	shift 3
	local body
	body=$(section "$text" "$name")
	[[ -n $body ]] || fail "$page has no $name section"
	for wanted in "$@"; do
		grep -qF -- "$wanted" <<<"$body" || fail "$page: $name does not say '$wanted'"
	done
}

run=$(render "$1")
has_section "$run" velmor-run ENVIRONMENT VELMOR_ADDON_PATH VELMOR_MEDIA_SERVER \
	VELMOR_MEDIA_SERVER_PATH VELMOR_DEBUG XDG_RUNTIME_DIR JACK_DEFAULT_SERVER
# Every subcommand the program has, with its usage line.
subcommands=$("$3" --help | awk '/^Subcommands:/ { s = 1; next } /^[^ ]/ { s = 0 } s && /^  [a-z]/ { print $1 }')
[[ -n $subcommands ]] || fail "velmor-run --help lists no subcommand"
for subcommand in $subcommands; do
	has_section "$run" velmor-run COMMANDS "velmor-run $subcommand" "Usage: velmor-run $subcommand"
done
has_section "$run" velmor-run FILES velmor/add-ons/libvelmor.so velmor-media-server.socket \
	share/doc/velmor/examples
has_section "$run" velmor-run JACK xruns "exit status 4" "--tolerate-xruns"
has_section "$run" velmor-run SIGNALS SIGINT SIGTERM SIGHUP SIGQUIT "--input jack" "exit status 0"
has_section "$run" velmor-run "SEE ALSO" "velmor-media-server(1)" share/doc/velmor/README.md \
	share/doc/libmediakit-dev/writing-a-node.md

server=$(render "$2")
has_section "$server" velmor-media-server SOCKET velmor-media-server.socket velmor-media-server.lock
has_section "$server" velmor-media-server "RUNTIME FOLDER" XDG_RUNTIME_DIR /tmp/velmor-UID 0700
has_section "$server" velmor-media-server ACTIVATION "by hand" "on demand" "by systemd" LISTEN_FDS \
	"velmor-media-server.socket"
has_section "$server" velmor-media-server LOG --verbose journalctl velmor-media-server.log
has_section "$server" velmor-media-server "SECURITY MODEL" SO_PEERCRED memfd 0600
has_section "$server" velmor-media-server ENVIRONMENT XDG_RUNTIME_DIR LISTEN_FDS
has_section "$server" velmor-media-server FILES velmor-media-server.socket lib/systemd/user
has_section "$server" velmor-media-server "SEE ALSO" "velmor-run(1)" "systemd.socket(5)"
has_section "$server" velmor-media-server OPTIONS --idle-time --verbose
echo "check_manual_pages: ok"
