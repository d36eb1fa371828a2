#!/bin/bash
# Builds the libFuzzer targets (tests/fuzz, clang, in build-fuzz) and runs each on its seed corpus for a
# bounded time, several at once. Fails when any target crashes, reports a sanitizer error or a leak,
# runs out of time on one input or out of memory; the input is then kept under
# build-fuzz/fuzz-out/<target>/ and the log shows the report.
#
#   scripts/fuzz.sh                          every target, 15 s each
#   scripts/fuzz.sh -t 600 -j 3 zip_check    one target (or several) for 10 minutes
#   scripts/fuzz.sh -b                       build only
# Options: -t seconds per target (QEL_FUZZ_TIME, 15), -j targets at a time (QEL_JOBS, the cores),
# -b build only. A target's extra libFuzzer options may follow "--".
#
# New inputs a run finds go to build-fuzz/fuzz-out/<target>/corpus, not into the seed corpus: a
# crash input worth keeping is copied to tests/fuzz/corpus/<target>/ by hand, with the fix.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

seconds=${QEL_FUZZ_TIME:-15}
# The time one input may take before it counts as a hang, and the time a whole run may overshoot its
# own limit, both longer on a busy machine (QEL_TEST_TIME_SCALE).
. tests/support/time_scale.sh
hang=$(scaled_seconds 10)
overshoot=$(scaled_seconds 120)
jobs=${QEL_JOBS:-$(nproc)}
build_only=0
while getopts "t:j:bh" option; do
    case $option in
        t) seconds=$OPTARG ;;
        j) jobs=$OPTARG ;;
        b) build_only=1 ;;
        *) sed -n '2,16p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
# Targets, then (after "--", which getopts takes away) the libFuzzer options, which begin with "-".
targets=()
while [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; do targets+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
extra=("$@")

dir=build-fuzz
# Debian's clang-14 package (scripts/setup.sh); the compiler is fixed when the directory is first made.
compilers=()
[ -f "$dir/CMakeCache.txt" ] || compilers=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)
cmake -S . -B "$dir" -G Ninja -DQEL_FUZZ=ON -DQEL_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compilers[@]}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" >/dev/null
cmake --build "$dir" -j "${QEL_JOBS:-$(nproc)}" --target fuzz_targets
[ $build_only -eq 1 ] && exit 0

if [ ${#targets[@]} -eq 0 ]; then
    for src in tests/fuzz/*_fuzz.cpp; do
        name=$(basename "$src" _fuzz.cpp)
        targets+=("$name")
    done
fi

# The dictionary of a target, where its format has keywords.
dictionary() {
    case $1 in
        web_frame) echo web_frame ;;
        admin_frame | admin_messages) echo admin ;;
        settings | external_settings) echo settings ;;
        api_configuration | production_data | net_list | key_value | zip_check | semantic_version) echo "$1" ;;
    esac
}
# Input size bounds: a target whose format is small gets small inputs.
max_len() {
    case $1 in
        semantic_version) echo 1024 ;;
        n2k_messages | web_messages) echo 2048 ;;
        zip_check | admin_upload) echo 65536 ;;
        *) echo 8192 ;;
    esac
}

out=$dir/fuzz-out
mkdir -p "$out"
# The file parsers' targets write their input to a file for each run (and the safe file writer
# syncs): in memory where the machine has /dev/shm.
scratch=$(mktemp -d -p "$( [ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/tests/lsan.supp}

run_one() {
    local name=$1 work=$out/$1
    rm -rf "$work/corpus"
    mkdir -p "$work/corpus" "tests/fuzz/corpus/$name"
    local options=(-max_total_time="$seconds" -timeout="$hang" -rss_limit_mb=2048 -max_len="$(max_len "$name")"
                   -print_final_stats=1 -artifact_prefix="$work/")
    local dict
    dict=$(dictionary "$name")
    [ -n "$dict" ] && options+=(-dict="tests/fuzz/dict/$dict.dict")
    # The seed corpus is read, new inputs go to the work corpus.
    if timeout -k 10 $((seconds + overshoot)) "$dir/tests/fuzz/fuzz_$name" "${options[@]}" "${extra[@]}" \
        "$work/corpus" "tests/fuzz/corpus/$name" >"$work/log" 2>&1; then
        local runs cov
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
        # With -fork, only the progress lines ("#RUNS: cov: ...") count the runs.
        [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9]*\):\? .*cov: .*/\1/p' "$work/log" | tail -1)
        cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2)
        printf '%-20s ok      %10s runs  cov %s\n' "$name" "${runs:-?}" "${cov:-?}"
    else
        printf '%-20s FAILED  see %s\n' "$name" "$work/log"
        grep -m 3 -E 'ERROR: |runtime error|SUMMARY|Test unit written' "$work/log" | sed 's/^/    /'
        return 1
    fi
}
export -f run_one dictionary max_len
export dir out seconds hang overshoot
export extra_options="${extra[*]:-}"

echo "== fuzzing ${#targets[@]} targets, ${seconds} s each, ${jobs} at a time"
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'extra=($extra_options); run_one {}' || status=1
exit $status
