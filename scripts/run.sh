#!/usr/bin/env bash
# Installs what is missing, builds the program, the device library and the
# bus simulator (no tests), starts the simulator in the background and then
# the test tool; the simulator stops when the tool closes. Without a
# display, all of it runs on a virtual X server.
#   scripts/run.sh               all of that
#   scripts/run.sh --check-port  only says who holds the simulator's port
#                                (exit status 1 when a stranger does)
# VESK32_SIM_PORT picks another port than 3000 for the simulator (exit
# status 2 when it is no port number).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/simulator-port.sh

port="${VESK32_SIM_PORT:-3000}"
if [[ ! "$port" =~ ^[1-9][0-9]{0,4}$ ]] || ((port > 65535)); then
    echo "VESK32_SIM_PORT must be a TCP port number from 1 to 65535, not \"$port\"." >&2
    exit 2
fi
bin="build/bin"

if [[ "${1:-}" == --check-port ]]; then
    check_simulator_port "$port" "$bin/vesk32-sim"
    [[ "$port_state" == free ]] && echo "Port $port is free: the bus simulator can listen there."
    [[ "$port_state" != other ]]
    exit
fi

scripts/install-deps.sh --run
# Without a display the whole run goes on under a virtual X server, whose
# tools --run installs: everything builds and starts as on a desktop.
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
    cat >&2 <<'TEXT'
This session has no display (DISPLAY is not set): the tool runs on a virtual
X server (xvfb-run -a), where its window cannot be seen. Stop it with Ctrl+C.
TEXT
    exec xvfb-run -a "$0" "$@"
fi
# A folder configured by the test command keeps its tests; a new one gets
# none, so that running the tool needs no GoogleTest.
[[ -f build/CMakeCache.txt ]] || configure_preset default -DBUILD_TESTING=OFF
cmake --build --preset default --target vesk32t vesk32 vesk32-sim
use_private_runtime_dir

check_simulator_port "$port" "$bin/vesk32-sim"
if [[ "$port_state" == other ]]; then
    exit 1
fi
if [[ "$port_state" == free ]]; then
    "$bin/vesk32-sim" --port "$port" &
    simulator=$!
    trap 'kill "$simulator" 2>/dev/null; wait "$simulator" 2>/dev/null || true' EXIT
    # Listening before the window opens, or a word on why not.
    for _ in {1..50}; do
        probe_port_within "$port" && break
        if ! kill -0 "$simulator" 2>/dev/null; then
            echo "The bus simulator did not start (its message is above); nothing else was started." >&2
            exit 1
        fi
        sleep 0.1
    done
    [[ "$port" == 3000 ]] || echo "The simulator listens on port $port: type $port into Port in the Socket panel."
fi
"$bin/vesk32t"
