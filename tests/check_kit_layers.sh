#!/usr/bin/env bash
# The kit's internal includes point down its layers: wire/ (lowest), then
# transport/, buffers/ and nodes/. A file may include a header of its own
# folder or of a lower one; an include that climbs to a higher folder must
# have a comment on the line above it that says why. wire/ includes nothing
# of the kit but its public headers and other wire/ headers. Prints each
# offending include as FILE:LINE: TEXT and fails when there is one.
# Usage: check_kit_layers.sh KIT_SOURCE_DIR (platform/, holding src/ and
# include/)
set -euo pipefail
kit=$1
declare -A rank=([wire]=0 [transport]=1 [buffers]=2 [nodes]=3)
bad=0
for folder in wire transport buffers nodes; do
	for file in "$kit/src/$folder"/*; do
		previous=
		number=0
		while IFS= read -r line; do
			number=$((number + 1))
			if [[ $line =~ ^#include\ \"([^\"]+)\" ]]; then
				target=${BASH_REMATCH[1]}
				verdict=
				if [[ $target == */* ]]; then
					into=${target%%/*}
					if [[ -z ${rank[$into]+set} ]]; then
						verdict="no layer of the kit"
					elif ((rank[$into] > rank[$folder])) && [[ ! $previous =~ ^[[:space:]]*// ]]; then
						verdict="climbs from $folder/ to $into/ without a comment"
					fi
				elif [[ ! -e $kit/include/$target ]]; then
					if [[ $folder == wire ]]; then
						verdict="wire/ includes a header of the kit's own"
					elif [[ ! -e $kit/src/$target ]]; then
						verdict="no header of the kit"
					fi
				fi
				if [[ -n $verdict ]]; then
					echo "${file#"$kit/"}:$number: $line: $verdict"
					bad=1
				fi
			fi
			previous=$line
		done <"$file"
	done
done
exit $bad
