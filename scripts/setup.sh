#!/bin/bash
# Installs every Debian package that building, running and testing both daemons need.
# Safe to run again: apt-get only installs what is missing.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$top/scripts/packages.sh"

PACKAGES=(
    "${QEL_TOOL_PACKAGES[@]}" "${QEL_LIBRARY_PACKAGES[@]}" "${QEL_TEST_LIBRARY_PACKAGES[@]}"
    # fuzz targets (libFuzzer and the sanitizers' run-time libraries come with clang)
    clang-14 libclang-rt-14-dev
    # system tests: the user-mode kernel box (its root is the host's, so what runs inside is
    # installed here: mount, modprobe, ip, awk, pgrep, ...) and the peers that run in it
    user-mode-linux kmod util-linux mount iproute2 procps mawk can-utils dbus avahi-daemon avahi-utils
    python3 python3-pytest python3-websockets python3-grpcio python3-protobuf
    chromium nodejs
    # the HTTP/2 flooder (h2load) of the public API's flood test; strace, which counts the idle
    # daemon's system calls (test_qel_idle_syscalls.py)
    nghttp2-client strace
    # the shells that source the supervisor's Wi-Fi settings file, the unzip programs that
    # unpack graphics packages on the unit, and Info-ZIP's zip that makes packages, in their tests
    dash busybox unzip zip
)
# A Node.js that ships its own npm provides (and conflicts with) Debian's npm package.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

install_packages "${PACKAGES[@]}"

# The tests' npm peers, at the versions of their lock files: the independent NMEA 2000 encoder and
# decoder (canboatjs; its native CAN add-on is not used, so no install script is run) and the Node
# gRPC client (grpc-js).
if [ ! -d "$top/tests/system/canboat/node_modules" ]; then
    (cd "$top/tests/system/canboat" && npm ci --ignore-scripts --no-audit --no-fund)
fi
if [ ! -d "$top/tests/py/grpcjs/node_modules" ]; then
    (cd "$top/tests/py/grpcjs" && npm ci --no-audit --no-fund)
fi
