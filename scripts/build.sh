#!/usr/bin/env bash
# Configures (CMakePresets.json's "default" preset) and builds everything
# into build/bin: the program, libvesk32.so and the bus simulator side by
# side, and the tests unless -DBUILD_TESTING=OFF. Extra arguments go to the
# configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
use_private_runtime_dir
configure_preset default "$@"
cmake --build --preset default
