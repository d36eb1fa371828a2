#!/bin/bash
# Installs what is missing, builds the daemons and runs the main daemon.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
bash scripts/build.sh build -DQEL_BUILD_TESTS=OFF
exec ./build/daemon/qel --help
