#!/usr/bin/env bash
# The window's outer geometry on a desktop: the program runs on a virtual X
# display under openbox, and the frame the window manager reports
# (_NET_FRAME_EXTENTS) around the client area must make the design's outer
# rectangle, 612,330 and 357 x 371, in screen pixels; on a screen where that
# rectangle does not fit, the same size at the given place.
#   desktop_geometry.sh PROGRAM [SCALE_FACTOR [TOLERANCE [SCREEN X Y]]]
# SCREEN is WIDTHxHEIGHT, 1280x1024 unless given.
# With a Qt scale factor, controls and font scale but the window's own
# geometry does not; Qt places windows in whole scaled pixels, hence the
# tolerance (in screen pixels) for such runs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
with_openbox="$here/../../scripts/with-openbox.sh"

if [[ "${1:-}" != "--inside" ]]; then
    for tool in xvfb-run openbox xprop xwininfo; do
        if ! command -v "$tool" >/dev/null; then
            echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
            exit 77
        fi
    done
    # -noreset: the server would reset when the first probe for the window
    # manager disconnects, refusing the window manager if it connects then.
    exec xvfb-run -a -s "-screen 0 ${4:-1280x1024}x24 -noreset" "$with_openbox" "$0" --inside "$@"
fi
shift
program="$1"
scale="${2:-1}"
tolerance="${3:-0}"
expected_x="${5:-612}"
expected_y="${6:-330}"

env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY QT_SCALE_FACTOR="$scale" "$program" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true' EXIT
window=""
for _ in $(seq 600); do
    window="$(xwininfo -name 'VESK32 Test' 2>/dev/null | awk '/Window id:/ {print $4}')" && [[ -n "$window" ]] && break
    sleep 0.1
done
[[ -n "$window" ]] || { echo "FAIL: no window titled 'VESK32 Test' appeared"; exit 1; }

# "x y width height" of the outer frame: the client area grown by the frame.
outer_geometry() {
    local extents info left right top bottom x y width height
    extents="$(xprop -id "$window" _NET_FRAME_EXTENTS)"
    [[ "$extents" =~ =\ ([0-9]+),\ ([0-9]+),\ ([0-9]+),\ ([0-9]+) ]] || return 1
    left=${BASH_REMATCH[1]} right=${BASH_REMATCH[2]} top=${BASH_REMATCH[3]} bottom=${BASH_REMATCH[4]}
    info="$(xwininfo -id "$window")"
    x=$(awk -F: '/Absolute upper-left X/ {print $2}' <<<"$info")
    y=$(awk -F: '/Absolute upper-left Y/ {print $2}' <<<"$info")
    width=$(awk -F: '/^ *Width/ {print $2}' <<<"$info")
    height=$(awk -F: '/^ *Height/ {print $2}' <<<"$info")
    echo $((x - left)) $((y - top)) $((width + left + right)) $((height + top + bottom))
}

near() { (( $1 - $2 <= tolerance && $2 - $1 <= tolerance )); }
matches() {
    local x y width height
    read -r x y width height <<<"$1"
    near "$x" "$expected_x" && near "$y" "$expected_y" && near "$width" 357 && near "$height" 371
}

# The window manager frames the window after it is mapped and the program
# fits itself into the frame after that: wait for the geometry to settle.
measured="none"
for _ in $(seq 300); do
    if measured="$(outer_geometry)" && matches "$measured"; then
        sleep 0.5
        measured="$(outer_geometry)"
        matches "$measured" && { echo "PASS: outer geometry $measured (scale $scale)"; exit 0; }
    fi
    sleep 0.1
done
echo "FAIL: outer geometry $measured, expected $expected_x $expected_y 357 371 (scale $scale, tolerance $tolerance)"
exit 1
