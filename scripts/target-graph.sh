#!/usr/bin/env bash
# Draws the build's targets and what each links into docs/targets.svg, the
# picture in the README: the device library's layers, the command line, the
# simulator and the tool, without tests, external libraries or packaging.
# Needs graphviz (scripts/install-deps.sh --quality installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

build=build-graph
mkdir -p "$build"
cat >"$build/CMakeGraphVizOptions.cmake" <<'OPTIONS'
set(GRAPHVIZ_GRAPH_NAME "vesk32t")
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS "vesk32_header_c" "man_pages" ".*_bench" "bare_window" "startup_probe")
OPTIONS
configure_preset default -B "$build" -DBUILD_TESTING=OFF --graphviz="$build/targets.dot"
dot -Tsvg -Grankdir=BT -o docs/targets.svg "$build/targets.dot"
echo "docs/targets.svg"
