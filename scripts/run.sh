#!/usr/bin/env bash
# Installs what is missing, builds the program, the device library, the bus
# simulator and the command line (no tests), starts the simulator in the
# background and then the test tool, and says when its window is up; the
# simulator stops when the tool closes. Without a display, the tool runs on
# a virtual X server of the script's own. Ctrl+C ends the tool, then what
# the script started, leaving nothing behind.
#   scripts/run.sh               all of that
#   scripts/run.sh --check-port  only says who holds the simulator's port
#                                (exit status 1 when a stranger does, 2
#                                without ss to ask)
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

# One line once the window is on the display (found by its title at
# start), so that the last line is not the simulator's; nothing when the
# tool ends first.
# Looks for the window for half a minute: a window xwininfo cannot see
# (Wayland without Xwayland) is not looked for all session long.
say_when_the_window_is_up() {
    for _ in {1..150}; do
        if xwininfo -name "VESK32 Test" >/dev/null 2>&1; then
            echo "vesk32t is running; close its window or press Ctrl+C to stop"
            return
        fi
        sleep 0.2
    done
}

# Starts Xvfb on a free display number, which only this user's programs may
# use (a cookie in a folder of this run's own), and exports DISPLAY and
# XAUTHORITY for the tool.
start_virtual_display() {
    xvfb_folder="$(mktemp -d "${TMPDIR:-/tmp}/vesk32-xvfb.XXXXXX")"
    export XAUTHORITY="$xvfb_folder/Xauthority"
    local cookie
    cookie="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
    # The server takes every cookie in the file, whatever its display.
    : >"$XAUTHORITY"
    xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
    # There before the server starts, so that it is never looked for in vain.
    : >"$xvfb_folder/display"
    # -noreset: an X server resets whenever its last client goes, and one
    # that connects meanwhile is refused: the look for the window (xwininfo,
    # below) comes and goes while the tool starts.
    setsid Xvfb -displayfd 3 -nolisten tcp -noreset -auth "$XAUTHORITY" -screen 0 1280x1024x24 \
        3>"$xvfb_folder/display" >"$xvfb_folder/log" 2>&1 &
    xvfb=$!
    local display=""
    for _ in {1..100}; do
        # Its number with the newline that ends it, once the server is ready.
        read -r display <"$xvfb_folder/display" && break
        display=""
        if ! kill -0 "$xvfb" 2>/dev/null; then
            cat "$xvfb_folder/log" >&2
            echo "The virtual X server did not start (its messages are above)." >&2
            exit 1
        fi
        sleep 0.1
    done
    [[ -n "$display" ]] || { echo "The virtual X server gave no display number within 10 s." >&2; exit 1; }
    xauth -q -f "$XAUTHORITY" add ":$display" . "$cookie"
    export DISPLAY=":$display"
}

if [[ "${1:-}" == --check-port ]]; then
    if ! command -v ss >/dev/null; then
        echo "The port check asks ss, which is not installed: scripts/install-deps.sh --run installs it (iproute2)." >&2
        exit 2
    fi
    check_simulator_port "$port" "$bin/vesk32-sim"
    [[ "$port_state" == free ]] && echo "Port $port is free: the bus simulator can listen there."
    [[ "$port_state" != other ]]
    exit
fi

scripts/install-deps.sh --run
# Without a display the tool runs on a virtual X server of this script's
# own (Xvfb, which --run installs): everything builds and starts as on a
# desktop.
virtual_display=false
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
    cat >&2 <<'TEXT'
This session has no display (DISPLAY is not set): the tool runs on a virtual
X server (Xvfb), where its window cannot be seen. Stop it with Ctrl+C.
TEXT
    virtual_display=true
fi
# A folder configured by the test command keeps its tests; a new one gets
# none, so that running the tool needs no GoogleTest.
[[ -f build/CMakeCache.txt ]] || configure_preset default -DBUILD_TESTING=OFF
cmake --build --preset default --target vesk32t vesk32-sim vesk32_cli

check_simulator_port "$port" "$bin/vesk32-sim"
if [[ "$port_state" == other ]]; then
    exit 1
fi
# What this script started stops when it ends, the tool first: Ctrl+C
# reaches only the tool, as the simulator and the virtual X server run in
# sessions of their own (setsid), so neither goes while the tool still
# closes its slots or draws.
simulator="" xvfb="" xvfb_folder=""
stop_what_was_started() {
    local pid
    for pid in $simulator $xvfb; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    done
    [[ -z "$xvfb_folder" ]] || rm -rf "$xvfb_folder"
    return 0
}
trap stop_what_was_started EXIT
if [[ "$port_state" == free ]]; then
    setsid "$bin/vesk32-sim" --port "$port" &
    simulator=$!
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
if $virtual_display; then
    start_virtual_display
fi
# The tool runs in the foreground, so that Ctrl+C reaches it and the script
# goes on (stopping the simulator) only once the tool has closed its slots.
say_when_the_window_is_up &
watcher=$!
status=0
"$bin/vesk32t" || status=$?
kill "$watcher" 2>/dev/null || true
exit "$status"
