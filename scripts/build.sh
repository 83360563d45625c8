#!/usr/bin/env bash
# Configures (CMakePresets.json's "default" preset) and builds everything
# into build/bin: the program, libvesk32.so and the bus simulator side by
# side, and the tests unless -DBUILD_TESTING=OFF. Extra arguments go to the
# configure step. VESK32_PRESET=ci builds the same with every warning an
# error, as CI does.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
preset="${VESK32_PRESET:-default}"
configure_preset "$preset" "$@"
cmake --build --preset "$preset"
