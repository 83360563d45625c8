#!/usr/bin/env bash
# Builds docs/example against an installed copy of the library with
# pkg-config and with CMake's find_package, and runs both programs. The
# copy is either a build folder's two library components, installed here
# into a temporary prefix, or an installed (or unpacked) prefix as it is.
#   example_consumer.sh BUILD_FOLDER|PREFIX EXAMPLE_FOLDER CC [COMPILER_FLAGS]
set -euo pipefail
from="$1" example="$2" cc="$3" flags="${4:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() {
    echo "example_consumer: $*" >&2
    exit 1
}

if [[ -f "$from/CMakeCache.txt" ]]; then
    prefix="$work/prefix"
    for component in library development; do
        cmake --install "$from" --prefix "$prefix" --component "$component" >/dev/null
    done
    # The Debian changelog and lintian's overrides belong in the packages alone.
    debian_only="$(find "$prefix" -path '*/lintian/*' -o -name 'changelog.Debian*')"
    [[ -z "$debian_only" ]] || fail "a plain install holds files that only a Debian package should: $debian_only"
else
    prefix="$from"
fi
pc_file="$(find "$prefix" -name vesk32.pc)"
[[ -n "$pc_file" ]] || fail "no vesk32.pc in the installed files"
libdir="$(dirname "$(dirname "$pc_file")")"

# Checks one built example: it loads the library by its soname and reads
# back what it wrote.
run_example() { # program, how it was built, environment...
    local program="$1" how="$2"
    shift 2
    readelf -d "$program" | grep -q 'NEEDED.*\[libvesk32\.so\.1\]' \
        || fail "the example built with $how does not load libvesk32.so.1"
    local output
    output="$(env -u LD_LIBRARY_PATH "$@" "$program")" || fail "the example built with $how failed: $output"
    [[ "$output" == "libvesk32 1.2: read module 123 [3] 01 02 AA" ]] \
        || fail "the example built with $how said: $output"
    echo "built with $how: $output"
}

# Only the prefix's pkg-config files, none of the system's.
# shellcheck disable=SC2046,SC2086  # the flags and pkg-config's answer are lists of words
"$cc" $flags "$example/vesk32_example.c" \
    $(PKG_CONFIG_LIBDIR="$(dirname "$pc_file")" pkg-config --cflags --libs vesk32) -o "$work/by_pkg_config" \
    || fail "the example does not build with pkg-config"
run_example "$work/by_pkg_config" "pkg-config --cflags --libs vesk32" LD_LIBRARY_PATH="$libdir"

cmake -S "$example" -B "$work/cmake-build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "find_package(vesk32 1.2 REQUIRED) fails against the installed files"; }
cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "the example does not build with CMake"; }
# CMake's build gives the program a run path to the library it found.
run_example "$work/cmake-build/vesk32_example" "find_package(vesk32 1.2 REQUIRED)"

# The installed files say 1.2, and a program written for 1.0 still takes it.
# shellcheck disable=SC2016  # ${vesk32_VERSION} is CMake's
printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(for_1_0 LANGUAGES C)' \
    'find_package(vesk32 1.0 REQUIRED)' 'message(STATUS "vesk32 ${vesk32_VERSION}")' >"$work/CMakeLists.txt"
found="$(cmake -S "$work" -B "$work/for-1.0" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF 2>&1)" ||
    { echo "$found" >&2; fail "find_package(vesk32 1.0 REQUIRED) refuses the installed files"; }
grep -q -- "-- vesk32 1.2.0$" <<<"$found" || fail "the CMake package is not version 1.2.0: $found"
pc_version="$(PKG_CONFIG_LIBDIR="$(dirname "$pc_file")" pkg-config --modversion vesk32)"
[[ "$pc_version" == 1.2.0 ]] || fail "vesk32.pc says version $pc_version, not 1.2.0"
echo "find_package(vesk32 1.0 REQUIRED) takes version 1.2.0; pkg-config says $pc_version"
