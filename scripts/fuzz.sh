#!/bin/bash
# Builds the libFuzzer targets (tests/fuzz, clang with address and
# undefined-behaviour checks) in build/fuzz and runs them.
#
#   bash scripts/fuzz.sh brief                     # each target a fixed number of runs (the test command's step)
#   bash scripts/fuzz.sh long [N | Ns] [target...] # each target N runs (default 10000000) or N seconds
#
# Every target starts from its committed seeds (tests/fuzz/corpus/NAME,
# read only); what it finds goes to build/fuzz/MODE/corpus/NAME. Any crash,
# sanitizer report, leak or time-out fails the run and leaves the input
# under build/fuzz/artifacts. Replay one with: build/fuzz/tests/fuzz/fuzz_NAME FILE
set -euo pipefail
cd "$(dirname "$0")/.."
MODE=${1:-brief}
BRIEF_RUNS=100000
LONG_DEFAULT=10000000
TARGETS="conn request answer chunked form leases arp plate pwrecord unitstatus dhcpoffer"
BUILD=build/fuzz

case "$MODE" in
brief) limit="-runs=$BRIEF_RUNS -seed=1" ;;
long)
    amount=${2:-$LONG_DEFAULT}
    case "$amount" in
    *s) limit="-max_total_time=${amount%s}" ;;
    *) limit="-runs=$amount" ;;
    esac
    [ $# -gt 2 ] && TARGETS="${*:3}"
    ;;
*)
    echo "usage: $0 brief | long [runs | seconds followed by s] [target...]" >&2
    exit 2
    ;;
esac

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DBRINDLET_FUZZ=ON -DBRINDLET_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j2 --target fuzz_all

export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$BUILD/artifacts"
status=0
summary=""
for t in $TARGETS; do
    # The brief run starts from the seeds alone, so it is the same every
    # time; long runs keep what they found. Separate folders let a brief
    # run go while a long one is under way.
    work="$BUILD/$MODE/corpus/$t"
    [ "$MODE" = brief ] && rm -rf "$work"
    mkdir -p "$work"
    opts="-max_len=65536 -timeout=10"
    case "$t" in
    conn | request | answer | chunked) opts="$opts -dict=tests/fuzz/http.dict" ;;
    plate) opts="-max_len=257 -timeout=10" ;;
    pwrecord) opts="-max_len=256 -timeout=10" ;;
    dhcpoffer) opts="-max_len=576 -timeout=10" ;;
    esac
    log="$BUILD/$MODE/fuzz_$t.log"
    echo "== fuzz_$t"
    start=$(date +%s%N)
    # shellcheck disable=SC2086
    if ! "$BUILD/tests/fuzz/fuzz_$t" $limit $opts -print_final_stats=1 \
        -artifact_prefix="$BUILD/artifacts/$t-" "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
        status=1
        echo "fuzz_$t FAILED; see $log"
        grep -E "ERROR|SUMMARY|Test unit written" "$log" || tail -20 "$log"
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    ms=$((($(date +%s%N) - start) / 1000000 + 1))
    summary="$summary$(printf '%-10s %12s runs %8d s %8d exec/s' "$t" "${runs:-0}" \
        $((ms / 1000)) $((${runs:-0} * 1000 / ms)))"$'\n'
done
echo "== executions per target"
printf '%s' "$summary"
exit $status
