#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one for
# the given number of seconds (default 10), starting from a scratch copy of its
# seed corpus in fuzz/corpus/<target>/ (the committed corpus never grows by
# itself). The reproducers in fuzz/regressions/<target>/ run first and must pass.
#
#   scripts/fuzz.sh [seconds] [target...]
#
# FUZZ_JOBS=2 runs two targets at a time. Findings (crash-*, timeout-*, oom-*)
# are left in the scratch folder, whose path is printed; add a minimised one to
# fuzz/regressions/<target>/ once the fault is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-10}
shift || true
jobs=${FUZZ_JOBS:-1}
build=${FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVENDLE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

scratch=$(mktemp -d /tmp/vendle-fuzz-run.XXXXXX)
echo "scratch: $scratch"

run_one() {
    local t=$1 dir="$scratch/$1"
    mkdir -p "$dir/corpus"
    if [ -d "fuzz/corpus/$t" ]; then cp fuzz/corpus/"$t"/* "$dir/corpus/" 2>/dev/null || true; fi
    local rc=0
    # Run inside the scratch folder so that findings land there.
    (cd "$dir" && "$root/$build/fuzz/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
        -print_final_stats=1 corpus >"$dir/fuzz.log" 2>&1) || rc=$?
    local execs speed
    execs=$(grep -m1 '^stat::number_of_executed_units' "$dir/fuzz.log" | awk '{print $2}')
    speed=$(grep -m1 '^stat::average_exec_per_sec' "$dir/fuzz.log" | awk '{print $2}')
    if [ $rc -eq 0 ]; then
        printf '%-14s ok     %10s runs  %7s exec/s\n' "$t" "${execs:-?}" "${speed:-?}"
    else
        printf '%-14s FAILED (see %s/fuzz.log)\n' "$t" "$dir"
        grep -m3 -E 'invariant broken|ERROR: |SUMMARY' "$dir/fuzz.log" | sed 's/^/    /'
    fi
    return $rc
}

# Regressions first: every stored reproducer must pass before fuzzing.
status=0
for t in "${targets[@]}"; do
    if [ -d "fuzz/regressions/$t" ] && ls fuzz/regressions/"$t"/* >/dev/null 2>&1; then
        if ! "$build/fuzz/$t" fuzz/regressions/"$t"/* >"$scratch/$t.regressions.log" 2>&1; then
            echo "$t: a stored reproducer fails again (see $scratch/$t.regressions.log)"
            status=1
        fi
    fi
done

if [ "$jobs" -le 1 ]; then
    for t in "${targets[@]}"; do run_one "$t" || status=1; done
else
    pids=()
    for t in "${targets[@]}"; do
        run_one "$t" &
        pids+=($!)
        if [ ${#pids[@]} -ge "$jobs" ]; then
            wait "${pids[0]}" || status=1
            pids=("${pids[@]:1}")
        fi
    done
    for p in "${pids[@]}"; do wait "$p" || status=1; done
fi
exit $status
