#!/usr/bin/env bash
# Installs what is missing on a fresh Debian 12 machine, one line per phase.
#   scripts/install-deps.sh --run      building and running the tool (scripts/run.sh),
#                                      on a virtual X server where there is no display
#   scripts/install-deps.sh [--test]   that, and running the test suite (scripts/test.sh)
#   scripts/install-deps.sh --package  --run's, and building and checking the Debian
#                                      packages (cmake --workflow --preset package,
#                                      packaging/check-package.sh)
#   scripts/install-deps.sh --quality  --test's and --package's, and the quality gate
#                                      (scripts/quality.sh)
# apt's and dpkg's own output is added to a log (INSTALL_LOG, default
# build-logs/install-deps.log), each run under a dated header; its tail is
# shown when a phase fails.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:---test}"
case "$mode" in
--run | --test | --package | --quality) ;;
*)
    echo "usage: scripts/install-deps.sh [--run | --test | --package | --quality]" >&2
    exit 2
    ;;
esac

packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    # Qt's CMake files look for it (XKB) on every configure and say "Could
    # NOT find XKB" without it; the tool uses none of it
    libxkbcommon-dev
    # the library reads and sets kernel CAN interfaces' bit rates through it
    libnl-route-3-dev
    fonts-dejavu-core
    # the window's own face, "MS Sans Serif" (loaded from Wine's font folder)
    fonts-wine
    # the run command without a display runs the tool on a virtual X server,
    # as do the tests that need a real window
    xvfb xauth
    # the X event that tells the tool its window was destroyed
    libxcb1-dev
    # the run command: who holds the simulator's port (ss), and when the
    # window is up (xwininfo)
    iproute2 x11-utils
    # the README's manual pages are read with man -l
    man-db
)
if [[ "$mode" == --test || "$mode" == --quality ]]; then
    packages+=(
        libgtest-dev libgmock-dev
        # the python-can interoperability test and the run command's port test
        python3 python3-can
        # the window's outer geometry is read under a window manager
        openbox
        # the operator's clicks and keys in the desktop tests, and the pointer
        xdotool libx11-6 libxfixes3
        # the desktop tests' own D-Bus session and accessibility bus, read
        # as a screen reader reads it
        dbus-daemon at-spi2-core python3-pyatspi
        # a child that exits with slots open is run under it
        valgrind
        # the device library's ABI against its baseline (abidiff)
        abigail-tools
        # kernel CAN interfaces are tested inside a user-mode Linux kernel
        # (its CAN modules loaded with insmod), against can-utils and
        # python-can, configured with ip; vesk32 serve's tests use ip in a
        # network namespace of their own, and ss (iproute2, which --run brings)
        user-mode-linux kmod can-utils
    )
fi
if [[ "$mode" == --package || "$mode" == --quality ]]; then
    packages+=(
        # the Debian packages: shlibs and symbols files, ELF detection, and
        # their check
        dpkg-dev file lintian
    )
fi
if [[ "$mode" == --quality ]]; then
    packages+=(
        # sanitizer-built fuzzers and the benchmarks
        clang-14 libclang-rt-14-dev libbenchmark-dev
        # scripts/screenshot.sh grabs the window
        x11-apps imagemagick
        # scripts/target-graph.sh draws the targets for the README
        graphviz
    )
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]} == 0)); then
    echo "install-deps: all ${#packages[@]} packages for ${mode#--} are installed"
    exit 0
fi

log="${INSTALL_LOG:-build-logs/install-deps.log}"
mkdir -p "$(dirname "$log")"
# Each run adds to the log, under a header with its date.
printf '\n##### %s: scripts/install-deps.sh %s, %d packages missing\n' \
    "$(date -u '+%Y-%m-%d %H:%M:%S UTC')" "$mode" "${#missing[@]}" >>"$log"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

# One phase: a line saying what it does and how long it took; the tools'
# own chatter only in the log, shown when the phase fails.
phase() { # description, command...
    local description="$1" started=$SECONDS
    shift
    printf 'install-deps: %s ... ' "$description"
    printf '\n=== %s\n' "$description" >>"$log"
    if ! "$@" >>"$log" 2>&1 </dev/null; then
        printf 'failed after %d s; the end of %s:\n' "$((SECONDS - started))" "$log"
        tail -n 25 "$log" | sed 's/^/    /'
        exit 1
    fi
    printf '%d s\n' "$((SECONDS - started))"
}

export DEBIAN_FRONTEND=noninteractive
apt_options=(-y -q -o Dpkg::Use-Pty=0 --no-install-recommends)
phase "apt-get update" "${sudo[@]}" apt-get update -q
phase "installing ${#missing[@]} packages (${missing[*]})" \
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install "${apt_options[@]}" "${missing[@]}"
