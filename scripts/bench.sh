#!/usr/bin/env bash
# Builds the project in Release with the benchmarks (build-bench, the "bench"
# preset), runs them
# all and prints one table: each figure against a floor measured in the same
# run. --quick only proves that everything runs (CI): very short runs whose
# figures mean nothing.
#
# Start-up is measured by bench/startup_bench: it spawns vesk32t and the bare
# Qt program bench/bare_window in turn, each with the probe plugin
# bench/startup_probe loaded through QT_QPA_GENERIC_PLUGINS (Qt's own way to
# load a plugin into any program: no change to src/, no LD_PRELOAD). The
# probe notes the first expose of a window, lets the first frame be painted,
# reports the monotonic clock and ends the process on the spot; the time is
# taken from just before the spawn, the peak memory is the child's maxrss
# from wait4(). This runs once on the offscreen platform and once on xcb
# under Xvfb, where the expose comes from the X server mapping the window.
# Offscreen, the instructions to the first frame are counted under
# cachegrind as well, beside the time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
use_private_runtime_dir

quick=false
[[ "${1:-}" == "--quick" ]] && quick=true

build=build-bench # CMakePresets.json's "bench"
results="$build/results"
configure_preset bench
cmake --build --preset bench
rm -rf "$results"
mkdir -p "$results"

if $quick; then
    gbench_options=(--benchmark_min_time=0.01 --benchmark_repetitions=1)
    startup_runs=2
else
    gbench_options=(--benchmark_min_time=0.3 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
    startup_runs=21
fi

bin="$build/bin"
run_gbench() { # program, result name
    echo "== $1" >&2
    "$bin/$1" "${gbench_options[@]}" --benchmark_format=json --benchmark_out_format=json \
        --benchmark_out="$results/$2.json" >/dev/null
}
run_gbench text_bench text
QT_QPA_PLATFORM=offscreen run_gbench handlers_bench handlers
[[ -x "$bin/tcp_bench" ]] && run_gbench tcp_bench tcp
# Kernel CAN needs the user-mode kernel; where it cannot boot, the table says so.
run_in_uml() { # program, result name, extra options...
    [[ -x "$bin/$1" ]] || return 0
    echo "== $1 (inside the user-mode kernel)" >&2
    local status=0 program=$1 name=$2
    shift 2
    # The arms take turns, so that a load that comes and goes on the host
    # weighs on both alike. The kernel boots with the build's shim where
    # the host's XSAVE area outgrows its own (tests/uml/xstate_shim.c).
    local shim="$PWD/$bin/libuml_xstate_shim.so"
    [[ -f "$shim" ]] && export VESK32_UML_SHIM="$shim"
    tests/uml/uml_run.sh "$bin/$program" "${gbench_options[@]}" --benchmark_enable_random_interleaving=true \
        --benchmark_out_format=json "$@" \
        --benchmark_out="$PWD/$results/$name.json" >"$results/$name.log" 2>&1 || status=$?
    if ((status == 77)); then
        tail -n 1 "$results/$name.log" >"$results/$name-skipped.txt"
    elif ((status != 0)); then
        cat "$results/$name.log" >&2
        exit 1
    fi
}
run_in_uml can_bench can
run_in_uml serve_bench serve
if ! $quick && command -v strace >/dev/null; then
    # Once more with each server under strace: its system calls per trip.
    mkdir -p "$results/serve-strace"
    VESK32_BENCH_STRACE="$PWD/$results/serve-strace" run_in_uml serve_bench serve-strace \
        --benchmark_repetitions=1 --benchmark_min_time=1
fi
[[ -x "$bin/cli_idle_bench" ]] && { echo "== cli_idle_bench" >&2; "$bin/cli_idle_bench" $($quick && echo 1 20 || echo 10 200) >"$results/cli-idle.json"; }

# The programs' own messages go to a log beside the results.
startup_command=("$bin/startup_bench" "$startup_runs" "$build/probe-plugins"
                 vesk32t="$bin/vesk32t" bare_window="$bin/bare_window")
echo "== startup_bench (offscreen)" >&2
QT_QPA_PLATFORM=offscreen "${startup_command[@]}" >"$results/startup-offscreen.json" 2>"$results/startup-offscreen.log"
echo "== startup_bench (Xvfb)" >&2
xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb \
    "${startup_command[@]}" >"$results/startup-xvfb.json" 2>"$results/startup-xvfb.log"

# The instructions each program runs to its first frame, offscreen, counted
# by valgrind's cachegrind (one run each: the count barely moves between
# runs, unlike the time); the probe ends the program at its first frame.
echo "== start-up instructions (cachegrind, offscreen)" >&2
for name in vesk32t bare_window; do
    QT_QPA_PLATFORM=offscreen QT_QPA_GENERIC_PLUGINS=startupprobe QT_PLUGIN_PATH="$build/probe-plugins" \
        STARTUP_PROBE_FD=3 valgrind --tool=cachegrind --cache-sim=no \
        --cachegrind-out-file="$results/startup-$name.cachegrind" "$bin/$name" \
        3>/dev/null >/dev/null 2>>"$results/startup-instructions.log"
done

python3 bench/report.py "$results"
