#!/usr/bin/env bash
# Builds the Debian package in build-pkg and proves the installed program
# runs from it: the package is unpacked into a temporary root (dpkg-deb -x,
# nothing is installed on the machine), and the program started from there
# on the offscreen platform must still be running after two seconds, with
# the device library mapped from the unpacked tree and no complaint that it
# could not be loaded.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${PACKAGE_BUILD_DIR:-build-pkg}"
fail() {
    echo "check-package: $*" >&2
    exit 1
}

# Configured for /usr, so that the library goes to Debian's multiarch folder.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK32_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" --parallel "$(nproc)"
rm -f "$build"/vesk32t_*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || fail "cpack failed"
package="$(ls "$build"/vesk32t_*.deb)"

echo "== $package"
dpkg-deb --field "$package" Package Version Architecture Depends
depends="$(dpkg-deb --field "$package" Depends)"
for needed in libqt6widgets6 libc6 qt6-qpa-plugins; do
    [[ "$depends" == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done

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
for file in usr/bin/vesk32t usr/bin/vesk32-sim usr/bin/vesk32 usr/share/man/man1/vesk32.1 \
            "$libdir/libvesk32.so" usr/include/vesk32.h \
            usr/share/applications/vesk32t.desktop usr/share/icons/hicolor/32x32/apps/vesk32t.png; do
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
