#!/bin/bash
# Installs what is missing, builds everything twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test: unit tests in both builds, the Python,
# browser and system tests (the latter inside the user-mode kernel box) in the plain build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

# How busy the cores this run may use are before it starts (taskset and cgroups give fewer than the
# machine has): the load of other work on them, as runnable tasks per core. The system-wide load
# (the larger of the 1-minute average and the tasks runnable now, sampled over 2 s) is shared out
# between the cores in proportion to the CPU time each spent busy meanwhile (/proc/stat), so that
# work pinned to other cores does not count and work pinned to these does in full.
load_per_core() {
    local allowed
    allowed=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
    { grep '^cpu[0-9]' /proc/stat; echo --; for _ in 1 2 3 4 5 6 7 8 9 10; do
        cut -d' ' -f1,4 /proc/loadavg; sleep 0.2; done; echo --; grep '^cpu[0-9]' /proc/stat; } |
        awk -v allowed="$allowed" -v cores="$(nproc)" '
        BEGIN {
            n = split(allowed, ranges, ",")
            for (i = 1; i <= n; i++) {
                m = split(ranges[i], ends, "-")
                for (c = ends[1]; c <= (m > 1 ? ends[2] : ends[1]); c++) mine["cpu" c] = 1
            }
        }
        $0 == "--" { part++; next }
        part == 1 { split($2, running, "/"); average = $1; now += running[1] - 1; samples++; next }
        {
            busy = $2 + $3 + $4 + $7 + $8 + $9  # user nice system irq softirq steal
            if (part == 0) { before[$1] = busy } else {
                spent = busy - before[$1]; all += spent; if ($1 in mine) ours += spent
            }
        }
        END {
            load = now / samples; if (average > load) load = average
            share = all > 0 ? ours / all : 0
            printf "%.1f\n", load * share / cores
        }'
}
if [ -n "${QEL_TEST_TIME_SCALE:-}" ]; then
    echo "== QEL_TEST_TIME_SCALE=$QEL_TEST_TIME_SCALE (given)"
else
    # Wait bounds of the tests (tests/system/box.py, tests/support/time_scale.h): 3 on an idle
    # machine (the suite's own parallel jobs), and as much more as other work already takes the
    # cores: each job gets a share of 1 / (1 + load per core) of a core it would have had alone.
    load=$(load_per_core)
    QEL_TEST_TIME_SCALE=$(awk -v l="$load" 'BEGIN { s = 3 * (1 + l); if (s > 20) s = 20; printf "%.1f", s }')
    echo "== QEL_TEST_TIME_SCALE=$QEL_TEST_TIME_SCALE: a load of $load other tasks per core on the $(nproc) cores of this run"
fi
export QEL_TEST_TIME_SCALE

bash scripts/setup.sh
jobs=${QEL_JOBS:-$(nproc)}

# The same build as scripts/run.sh makes (scripts/build.sh holds the flags): after it, nothing is
# compiled again.
bash scripts/build.sh build
# The sanitizer build only needs the unit-test programs: the box cannot run sanitized binaries.
# Without optimisation it compiles in half the time, and the sanitizers find as much.
cmake -S . -B build-asan -G Ninja -DQEL_SANITIZE=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests

# Everything a test needs is installed and built by now: a Python or system test that would skip
# for a missing peer, tool or test program fails instead, naming it (tests/skips.py; CI=true too).
export QEL_TESTS_STRICT=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/tests/lsan.supp}
status=0
echo "== unit tests, sanitizer build"
(cd build-asan && ctest -L unit --output-on-failure -j "$jobs") || status=1
echo "== all tests, plain build"
(cd build && ctest --output-on-failure -j "$jobs") || status=1
echo "== fuzz targets, a short run each on the seed corpus"
bash scripts/fuzz.sh || status=1
exit $status
