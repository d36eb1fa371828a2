#!/bin/bash
# Installs what is missing, builds the daemons and shows the unit at work: qel on vcan0 inside the
# user-mode kernel box with a scripted display bridge and a web page client (scripts/demo.py).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
bash scripts/build.sh build
exec /usr/bin/python3 scripts/demo.py
