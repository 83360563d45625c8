#!/usr/bin/env bash
# Configures and builds everything into build/bin: the program, libvesk32.so
# and the bus simulator side by side. Extra arguments go to the configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B "${BUILD_DIR:-build}" -G Ninja "$@" >/dev/null
cmake --build "${BUILD_DIR:-build}" --parallel "$(nproc)"
