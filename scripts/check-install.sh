#!/usr/bin/env bash
# Checks the installed kit as a user gets it: installs a build into a
# temporary prefix, moves the prefix to another path, and there
# - runs the installed velmor-run's default job (and --describe, which must
#   load the installed add-on, with the installed kit);
# - builds the examples as an outside project, with CMake (find_package)
#   and with pkg-config, and runs them.
#
# Usage: scripts/check-install.sh [BUILD_DIR]
#   With BUILD_DIR, that build is used as it is (ctest runs it so);
#   without, build/ is built first, as scripts/test.sh builds it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ $# -ge 1 ]]; then
	build=$(cd "$1" && pwd)
else
	build=${VELMOR_BUILD_DIR:-$root/build}
	"$root/scripts/build.sh" "$build" ${VELMOR_CMAKE_ARGS:-} >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
say() { echo "check-install: $*" >&2; }
fail() {
	say "FAILED: $*"
	exit 1
}

say "installing into $work/staged"
cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/moved"
prefix=$work/moved
# Nothing may reach back into the build tree or the first prefix.
unset VELMOR_ADDON_PATH LD_LIBRARY_PATH

say "the installed velmor-run, moved to $prefix"
kit=$(ldd "$prefix/bin/velmor-run" | awk '/libmediakit/ { print $3 }')
[[ $kit == "$prefix"/* ]] || fail "velmor-run loads the kit from '$kit', not from $prefix"
"$prefix/bin/velmor-run" --version
out=$("$prefix/bin/velmor-run" --describe) || fail "velmor-run --describe"
addon=$(sed -n 's/^add-on: //p' <<<"$out")
[[ $addon == "$prefix"/* ]] || fail "velmor-run loaded the add-on '$addon', not one in $prefix"
out=$("$prefix/bin/velmor-run") || fail "velmor-run's default job: $out"
grep -qx 'result: ok' <<<"$out" || fail "velmor-run's default job: $out"
# Every other installed program at least starts from the moved prefix.
for program in "$prefix"/bin/*; do
	[[ $program == */velmor-run ]] && continue
	name=$(basename "$program")
	"$program" --help >/dev/null || fail "$name --help"
	version=$("$program" --version) || fail "$name --version"
	[[ $version == "$name "* ]] || fail "$name --version printed '$version'"
done
for page in "$prefix"/share/man/man1/*.1.gz; do
	[[ -e $page ]] || continue
	man -l "$page" 2>/dev/null | grep -q "$(basename "$page" .1.gz)" ||
		say "note: the manual page $(basename "$page") did not render"
done

say "the examples, with CMake and with pkg-config, as the README shows"
"$root/scripts/readme-examples.sh" "$prefix" "$work/examples-build" >"$work/examples.log" 2>&1 || {
	cat "$work/examples.log" >&2
	fail "the README's commands for the examples"
}
[[ $(grep -c '^fan_out: ok$' "$work/examples.log") -eq 2 ]] ||
	fail "fan_out did not say ok once for each build: $(cat "$work/examples.log")"

# The installed headers, all of them: nothing they include may be
# missing from the installation.
export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name mediakit.pc -print -quit)")
for header in "$prefix"/include/mediakit/*.h; do
	echo "#include <mediakit/$(basename "$header")>"
done >"$work/all_headers.cpp"
# shellcheck disable=SC2046
c++ -std=c++20 -fsyntax-only $(pkg-config --cflags mediakit) "$work/all_headers.cpp" ||
	fail "the installed headers do not compile on their own"

say "ok"
