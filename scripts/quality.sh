#!/usr/bin/env bash
# The quality gate after the test suite, on a fresh Debian 12 machine as
# root with no display. In order:
#   1. the whole project built with AddressSanitizer and UndefinedBehavior-
#      Sanitizer (build-asan, the "sanitizers" preset), and the whole test
#      suite run under them; the library and its thread tests built with
#      ThreadSanitizer (build-tsan, the "tsan" preset) and the tests
#      labelled "threads" run under it;
#   2. the fuzzers, FUZZ_SECONDS each (default 60), failing on any finding;
#   3. scripts/bench.sh --quick: the benchmarks run (their figures are not
#      judged here);
#   4. the three Debian packages built and checked (packaging/check-package.sh):
#      their contents, lintian, the programs and the example run from them.
# Leak detection stays on for every test: the suite is clean without any
# suppression.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
use_private_runtime_dir

# Every step runs even when an earlier one failed, so that one run tells
# everything; the gate fails at the end if any step did.
failed=()
step() { # name, command...
    local name="$1"
    shift
    printf '\n=== %s\n' "$name"
    if ! "$@"; then
        failed+=("$name")
        printf '=== FAILED: %s\n' "$name"
    fi
}

sanitizer_build() {
    configure_preset sanitizers && cmake --build --preset sanitizers
}

sanitizer_tests() {
    ASAN_OPTIONS="detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="print_stacktrace=1" \
        ctest --preset sanitizers --parallel "$(nproc)"
}

thread_sanitizer() {
    configure_preset tsan &&
        cmake --build --preset tsan --target vesk32 vesk32_threads_tests vesk32_wait_tests &&
        TSAN_OPTIONS="halt_on_error=1" ctest --preset tsan -E "$tsan_stalling_case"
}

# Under ThreadSanitizer's pace alone, now and then, the loopback connection
# between this case's fake gateway (which stops reading) and the library
# stalls in the kernel: the gateway's frames are retransmitted with a
# back-off of up to two minutes and never reach the library's socket, while
# both library threads sit in ppoll on the right descriptors. The plain and
# AddressSanitizer suites run the case; here it waits until that stall is
# understood.
tsan_stalling_case='WakeUp.EveryFrameIsTakenAtOnceWhateverTheOtherThreadDoes/TcpGatewayWhileAnotherThreadWrites$'


started=$SECONDS
scripts/install-deps.sh --quality
step "sanitizers: build (build-asan)" sanitizer_build
step "sanitizers: test suite" sanitizer_tests
step "thread sanitizer: threads (build-tsan)" thread_sanitizer
step "fuzzers (build-fuzz)" fuzz/run.sh "${FUZZ_SECONDS:-60}"
step "benchmarks, quick (build-bench)" scripts/bench.sh --quick
step "package (build-pkg)" packaging/check-package.sh

printf '\n=== quality gate: %d s\n' "$((SECONDS - started))"
if ((${#failed[@]})); then
    printf 'failed: %s\n' "${failed[@]}" >&2
    exit 1
fi
echo "quality gate passed"
