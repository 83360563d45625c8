#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite, then
# names each skipped test with its reason. Under CI (CI=true) the build is
# the "ci" preset's: a warning fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
use_private_runtime_dir
scripts/install-deps.sh --test
preset=default
[[ "${CI:-}" == true ]] && preset=ci
VESK32_PRESET="$preset" scripts/build.sh -DBUILD_TESTING=ON
# ctest announces every test's start as well as its result; the result
# lines alone say all, in half the lines. Its output is kept for the list
# of skipped tests at the end, which comes whether or not a test failed.
printed="build-logs/ctest.log" results="$PWD/build-logs/ctest-results.xml"
mkdir -p build-logs
status=0
ctest --preset "$preset" --parallel "$(nproc)" --output-junit "$results" | tee "$printed" |
    grep -v '^ *Start  *[0-9]*: ' || status=$?
echo
scripts/skipped-tests.py "$printed" "$results"
exit "$status"
