#!/bin/bash
# Configures and builds one build directory: scripts/build.sh DIR [extra cmake arguments...]
# Every caller (scripts/run.sh, scripts/test.sh, a developer) gets the same flags, so a build
# directory made by one is not compiled again by the next. Line tables only: backtraces keep their
# files and lines, and the build takes a third less time than with full debug information.
# Arguments given here come after these defaults and win.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
shift || true
jobs=${QEL_JOBS:-$(nproc)}
cmake -S "$here" -B "$here/$dir" -G Ninja -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "$@" >/dev/null
cmake --build "$here/$dir" -j "$jobs"
