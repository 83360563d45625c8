#!/usr/bin/env bash
# Takes a picture of the real test window, frame and title bar included,
# into docs/screenshot.png: builds in Release (build-pkg), starts vesk32t on
# a virtual X server (Xvfb) under the openbox window manager, waits until the
# window is framed at its design place, lets it paint, grabs the screen with
# xwd and cuts out the window's outer rectangle.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/lib.sh
build=build-pkg # CMakePresets.json's "package"

# Second stage, inside the virtual display and under openbox: the program is
# ended once grabbed.
if [[ "${1:-}" == "--grab" ]]; then
    "$build/bin/vesk32t" &
    program=$!
    trap 'kill "$program" 2>/dev/null; wait "$program" 2>/dev/null || true' EXIT
    window="$(timeout 20 xdotool search --sync --onlyvisible --name '^VESK32 Test$' | head -n 1)"
    # The frame is known once the window manager has set its extents.
    for _ in $(seq 100); do
        xprop -id "$window" _NET_FRAME_EXTENTS | grep -q '=' && break
        sleep 0.1
    done
    sleep 1 # the window fits itself into the frame and paints
    read -r left right top bottom < <(xprop -id "$window" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
    info="$(xwininfo -id "$window")"
    x=$(awk -F: '/Absolute upper-left X/ {print $2}' <<<"$info")
    y=$(awk -F: '/Absolute upper-left Y/ {print $2}' <<<"$info")
    width=$(awk -F: '/^ *Width/ {print $2}' <<<"$info")
    height=$(awk -F: '/^ *Height/ {print $2}' <<<"$info")
    geometry="$((width + left + right))x$((height + top + bottom))+$((x - left))+$((y - top))"
    # ImageMagick's own convert: a stand-in of that name may come first on PATH.
    xwd -silent -root | /usr/bin/convert xwd:- -crop "$geometry" +repage png:docs/screenshot.png
    echo "outer geometry $geometry"
    exit 0
fi

configure_preset package
cmake --build --preset package
mkdir -p docs
# -noreset: the server would reset when the first probe for the window
# manager disconnects, refusing the window manager if it connects then.
xvfb-run -a -s "-screen 0 1024x768x24 -noreset" scripts/with-openbox.sh "$0" --grab
echo "docs/screenshot.png: $(/usr/bin/identify -format '%wx%h' docs/screenshot.png)"
