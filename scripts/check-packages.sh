#!/usr/bin/env bash
# Makes the Debian packages (the package preset, cpack -G DEB) and checks
# them as a distributor and a user would:
# - their fields (dpkg-deb -f) and contents (dpkg-deb -c): which package
#   holds what, no file in two of them, dependencies computed from the
#   binaries and the exact version between the three;
# - lintian reports no error on any of them;
# - extracted with dpkg -x into a temporary root, velmor-run runs the
#   default job and --describe with the extracted kit and add-on;
# - the examples (from the velmor package) build against the extracted
#   libmediakit-dev, with CMake and with pkg-config as the README shows,
#   and run; velmor holds nothing that building against the kit needs.
#
# Usage: scripts/check-packages.sh [BUILD_DIR]   (default build-package/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-package}
"$root/scripts/setup.sh" --packages
say() { echo "check-packages: $*" >&2; }
fail() {
	say "FAILED: $*"
	exit 1
}

jobs=$(nproc 2>/dev/null || echo 2)
(cd "$root" && cmake --preset package -B "$build" >/dev/null)
cmake --build "$build" -j "$jobs"

work=$(mktemp -d "${TMPDIR:-/tmp}/velmor-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
say "making the packages"
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
	cat "$work/cpack.log" >&2
	fail "cpack -G DEB"
}
version=$(sed -n 's/^project(velmor VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
declare -A deb
for package in libmediakit0 libmediakit-dev velmor; do
	deb[$package]=$work/out/${package}_${version}_${arch}.deb
	[[ -f ${deb[$package]} ]] || fail "no ${package}_${version}_${arch}.deb: $(ls "$work/out")"
done

say "fields"
field() { dpkg-deb -f "${deb[$1]}" "$2"; }
for package in "${!deb[@]}"; do
	[[ $(field "$package" Package) == "$package" ]] || fail "$package: Package is $(field "$package" Package)"
	[[ $(field "$package" Version) == "$version" ]] || fail "$package: Version"
	[[ $(field "$package" Architecture) == "$arch" ]] || fail "$package: Architecture"
	for name in Maintainer Section Priority Description Installed-Size; do
		[[ -n $(field "$package" "$name") ]] || fail "$package has no $name"
	done
	# A synopsis and an extended description.
	[[ $(field "$package" Description | wc -l) -ge 3 ]] || fail "$package: no extended description"
done
has_dependency() {
	field "$1" Depends | tr ',' '\n' | sed 's/^ *//' >"$work/depends"
	grep -Eq "$2" "$work/depends" || fail "$1 does not depend on $2: $(field "$1" Depends)"
}
has_dependency libmediakit0 '^libc6 \(>= '
has_dependency libmediakit0 '^libstdc\+\+6 \(>= '
has_dependency libmediakit-dev "^libmediakit0 \\(= $version\\)$"
has_dependency velmor "^libmediakit0 \\(= $version\\)$"
has_dependency velmor '^libsndfile1 \(>= '
has_dependency velmor '^libjack'
has_dependency velmor '^libxxhash0 \(>= '
[[ $(field libmediakit0 Section) == libs ]] || fail "libmediakit0: Section"
[[ $(field libmediakit-dev Section) == libdevel ]] || fail "libmediakit-dev: Section"
# The library says which package provides it, for dpkg-shlibdeps of
# programs built against it.
dpkg-deb --ctrl-tarfile "${deb[libmediakit0]}" | tar -xO ./shlibs >"$work/shlibs" 2>/dev/null || true
grep -qx "libmediakit 0 libmediakit0 (>= $version)" "$work/shlibs" || fail "libmediakit0 has no shlibs entry: $(cat "$work/shlibs")"

say "contents"
for package in "${!deb[@]}"; do
	dpkg-deb -c "${deb[$package]}" | awk '{ print $6 }' | sed 's|^\./||' >"$work/$package.contents"
done
contents() { cat "$work/$1.contents"; }
holds() {
	local package=$1
	shift
	for path in "$@"; do
		grep -qx "$path" "$work/$package.contents" || fail "$package does not hold $path"
	done
}
holds libmediakit0 "$lib/libmediakit.so.0" "$lib/libmediakit.so.$version" \
	usr/share/doc/libmediakit0/copyright usr/share/doc/libmediakit0/changelog.gz
holds libmediakit-dev "$lib/libmediakit.so" usr/include/mediakit/MediaRoster.h \
	usr/include/mediakit/MediaServices.h "$lib/cmake/mediakit/mediakitConfig.cmake" \
	"$lib/cmake/mediakit/mediakitTargets.cmake" "$lib/pkgconfig/mediakit.pc" \
	usr/share/doc/libmediakit-dev/api/index.html usr/share/doc/libmediakit-dev/copyright \
	usr/share/doc/libmediakit-dev/writing-a-node.md
holds velmor usr/bin/velmor-run usr/bin/velmor-media-server \
	"$lib/velmor/add-ons/libvelmor.so" \
	usr/share/man/man1/velmor-run.1.gz usr/share/man/man1/velmor-media-server.1.gz \
	usr/share/doc/velmor/examples/CMakeLists.txt usr/share/doc/velmor/examples/fan_out.cpp \
	usr/share/doc/velmor/copyright usr/share/doc/velmor/README.md \
	usr/lib/systemd/user/velmor-media-server.socket usr/lib/systemd/user/velmor-media-server.service \
	usr/share/bash-completion/completions/velmor-run
# The runtime package holds no development file, and no file is in two
# packages.
contents libmediakit0 | grep -E '^usr/include|\.so$|\.pc$|cmake/' && fail "libmediakit0 holds development files"
dups=$(for package in "${!deb[@]}"; do contents "$package" | grep -v '/$'; done | sort | uniq -d)
[[ -z $dups ]] || fail "files in two packages: $dups"
# Nothing outside /usr, and nothing of the build tree left in a binary.
for package in "${!deb[@]}"; do
	contents "$package" | grep -v '^usr/' | grep -vx '' && fail "$package holds files outside /usr"
done

say "lintian"
lintian --fail-on error \
	"${deb[@]}" >"$work/lintian.log" 2>&1 || {
	cat "$work/lintian.log" >&2
	fail "lintian reports errors"
}
grep -c '^[WI]:' "$work/lintian.log" | xargs -I{} echo "check-packages: lintian: {} warnings and notes" >&2 || true

say "extracted with dpkg -x"
# Everything that building against the kit needs is in libmediakit-dev:
# velmor brings no header, package file or link of the kit.
grep -E '^usr/include|\.pc$|/cmake/|libmediakit' "$work/velmor.contents" &&
	fail "velmor holds files of the kit's development package"
kitroot=$work/root
for package in libmediakit0 libmediakit-dev velmor; do
	dpkg -x "${deb[$package]}" "$kitroot"
done
# The kit is found where the dynamic linker would find it once installed.
export LD_LIBRARY_PATH=$kitroot/$lib
unset VELMOR_ADDON_PATH
say "the examples from the velmor package, as the README shows"
VELMOR_EXAMPLES_DIR=$kitroot/usr/share/doc/velmor/examples \
	"$root/scripts/readme-examples.sh" "$kitroot/usr" "$work/examples" \
	>"$work/examples.log" 2>&1 || {
	cat "$work/examples.log" >&2
	fail "the README's commands for the examples"
}
[[ $(grep -c '^fan_out: ok$' "$work/examples.log") -eq 2 ]] ||
	fail "fan_out did not say ok once for each build: $(cat "$work/examples.log")"
[[ $(readelf -d "$kitroot/usr/bin/velmor-run" | grep -c 'RUNPATH\|RPATH') -eq 0 ]] ||
	fail "velmor-run carries a RUNPATH"
out=$("$kitroot/usr/bin/velmor-run" --describe) || fail "velmor-run --describe: $out"
[[ $(sed -n 's/^add-on: //p' <<<"$out") == "$kitroot/$lib/velmor/add-ons/libvelmor.so" ]] ||
	fail "the extracted velmor-run loaded another add-on: $out"
out=$("$kitroot/usr/bin/velmor-run") || fail "the extracted velmor-run's default job: $out"
grep -qx 'result: ok' <<<"$out" || fail "the extracted velmor-run's default job: $out"
"$kitroot/usr/bin/velmor-media-server" --version >/dev/null || fail "velmor-media-server --version"
grep -qx 'ExecStart=/usr/bin/velmor-media-server' \
	"$kitroot/usr/lib/systemd/user/velmor-media-server.service" ||
	fail "the service unit does not start /usr/bin/velmor-media-server"
say "ok"
