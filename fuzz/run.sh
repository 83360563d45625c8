#!/usr/bin/env bash
# Builds the fuzzers with clang-14 in build-fuzz (CMakePresets.json's
# "fuzz") and runs every fuzzer the build lists for a bounded time, from its
# seed corpus in fuzz/corpus/<name> when it has one. Fails on the first
# finding; the input that caused it is kept in build-fuzz/findings/. Prints
# how many inputs each ran.
#   fuzz/run.sh [seconds per fuzzer, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

seconds="${1:-60}"
build=build-fuzz
configure_preset fuzz
cmake --build --preset fuzz

mkdir -p "$build/findings"
summary=()
while read -r -u 3 fuzzer; do
    target="${fuzzer#fuzz_}"
    # New inputs go to a scratch folder: the seeds in the repository stay small.
    work="$build/corpus/$target"
    mkdir -p "$work"
    corpora=("$work")
    [[ -d "fuzz/corpus/$target" ]] && corpora+=("fuzz/corpus/$target")
    log="$build/findings/$target.log"
    echo "== $fuzzer for ${seconds}s"
    if ! "$build/bin/$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
            "${corpora[@]}" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "$fuzzer found a fault; the input is in $build/findings/" >&2
        exit 1
    fi
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    summary+=("$fuzzer: ${runs:-?} inputs in ${seconds}s, no finding")
done 3<"$build/fuzzers.txt"
((${#summary[@]})) || { echo "the fuzz build lists no fuzzer" >&2; exit 1; }
printf '%s\n' "${summary[@]}"
