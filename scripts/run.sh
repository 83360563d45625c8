#!/usr/bin/env bash
# Installs what is missing, builds, starts the bus simulator in the background
# and then the test tool; the simulator stops when the tool closes.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
    cat >&2 <<'TEXT'
vesk32t needs a display, and this session has none (DISPLAY is not set).
Run it under a virtual X server instead:
    xvfb-run -a scripts/run.sh
TEXT
    exit 1
fi

scripts/install-deps.sh --run
scripts/build.sh

bin="${BUILD_DIR:-build}/bin"
simulator=""
if [[ -x "$bin/vesk32-sim" ]]; then
    "$bin/vesk32-sim" &
    simulator=$!
    trap 'kill "$simulator" 2>/dev/null; wait "$simulator" 2>/dev/null || true' EXIT
fi
"$bin/vesk32t"
