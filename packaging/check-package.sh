#!/usr/bin/env bash
# Builds the Debian package in build-pkg exactly as the README says
# (CMakePresets.json's "package": Release, /usr, Debian's multiarch library
# folder), has lintian judge it, and proves the installed program runs from
# it: the package is unpacked into a temporary root (dpkg-deb -x, nothing is
# installed on the machine), and the program started from there on the
# offscreen platform must still be running after two seconds, with the
# device library mapped from the unpacked tree and no complaint that it
# could not be loaded.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
use_private_runtime_dir

build=build-pkg
fail() {
    echo "check-package: $*" >&2
    exit 1
}

configure_preset package
cmake --build --preset package
rm -f "$build"/vesk32t_*.deb
cpack_log="$build/cpack.log"
cpack --preset package >"$cpack_log" 2>&1 || { cat "$cpack_log" >&2; fail "cpack failed"; }
package="$(ls "$build"/vesk32t_*.deb)"

echo "== $package"
dpkg-deb --field "$package" Package Version Architecture Depends
depends="$(dpkg-deb --field "$package" Depends)"
for needed in libqt6widgets6 libc6 qt6-qpa-plugins; do
    [[ "$depends" == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done

# Every error fails, and every warning that the package's lintian overrides
# do not justify; the overridden ones are shown with their reasons. Its
# complaint about running as root is not about the package.
echo "== lintian $package"
lintian_log="$build/lintian.log"
lintian --fail-on none --show-overrides "$package" >"$lintian_log" 2>"$lintian_log.stderr" ||
    { cat "$lintian_log.stderr" >&2; fail "lintian did not run"; }
sed 's/running with root privileges is not recommended!//' "$lintian_log.stderr" | grep . >&2 || true
cat "$lintian_log"
if grep -q '^[EW]: ' "$lintian_log"; then
    fail "lintian finds errors or warnings without an override in the package"
fi
echo "lintian: no error, and no warning without an override"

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
dpkg-deb -x "$package" "$root"

libdir="$(cd "$root" && dirname "$(find usr -name libvesk32.so)")"
[[ "$libdir" == usr/lib/"$(dpkg-architecture -qDEB_HOST_MULTIARCH)" ]] ||
    fail "the library is in /$libdir, not in Debian's multiarch folder"
for file in usr/bin/vesk32t usr/bin/vesk32-sim usr/bin/vesk32 "$libdir/libvesk32.so" usr/include/vesk32.h \
            usr/share/applications/vesk32t.desktop usr/share/icons/hicolor/32x32/apps/vesk32t.png \
            usr/share/man/man1/vesk32t.1.gz usr/share/man/man1/vesk32-sim.1.gz usr/share/man/man1/vesk32.1.gz \
            usr/share/doc/vesk32t/copyright usr/share/doc/vesk32t/changelog.Debian.gz; do
    [[ -e "$root/$file" ]] || fail "the package lacks /$file"
done

# Only the unpacked tree may provide the library: no search path from outside.
log="$root/vesk32t.log"
env -u LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen "$root/usr/bin/vesk32t" >"$log" 2>&1 &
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
grep -q "$root/usr/.*/libvesk32.so" "/proc/$program_pid/maps" \
    || fail "the installed vesk32t did not map libvesk32.so from the package"

"$root/usr/bin/vesk32-sim" --help >/dev/null || fail "the installed vesk32-sim does not start"
# vesk32 links the library and finds it in the system's folder once
# installed; here the unpacked one stands in for it.
LD_LIBRARY_PATH="$root/$libdir" "$root/usr/bin/vesk32" version | grep -q "VESK32 version" \
    || fail "the installed vesk32 does not start"
echo "package check passed: the installed vesk32t runs and loads /$libdir/libvesk32.so"
