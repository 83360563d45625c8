#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
scripts/install-deps.sh --test
scripts/build.sh -DBUILD_TESTING=ON
use_private_runtime_dir
ctest --preset default --parallel "$(nproc)"
