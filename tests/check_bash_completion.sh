#!/usr/bin/env bash
# velmor-run's bash completion, sourced as bash-completion loads it and
# asked as bash asks it, against the built velmor-run.
# Usage: check_bash_completion.sh COMPLETION_FILE VELMOR_RUN
set -euo pipefail
completion=$1 program=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
touch take.wav take.flac libpass.so notes.txt
mkdir addons
# shellcheck source=/dev/null
source "$completion"
[[ $(complete -p velmor-run) == *"-F _velmor_run"* ]] || {
	echo "check_bash_completion: velmor-run has no completion function" >&2
	exit 1
}

failures=0
# `offers "WORDS BEFORE THE CURSOR" "CURRENT WORD" WANTED... [-- UNWANTED...]`
offers() {
	local line=$1 current=$2
	shift 2
	read -r -a COMP_WORDS <<<"$line"
	COMP_WORDS=("$program" "${COMP_WORDS[@]:1}" "$current")
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	COMPREPLY=()
	_velmor_run
	local got=" ${COMPREPLY[*]} " unwanted=0 word
	for word in "$@"; do
		if [[ $word == -- ]]; then
			unwanted=1
			continue
		fi
		if [[ $unwanted == 0 && $got != *" $word "* ]] ||
			[[ $unwanted == 1 && $got == *" $word "* ]]; then
			local what=wanted
			[[ $unwanted == 1 ]] && what=unwanted
			echo "check_bash_completion: '$line $current': $what '$word' in:$got" >&2
			failures=$((failures + 1))
		fi
	done
}

# Every subcommand velmor-run's help names, and the job's options.
subcommands=$("$program" --help | awk '/^Subcommands:/ { s = 1; next } s && /^  [a-z]/ { print $1 }')
[[ -n $subcommands ]] || { echo "check_bash_completion: no subcommands in --help" >&2; exit 1; }
# shellcheck disable=SC2086
offers "velmor-run" "" $subcommands -- --input
offers "velmor-run" "--" --input --output --mode --describe --null --play --jack-server --tolerate-xruns -- serve
offers "velmor-run" "--mo" --mode -- --input
offers "velmor-run --mode" "" offline realtime recording increase-latency decrease-latency drop-data
offers "velmor-run --mode" "re" realtime recording -- offline
offers "velmor-run -i" "" take.wav take.flac jack srt://
offers "velmor-run --output" "t" take.wav take.flac -- jack
offers "velmor-run --addon" "" libpass.so addons -- take.wav
offers "velmor-run --null" "" -- take.wav serve jack
offers "velmor-run --sample-kind" "" float int16 int32
offers "velmor-run --srt-passphrase-file" "n" notes.txt
# A subcommand's own options, after its positional name or before it.
offers "velmor-run serve tone" "--" --tone --output --mode --null -- --describe --json
offers "velmor-run attach" "-" -o --output --null --seconds --play-out -- --tone --mode --input
offers "velmor-run attach tone -o" "" take.wav -- jack
offers "velmor-run attach tone --output" "take." take.wav take.flac
offers "velmor-run list" "--" --json --verbose -- --output
# Once a subcommand is given, no other is offered.
offers "velmor-run attach tone" "" -- serve list
# Each subcommand's every option is offered.
for sub in $subcommands; do
	# shellcheck disable=SC2046
	offers "velmor-run $sub" "-" $("$program" "$sub" --help | awk '
		/^Options:/ { s = 1; next } /^[A-Za-z]/ { s = 0 }
		s && /^  -/ { split($1, n, ","); for (i in n) print n[i] }')
done
if [[ $failures -gt 0 ]]; then
	echo "check_bash_completion: $failures failed" >&2
	exit 1
fi
echo "check_bash_completion: ok"
