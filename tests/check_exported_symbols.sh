#!/usr/bin/env bash
# Fails when the kit's library exports a name that is not part of its public
# interface. Every dynamic symbol the library defines must belong to a class
# or function that the public headers declare (its vtable, type info and
# thunks included); names of the kit's internals (kit_*, kit::,
# buffer_group_core, anonymous namespaces) and of the standard library must
# not appear at all.
# Usage: check_exported_symbols.sh LIBRARY HEADER...
set -euo pipefail
library=$1
shift

# Every identifier the public headers declare or mention.
declare -A public
while read -r word; do
	public[$word]=1
done < <(sed -e 's|//.*||' "$@" | grep -oE '[A-Za-z_][A-Za-z0-9_]*' | sort -u)

count=0
bad=()
while IFS= read -r symbol; do
	# What a sanitizer's instrumentation adds (ODR indicators and the like).
	case $symbol in
	__odr_asan* | __asan* | __tsan* | __ubsan* | __sanitizer*) continue ;;
	esac
	count=$((count + 1))
	name=$symbol
	# What a vtable, type info or thunk is for.
	for prefix in "vtable for " "VTT for " "typeinfo for " "typeinfo name for " \
		"construction vtable for " "non-virtual thunk to " "virtual thunk to " \
		"guard variable for "; do
		name=${name#"$prefix"}
	done
	# Its qualified name, without the parameter list.
	qualified=${name%%(*}
	case $qualified in
	*kit_[a-z]* | kit::* | *buffer_group_core* | *"(anonymous namespace)"* | std::* | __*)
		bad+=("$symbol")
		continue
		;;
	esac
	# The class or function the symbol belongs to: its first identifier.
	head=$(grep -oE '^[A-Za-z_][A-Za-z0-9_]*' <<<"$qualified" || true)
	if [[ -z $head || -z ${public[$head]:-} ]]; then
		bad+=("$symbol")
	fi
done < <(nm -D --defined-only -C "$library" | awk '$2 ~ /^[TtWVDdBbRrui]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }')

if [[ $count -eq 0 ]]; then
	echo "$library: no exported symbols found" >&2
	exit 1
fi
if [[ ${#bad[@]} -gt 0 ]]; then
	echo "$library exports ${#bad[@]} names that are not its public interface:" >&2
	printf '  %s\n' "${bad[@]}" >&2
	exit 1
fi
echo "$library: $count exported symbols, all of the public interface"
