#!/usr/bin/env bash
# Takes a picture of the real test window into docs/screenshot.png: builds
# in Release (build-pkg), starts vesk32t on a virtual X server (Xvfb, no
# window manager, so the picture is the window's client area), waits until
# the window is mapped, lets it paint, and grabs it with xwd.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/lib.sh
use_private_runtime_dir
build=build-pkg # CMakePresets.json's "package"

# Second stage, inside the virtual display: the program is ended once grabbed.
if [[ "${1:-}" == "--grab" ]]; then
    "$build/bin/vesk32t" &
    program=$!
    trap 'kill "$program" 2>/dev/null; wait "$program" 2>/dev/null || true' EXIT
    window="$(timeout 20 xdotool search --sync --onlyvisible --name '^VESK32 Test$' | head -n 1)"
    sleep 1 # the first frame is painted after the map
    # ImageMagick's own convert: a stand-in of that name may come first on PATH.
    xwd -silent -id "$window" | /usr/bin/convert xwd:- png:docs/screenshot.png
    exit 0
fi

configure_preset package
cmake --build --preset package
mkdir -p docs
xvfb-run -a -s "-screen 0 1024x768x24" "$0" --grab
echo "docs/screenshot.png: $(/usr/bin/identify -format '%wx%h' docs/screenshot.png)"
