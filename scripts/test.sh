#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
scripts/install-deps.sh --test
scripts/build.sh -DBUILD_TESTING=ON
use_private_runtime_dir
# ctest announces every test's start as well as its result; the result
# lines alone say all, in half the lines.
ctest --preset default --parallel "$(nproc)" | grep -v '^ *Start  *[0-9]*: '
