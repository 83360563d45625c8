#!/usr/bin/env bash
# Runs a command on the current X display under the openbox window manager,
# as on a desktop: starts openbox, waits until it manages the screen, runs
# the command and ends openbox again. Meant for a virtual display:
#   xvfb-run -a scripts/with-openbox.sh COMMAND [ARGUMENTS...]
set -euo pipefail

openbox --sm-disable >/dev/null 2>&1 &
manager=$!
trap 'kill "$manager" 2>/dev/null; wait "$manager" 2>/dev/null || true' EXIT

# openbox names itself on the root window once it has taken the screen.
for _ in $(seq 300); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
        "$@"
        exit
    fi
    kill -0 "$manager" 2>/dev/null || break
    sleep 0.1
done
echo "with-openbox.sh: openbox did not take the screen" >&2
exit 1
