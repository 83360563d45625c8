#!/usr/bin/env bash
# Builds the fuzzers with clang-14 in build-fuzz and runs each for a bounded
# time from its seed corpus. Fails on the first finding; the input that
# caused it is kept in build-fuzz/findings/. Prints how many inputs each ran.
#   fuzz/run.sh [seconds per fuzzer, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DVESK32_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzzers

mkdir -p "$build/findings"
summary=()
for corpus in fuzz/corpus/*/; do
    target="$(basename "$corpus")"
    # New inputs go to a scratch folder: the seeds in the repository stay small.
    work="$build/corpus/$target"
    mkdir -p "$work"
    log="$build/findings/$target.log"
    echo "== fuzz_$target for ${seconds}s"
    if ! "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
            "$work" "$corpus" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "fuzz_$target found a fault; the input is in $build/findings/" >&2
        exit 1
    fi
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    summary+=("fuzz_$target: ${runs:-?} inputs in ${seconds}s, no finding")
done
printf '%s\n' "${summary[@]}"
