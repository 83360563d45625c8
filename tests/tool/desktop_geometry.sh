#!/usr/bin/env bash
# The window's geometry on a desktop: the program runs on a virtual X
# display under openbox. At a scale of 1 the frame the window manager
# reports (_NET_FRAME_EXTENTS) around the client area must make the design's
# outer rectangle, 612,330 and 357 x 371, in screen pixels. At a Qt scale
# factor s the client area is s times the design's (357 x 371 less the
# frame) and the frame's corner stays at 612,330, as the controls and the
# font scale with it; on a screen where the window does not fit there, the
# frame's corner is at the given place. Right of and below the controls
# only the window's face shows: no scroll bar.
#   desktop_geometry.sh PROGRAM [SCALE_FACTOR [TOLERANCE [SCREEN X Y]]]
# SCREEN is WIDTHxHEIGHT, 1280x1024 unless given. Qt places windows in whole
# scaled pixels, hence the tolerance (in screen pixels) for scaled runs.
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
screen="${4:-1280x1024}"

env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY QT_SCALE_FACTOR="$scale" "$program" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true' EXIT
window=""
for _ in $(seq 600); do
    window="$(xwininfo -name 'VESK32 Test' 2>/dev/null | awk '/Window id:/ {print $4}')" && [[ -n "$window" ]] && break
    sleep 0.1
done
[[ -n "$window" ]] || { echo "FAIL: no window titled 'VESK32 Test' appeared"; exit 1; }

# "x y width height left right top bottom": the client area as xwininfo
# measures it, and the frame around it.
client_and_frame() {
    local extents info
    extents="$(xprop -id "$window" _NET_FRAME_EXTENTS)"
    [[ "$extents" =~ =\ ([0-9]+),\ ([0-9]+),\ ([0-9]+),\ ([0-9]+) ]] || return 1
    info="$(xwininfo -id "$window")"
    echo $(awk -F: '/Absolute upper-left X/ {print $2}' <<<"$info") \
         $(awk -F: '/Absolute upper-left Y/ {print $2}' <<<"$info") \
         $(awk -F: '/^ *Width/ {print $2}' <<<"$info") \
         $(awk -F: '/^ *Height/ {print $2}' <<<"$info") \
         "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}" "${BASH_REMATCH[4]}"
}

# A design extent times the scale, rounded: 355 at 1.5 gives 533.
times() { awk -v n="$1" -v s="$scale" 'BEGIN { printf "%d", n * s + 0.5 }'; }

near() { (( $1 - $2 <= tolerance && $2 - $1 <= tolerance )); }
matches() {
    local x y width height left right top bottom
    read -r x y width height left right top bottom <<<"$1"
    near $((x - left)) "$expected_x" && near $((y - top)) "$expected_y" &&
        near "$width" "$(times $((357 - left - right)))" && near "$height" "$(times $((371 - top - bottom)))"
}

# The controls end 337 design pixels right of and below the client area's
# corner; from 338 on the screen shows the window's light face alone, where
# a scroll bar would show its dark arrows. Only what lies on the screen is
# looked at.
no_scroll_bar() {
    local x y width height
    read -r x y width height _ <<<"$1"
    python3 - "$here" "$(times 338)" "$x" "$y" "$width" "$height" "${screen%x*}" "${screen#*x}" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
from desktop_gateway import Screen
edge, x, y, width, height, screen_width, screen_height = (int(n) for n in sys.argv[2:9])
if edge >= width or edge >= height:
    sys.exit("the controls reach past the client area of %d x %d" % (width, height))
shown_width, shown_height = min(width, screen_width - x), min(height, screen_height - y)
screen = Screen()
for name, left, top, right, bottom in (("right", edge, 0, shown_width, shown_height),
                                       ("bottom", 0, edge, shown_width, shown_height)):
    if right <= left or bottom <= top:
        continue
    strip = screen.bright(x + left, y + top, right - left, bottom - top)
    dark = sum(not lit for row in strip for lit in row)
    if dark:
        sys.exit("%d dark pixels along the %s edge of the client area: a scroll bar" % (dark, name))
EOF
}

# The window manager frames the window after it is mapped and the program
# fits itself into the frame after that: wait for the geometry to settle.
measured="none"
for _ in $(seq 300); do
    if measured="$(client_and_frame)" && matches "$measured"; then
        sleep 0.5
        measured="$(client_and_frame)"
        if matches "$measured"; then
            no_scroll_bar "$measured" || { echo "FAIL: client area and frame $measured (scale $scale)"; exit 1; }
            echo "PASS: client area and frame $measured (scale $scale)"
            exit 0
        fi
    fi
    sleep 0.1
done
echo "FAIL: client area and frame $measured; expected the frame's corner at $expected_x $expected_y" \
     "and a client area $scale times 357 x 371 less the frame (tolerance $tolerance)"
exit 1
