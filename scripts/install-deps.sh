#!/usr/bin/env bash
# Installs what building, running and testing need on a fresh Debian 12 machine.
#   scripts/install-deps.sh        everything: build, tests and quality checks
#   scripts/install-deps.sh --run  only what building and running the tool need
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    fonts-dejavu-core
    # the test suite configures with it, so a plain build needs it too
    libgtest-dev libgmock-dev
)
if [[ "${1:-}" != "--run" ]]; then
    packages+=(
        xvfb xauth
        python3 python3-can
        # a child that exits with slots open is run under it
        valgrind
        # scripts/quality.sh: fuzzers, benchmarks, the .deb and the screenshot
        clang-14 libclang-rt-14-dev libbenchmark-dev
        dpkg-dev file
        xdotool x11-apps imagemagick
    )
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
