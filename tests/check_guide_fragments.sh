#!/usr/bin/env bash
# Compiles every C++ fragment of a guide. Each ```cpp block must follow a
# line "<!-- fragment: KIND -->", KIND one of
#   unit               a translation unit as it stands: compiled
#   program            a whole program: compiled, linked with the kit, and,
#                      with RUN given, run against a served stream
#   statements         statements: compiled in a member function of a node
#                      with `path`, `buffer`, `startTime` and `bytes` at hand
#   excerpt FILE       lines of FILE (below the source folder; "..." stands
#                      for the rest of a line), which the build compiles
# Usage: check_guide_fragments.sh GUIDE SOURCE_DIR CXX INCLUDE_DIR KIT_LIBRARY
#          [VELMOR_RUN MEDIA_SERVER]
set -euo pipefail
guide=$1 source=$2 cxx=$3 include=$4 kit=$5
velmor_run=${6:-} server=${7:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-guide.XXXXXX")
pids=()
cleanup() {
	for pid in "${pids[@]}"; do
		kill "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	done
	rm -rf "$work"
}
trap cleanup EXIT
fail() {
	echo "check_guide_fragments: $*" >&2
	exit 1
}

# Splits the guide into work/N.kind and work/N.cpp, one pair per block.
awk -v out="$work" '
	/^<!-- fragment: .* -->$/ { kind = $0; sub(/^<!-- fragment: /, "", kind); sub(/ -->$/, "", kind); next }
	/^```cpp$/ {
		if (kind == "") { printf "a ```cpp block on line %d has no fragment line before it\n", NR > "/dev/stderr"; bad = 1 }
		n++; inside = 1; print kind > (out "/" n ".kind"); kind = ""; next
	}
	inside && /^```$/ { inside = 0; next }
	inside { print > (out "/" n ".cpp"); next }
	{ if ($0 != "") kind = "" }
	END { if (n == 0) { print "no fragments" > "/dev/stderr"; bad = 1 } exit bad }
' "$guide" || fail "$guide: fragments without a kind"

flags=(-std=c++20 -Wall -Wextra -Werror -I"$include" -I"$include/mediakit" -pthread)
program=""
for kindfile in "$work"/*.kind; do
	n=$(basename "$kindfile" .kind)
	read -r kind argument <"$kindfile"
	fragment=$work/$n.cpp
	case $kind in
	unit)
		"$cxx" "${flags[@]}" -c "$fragment" -o "$work/$n.o" || fail "fragment $n (unit) does not compile"
		;;
	program)
		"$cxx" "${flags[@]}" "$fragment" -o "$work/program$n" "$kit" -Wl,-rpath,"$(dirname "$kit")" ||
			fail "fragment $n (program) does not build"
		program=$work/program$n
		;;
	statements)
		{
			for header in "$include"/mediakit/*.h; do
				echo "#include <mediakit/$(basename "$header")>"
			done
			echo "struct guide_node : BBufferProducer, BMediaEventLooper {"
			echo "  void Run(const char* path, BBuffer* buffer, bigtime_t startTime, size_t bytes);"
			echo "};"
			echo "void guide_node::Run(const char* path, BBuffer* buffer, bigtime_t startTime, size_t bytes) {"
			cat "$fragment"
			echo "(void)path; (void)buffer; (void)startTime; (void)bytes; }"
		} >"$work/$n.wrapped.cpp"
		"$cxx" "${flags[@]}" -Wno-unused-variable -c "$work/$n.wrapped.cpp" -o "$work/$n.o" ||
			fail "fragment $n (statements) does not compile"
		;;
	excerpt)
		file=$source/$argument
		[[ -f $file ]] || fail "fragment $n: no $argument"
		# Read whole before grep looks: a grep that stops at the first
		# match would otherwise cut a pipe short under pipefail.
		sed -e 's/^[[:space:]]*//' "$file" >"$work/$n.source"
		while IFS= read -r line; do
			wanted=$(sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e 's/[[:space:]]*\.\.\.$//' <<<"$line")
			[[ -z $wanted ]] && continue
			grep -qF -- "$wanted" "$work/$n.source" ||
				fail "fragment $n: \"$wanted\" is not in $argument"
		done <"$fragment"
		;;
	*) fail "fragment $n: unknown kind '$kind'" ;;
	esac
done

if [[ -n $velmor_run && -n $program ]]; then
	runtime=$work/runtime
	mkdir -m 700 "$runtime"
	export XDG_RUNTIME_DIR=$runtime VELMOR_MEDIA_SERVER_PATH=$server
	"$server" 2>"$work/server.log" &
	pids+=($!)
	# Listening before any client looks, so that none starts a server of
	# its own that would outlive the test.
	for _ in $(seq 100); do
		[[ -S $runtime/velmor-media-server.socket ]] && break
		sleep 0.05
	done
	"$velmor_run" serve tone --seconds 60 --null 1 >"$work/serve.out" 2>"$work/serve.err" &
	pids+=($!)
	out=""
	for _ in $(seq 100); do
		if out=$("$program" tone 2>&1); then
			break
		fi
		sleep 0.1
	done
	grep -Eq '^tap: [1-9][0-9]* buffers from tone$' <<<"$out" ||
		fail "the program did not count a served stream: $out $(cat "$work/serve.err")"
	echo "$out"
fi
