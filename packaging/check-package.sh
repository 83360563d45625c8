#!/usr/bin/env bash
# Builds the three Debian packages in build-pkg exactly as the README says
# (CMakePresets.json's "package": Release, /usr, Debian's multiarch library
# folder) and checks them:
#   - libvesk32-1 holds libvesk32.so.1 (the file libvesk32.so.VERSION)
#     exporting the eleven entry points and nothing else, with its symbols
#     file; libvesk32-dev the header, the libvesk32.so link, vesk32.pc and
#     the CMake package; vesk32t the programs, depending on libvesk32-1;
#   - apt would install the three together (a dry run: nothing is installed
#     on this machine);
#   - lintian finds no error and no warning in any of them, and the
#     overrides that stay give their reasons and leave the soname and
#     shared-library tags alone;
#   - every manual page's heading names the project's version and one date,
#     and no page holds a stray control character or draws a groff warning;
#   - unpacked together into a temporary root, the test tool started from
#     there on the offscreen platform is still running after two seconds
#     with the library mapped from the unpacked tree, vesk32 and vesk32-sim
#     start, and docs/example builds against the unpacked files with
#     pkg-config and with CMake, and runs.
# Needs what scripts/install-deps.sh --package installs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

build=build-pkg
fail() {
    echo "check-package: $*" >&2
    exit 1
}

configure_preset package
cmake --build --preset package
rm -f "$build"/*.deb
cpack_log="$build/cpack.log"
cpack --preset package >"$cpack_log" 2>&1 || { cat "$cpack_log" >&2; fail "cpack failed"; }

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
arch="$(dpkg --print-architecture)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
library_package="$build/libvesk32-1_${version}-1_${arch}.deb"
dev_package="$build/libvesk32-dev_${version}-1_${arch}.deb"
programs_package="$build/vesk32t_${version}-1_${arch}.deb"
packages=("$library_package" "$dev_package" "$programs_package")
made=("$build"/*.deb)
[[ "${made[*]}" == "${packages[*]}" ]] ||
    fail "cpack made ${made[*]}, not the three packages ${packages[*]}"

# The Depends field must hold each of the given entries.
expect_depends() { # package, entries...
    local package="$1" depends
    shift
    depends="$(dpkg-deb --field "$package" Depends)"
    for needed in "$@"; do
        [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "$(basename "$package"): Depends lacks $needed: $depends"
    done
}
for package in "${packages[@]}"; do
    echo "== $(basename "$package")"
    dpkg-deb --field "$package" Package Version Architecture Multi-Arch Section Depends
done
expect_depends "$library_package" libc6 libstdc++6
expect_depends "$dev_package" "libvesk32-1 (= ${version}-1)"
expect_depends "$programs_package" "libvesk32-1 (= ${version}-1)" libqt6widgets6 libc6 qt6-qpa-plugins

symbols="$(dpkg-deb --info "$library_package" symbols)" || fail "libvesk32-1 has no symbols file"
diff <(echo "$symbols") packaging/libvesk32-1.symbols >&2 ||
    fail "libvesk32-1's symbols file is not packaging/libvesk32-1.symbols"

# The three together, resolved by apt against this machine's archive.
echo "== apt-get install --simulate ./*.deb"
simulated="$(apt-get install --simulate -q "./${packages[0]}" "./${packages[1]}" "./${packages[2]}" 2>&1)" ||
    { echo "$simulated" >&2; fail "apt would not install the three packages together"; }
for name in libvesk32-1 libvesk32-dev vesk32t; do
    grep -Eq "^Inst $name |^$name is already the newest version \(${version}-1\)" <<<"$simulated" ||
        { echo "$simulated" >&2; fail "apt would not install $name"; }
done
echo "apt would install the three together"

# Every error fails, and every warning that the packages' lintian overrides
# do not justify; the overridden ones are shown with their reasons. Its
# complaint about running as root is not about the packages.
if grep -Eiv '^\s*(#|$)' packaging/lintian-overrides | grep -Eq 'soname|shared-library|shlib|symbols'; then
    fail "packaging/lintian-overrides overrides a soname or shared-library tag"
fi
awk '/^[[:space:]]*$/ { reason = 0; next }
     /^#/ { reason = 1; next }
     !reason { print "check-package: an override without a reason above it: " $0; bad = 1 }
     END { exit bad }' packaging/lintian-overrides >&2 || fail "every lintian override needs its reason"
root="$(mktemp -d)"
program_pid=""
cleanup() {
    if [[ -n "$program_pid" ]]; then
        kill "$program_pid" 2>/dev/null || true
        wait "$program_pid" 2>/dev/null || true
    fi
    rm -rf "$root"
}
trap cleanup EXIT
echo "== lintian"
lintian_log="$build/lintian.log"
# lintian leaves files of its own in its temporary folder (mldbm-elf-*):
# one inside the checked tree, which goes with it.
mkdir "$root/lintian-tmp"
TMPDIR="$root/lintian-tmp" lintian --fail-on none --show-overrides "${packages[@]}" >"$lintian_log" 2>"$lintian_log.stderr" ||
    { cat "$lintian_log.stderr" >&2; fail "lintian did not run"; }
sed 's/running with root privileges is not recommended!//' "$lintian_log.stderr" | grep . >&2 || true
cat "$lintian_log"
if grep -q '^[EW]: ' "$lintian_log"; then
    fail "lintian finds errors or warnings without an override in the packages"
fi
echo "lintian: no error, and no warning without an override"

# Each package's files, apart, to see which holds what.
for package in "${packages[@]}"; do
    name="$(dpkg-deb --field "$package" Package)"
    mkdir -p "$root/$name"
    dpkg-deb -x "$package" "$root/$name"
    dpkg-deb -x "$package" "$root/all"
done
expect_files() { # package name, files...
    local name="$1"
    shift
    for file in "$@"; do
        [[ -e "$root/$name/$file" || -L "$root/$name/$file" ]] || fail "$name lacks /$file"
    done
}
libdir="usr/lib/$multiarch"
expect_files libvesk32-1 "$libdir/libvesk32.so.$version" "$libdir/libvesk32.so.1" \
    usr/share/doc/libvesk32-1/copyright usr/share/doc/libvesk32-1/changelog.Debian.gz
expect_files libvesk32-dev usr/include/vesk32.h "$libdir/libvesk32.so" "$libdir/pkgconfig/vesk32.pc" \
    "$libdir/cmake/vesk32/vesk32Config.cmake" "$libdir/cmake/vesk32/vesk32ConfigVersion.cmake" \
    "$libdir/cmake/vesk32/vesk32Targets.cmake" usr/share/doc/libvesk32-dev/copyright
expect_files vesk32t usr/bin/vesk32t usr/bin/vesk32-sim usr/bin/vesk32 \
    usr/share/applications/vesk32t.desktop usr/share/icons/hicolor/32x32/apps/vesk32t.png \
    usr/share/man/man1/vesk32t.1.gz usr/share/man/man1/vesk32-sim.1.gz usr/share/man/man1/vesk32.1.gz \
    usr/share/doc/vesk32t/copyright usr/share/doc/vesk32t/changelog.Debian.gz
# The files that only a package holds (cpack adds them; a plain install has none).
for name in libvesk32-1 libvesk32-dev vesk32t; do
    expect_files "$name" "usr/share/lintian/overrides/$name" "usr/share/doc/$name/changelog.Debian.gz"
done
[[ "$(find "$root/vesk32t" -name 'libvesk32*')" == "" ]] || fail "vesk32t holds a copy of the library"
[[ "$(readlink "$root/libvesk32-dev/$libdir/libvesk32.so")" == libvesk32.so.1 ]] ||
    fail "libvesk32-dev's libvesk32.so does not point to libvesk32.so.1"

library="$root/libvesk32-1/$libdir/libvesk32.so.$version"
soname="$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
[[ "$soname" == libvesk32.so.1 ]] || fail "the library's soname is \"$soname\", not libvesk32.so.1"
exported="$(nm -D --defined-only "$library" | awk '{ print $3 }' | sort | tr '\n' ' ')"
[[ "$exported" == "Close CloseAndConfirm FindISACard FindOmbrixCard FindSocket GetLostCount GetReadHandle GetVersion ReadMsg ReadMsgWait WriteMsg WriteMsgWait " ]] ||
    fail "the library exports $exported, not just the twelve entry points"
echo "libvesk32.so.1 exports: $exported"

# One version and one date in every manual page's heading.
headings="$(for page in "$root"/vesk32t/usr/share/man/man1/*.1.gz; do
    zcat "$page" | sed -n 's/^\.TH [^ ]* [0-9]* \("[^"]*" "[^"]*"\).*/\1/p'
done | sort -u)"
[[ "$headings" == *"\"vesk32t $version\"" && "$(wc -l <<<"$headings")" == 1 ]] ||
    fail "the manual pages' headings disagree or name another version than $version: $headings"
echo "manual pages: $headings"
packaging/check-manual-pages.sh "$root"/vesk32t/usr/share/man/man1/*.1.gz ||
    fail "the packaged manual pages hold control characters or draw groff's warnings"

# Only the unpacked tree may provide the library: no search path from outside.
log="$root/vesk32t.log"
env -u LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen "$root/all/usr/bin/vesk32t" >"$log" 2>&1 &
program_pid=$!
sleep 2
if ! kill -0 "$program_pid" 2>/dev/null; then
    cat "$log" >&2
    fail "the installed vesk32t did not keep running"
fi
if grep -q "cannot load\|cannot start" "$log"; then
    cat "$log" >&2
    fail "the installed vesk32t could not load its library"
fi
grep -q "$root/all/$libdir/libvesk32.so.1" "/proc/$program_pid/maps" \
    || fail "the installed vesk32t did not map libvesk32.so.1 from the package"

"$root/all/usr/bin/vesk32-sim" --help >/dev/null || fail "the installed vesk32-sim does not start"
# vesk32 links the library and finds it in the system's folder once
# installed; here the unpacked one stands in for it.
LD_LIBRARY_PATH="$root/all/$libdir" "$root/all/usr/bin/vesk32" version | grep -qx "vesk32 $version (libvesk32 ${version%.*})" \
    || fail "the installed vesk32 does not start"

echo "== docs/example against the unpacked libvesk32-1 and libvesk32-dev"
tests/consumers/example_consumer.sh "$root/all/usr" docs/example cc ||
    fail "the example does not build or run against the packages' files"
echo "package check passed: three packages, the installed vesk32t runs and loads /$libdir/libvesk32.so.1"
