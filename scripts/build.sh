#!/bin/bash
# Configures and builds one build directory: scripts/build.sh DIR [extra cmake arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
shift || true
jobs=${QEL_JOBS:-$(nproc)}
cmake -S "$here" -B "$here/$dir" -G Ninja "$@" >/dev/null
cmake --build "$here/$dir" -j "$jobs"
