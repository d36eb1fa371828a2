#!/bin/bash
# Installs every Debian package that building, running and testing both daemons need.
# Safe to run again: apt-get only installs what is missing.
set -euo pipefail

PACKAGES=(
    # tool chain; nm and c++filt for scripts/check_test_symbols.sh
    build-essential cmake ninja-build pkg-config git binutils
    # libraries of the daemons
    libgrpc++-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
    libuv1-dev libwebsockets-dev libwebsockets-evlib-uv
    libsocketcan-dev libavahi-client-dev libtinyxml2-dev nlohmann-json3-dev
    libeasyloggingpp-dev libcxxopts-dev libinih-dev libssl-dev zlib1g-dev
    # unit tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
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

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    # No recommended packages: one of avahi-daemon's rewrites the host's name-service switch.
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The tests' npm peers, at the versions of their lock files: the independent NMEA 2000 encoder and
# decoder (canboatjs; its native CAN add-on is not used, so no install script is run) and the Node
# gRPC client (grpc-js).
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ ! -d "$top/tests/system/canboat/node_modules" ]; then
    (cd "$top/tests/system/canboat" && npm ci --ignore-scripts --no-audit --no-fund)
fi
if [ ! -d "$top/tests/py/grpcjs/node_modules" ]; then
    (cd "$top/tests/py/grpcjs" && npm ci --no-audit --no-fund)
fi
