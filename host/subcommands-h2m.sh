#!/usr/bin/env bash
# Writes a help2man include file with a COMMANDS section: the help of each
# subcommand that `PROGRAM --help` lists, as the program prints it, so the
# manual page follows the command tree.
# Usage: subcommands-h2m.sh PROGRAM OUTPUT
set -euo pipefail
program=$1 output=$2
name=$(basename "$program")
# Text as roff shows it verbatim: backslashes doubled, and a line that
# starts with a dot or a quote kept from being read as a request.
escape() { sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }
{
	echo "[COMMANDS]"
	echo "Each subcommand takes its own options after its name; \\fB$name SUBCOMMAND \\-\\-help\\fR prints them."
	LC_ALL=C.UTF-8 "$program" --help | awk '/^Subcommands:/ { s = 1; next } /^[^ ]/ { s = 0 } s && /^  [a-z]/ { print $1 }' |
		while read -r subcommand; do
			echo ".SS \"$name $subcommand\""
			echo ".nf"
			LC_ALL=C.UTF-8 "$program" "$subcommand" --help | escape
			echo ".fi"
		done
} >"$output.tmp"
mv "$output.tmp" "$output"
