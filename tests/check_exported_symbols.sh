#!/usr/bin/env bash
# Checks the kit's exported interface against its public headers, both ways:
# - every dynamic symbol the library exports must belong to a class or
#   function the public headers declare (its vtable, type info and thunks
#   included); names of the kit's internals (kit_*, kit::,
#   buffer_group_core, anonymous namespaces) and of the standard library
#   must not appear at all;
# - given the kit's build with every symbol visible (--all LIBRARY), every
#   function and static member of a class or function the public headers
#   define must be exported too, so that a declaration added to a public
#   header without MEDIAKIT_EXPORT is noticed.
# Usage: check_exported_symbols.sh LIBRARY [--all ALL_VISIBLE_LIBRARY] HEADER...
set -euo pipefail
library=$1
shift
everything=
if [[ ${1:-} == --all ]]; then
	everything=$2
	shift 2
fi

# Every identifier the public headers declare or mention.
declare -A public
while read -r word; do
	public[$word]=1
done < <(sed -e 's|//.*||' "$@" | grep -oE '[A-Za-z_][A-Za-z0-9_]*' | sort -u)

# Demangled names of the defined dynamic symbols of kinds $2 in library $1.
symbols() {
	nm -D --defined-only -C "$1" | awk -v kinds="$2" '$2 ~ kinds { $1 = ""; $2 = ""; sub(/^  /, ""); print }'
}

# The class or function a symbol belongs to: its first identifier, after
# what a vtable, type info or thunk is for. Empty for a sanitizer's own.
head_of() {
	local name=$1
	case $name in
	__odr_asan* | __asan* | __tsan* | __ubsan* | __sanitizer*) return ;;
	esac
	for prefix in "vtable for " "VTT for " "typeinfo for " "typeinfo name for " \
		"construction vtable for " "non-virtual thunk to " "virtual thunk to " \
		"guard variable for "; do
		name=${name#"$prefix"}
	done
	# Its qualified name, without the parameter list.
	name=${name%%(*}
	case $name in
	*kit_[a-z]* | kit::* | *buffer_group_core* | *"(anonymous namespace)"* | std::* | __*)
		echo "!internal"
		return
		;;
	esac
	grep -oE '^[A-Za-z_][A-Za-z0-9_]*' <<<"$name" || echo "!none"
}

count=0
bad=()
while IFS= read -r symbol; do
	head=$(head_of "$symbol")
	[[ -z $head ]] && continue
	count=$((count + 1))
	if [[ $head == !* || -z ${public[$head]:-} ]]; then
		bad+=("$symbol")
	fi
done < <(symbols "$library" '^[TtWVDdBbRrui]$')

if [[ $count -eq 0 ]]; then
	echo "$library: no exported symbols found" >&2
	exit 1
fi
status=0
if [[ ${#bad[@]} -gt 0 ]]; then
	echo "$library exports ${#bad[@]} names that are not its public interface:" >&2
	printf '  %s\n' "${bad[@]}" >&2
	status=1
fi

if [[ -n $everything ]]; then
	# The classes the headers define (with a body) and the functions they
	# declare at file scope.
	declare -A defined
	while read -r word; do
		defined[$word]=1
	done < <(sed -e 's|//.*||' "$@" |
		grep -oE '^(class|struct)( MEDIAKIT_EXPORT)? [A-Za-z_][A-Za-z0-9_]*( final)? *[:{]' |
		sed -E 's/^(class|struct)( MEDIAKIT_EXPORT)? ([A-Za-z_0-9]+).*/\3/'
		sed -e 's|//.*||' "$@" | grep -E '^[A-Za-z_]' | grep -vE '^(typedef|using|class|struct|enum|namespace|template|constexpr|extern)' |
		grep -oE '[A-Za-z_][A-Za-z0-9_]*\(' | tr -d '(')
	declare -A exported
	while IFS= read -r symbol; do
		exported[$symbol]=1
	done < <(symbols "$library" '^[TDRB]$')
	missing=()
	# Strong symbols only: inline functions are weak, and stay hidden.
	while IFS= read -r symbol; do
		head=$(head_of "$symbol")
		[[ -z $head || $head == !* || -z ${defined[$head]:-} ]] && continue
		[[ -n ${exported[$symbol]:-} ]] || missing+=("$symbol")
	done < <(symbols "$everything" '^[TDRB]$')
	if [[ ${#missing[@]} -gt 0 ]]; then
		echo "$library does not export ${#missing[@]} names the public headers declare (MEDIAKIT_EXPORT missing?):" >&2
		printf '  %s\n' "${missing[@]}" >&2
		status=1
	fi
fi
[[ $status -eq 0 ]] && echo "$library: $count exported symbols, all of the public interface"
exit $status
