#!/bin/bash
# Installs what is missing, builds everything twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test: unit tests in both builds, the Python,
# browser and system tests (the latter inside the user-mode kernel box) in the plain build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
jobs=${QEL_JOBS:-$(nproc)}

# The same build as scripts/run.sh makes (scripts/build.sh holds the flags): after it, nothing is
# compiled again.
bash scripts/build.sh build
# The sanitizer build only needs the unit-test programs: the box cannot run sanitized binaries.
# Without optimisation it compiles in half the time, and the sanitizers find as much.
cmake -S . -B build-asan -G Ninja -DQEL_SANITIZE=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests

# Wait bounds of the Python and system tests (tests/system/box.py): a busy machine needs more.
export QEL_TEST_TIME_SCALE=${QEL_TEST_TIME_SCALE:-3}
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
