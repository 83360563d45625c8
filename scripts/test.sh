#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite. Under CI
# (CI=true) the build is the "ci" preset's: a warning fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
scripts/install-deps.sh --test
preset=default
[[ "${CI:-}" == true ]] && preset=ci
VESK32_PRESET="$preset" scripts/build.sh -DBUILD_TESTING=ON
use_private_runtime_dir
# ctest announces every test's start as well as its result; the result
# lines alone say all, in half the lines.
ctest --preset "$preset" --parallel "$(nproc)" | grep -v '^ *Start  *[0-9]*: '
