#!/bin/bash
# Builds both daemons and the unit tests for 32-bit (armhf) and 64-bit (arm64) ARM Debian with
# Debian's cross compilers, and runs the unit tests under qemu-user:
#
#     scripts/cross-build.sh [armhf|arm64|all]      (default all; as root, or with sudo for apt)
#
# The target's libraries are Debian's armhf/arm64 packages of the daemons' libraries, unpacked
# with mmdebstrap into a root of their own, build-<arch>/sysroot (no foreign packages enter the
# build machine's dpkg, so none of its own is upgraded or replaced to match them). The build is
# build-<arch> (cmake/toolchain-<arch>.cmake); the daemons are build-<arch>/daemon/qel and
# build-<arch>/supervisor/qel-supervisor. ctest runs each unit test in its own qemu process
# (CMAKE_CROSSCOMPILING_EMULATOR), with QEL_TEST_TIME_SCALE (default 10) stretching the bounds
# that end a hung test. QEL_JOBS sets the parallel jobs (default: the number of cores);
# QEL_DEBIAN_MIRROR the Debian mirror of the target's packages (default http://deb.debian.org).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
source scripts/packages.sh
jobs=${QEL_JOBS:-$(nproc)}
mirror=${QEL_DEBIAN_MIRROR:-http://deb.debian.org}

case "${1:-all}" in
    all) arches=(armhf arm64) ;;
    armhf|arm64) arches=("$1") ;;
    *) echo "usage: $0 [armhf|arm64|all]" >&2; exit 2 ;;
esac

# Unit tests that cannot pass under qemu-user, each with the reason; ctest leaves them out (-E)
# and the run lists them.
EXCLUDED=(
    "ScriptRunnerTest.ScriptWithoutAnInterpreterLineRunsWithTheShell: under qemu-user posix_spawn's child cannot report that exec failed (ENOEXEC); it exits with 127"
)

tools=("${QEL_TOOL_PACKAGES[@]}" protobuf-compiler protobuf-compiler-grpc qemu-user-static mmdebstrap)
for arch in "${arches[@]}"; do tools+=("crossbuild-essential-$arch"); done
install_packages "${tools[@]}"

# The target's packages: the daemons' libraries and those of the unit tests. protobuf-compiler-grpc
# is there because gRPC's CMake files name its grpc_cpp_plugin; the build runs the build machine's.
target_packages=("${QEL_LIBRARY_PACKAGES[@]}" "${QEL_TEST_LIBRARY_PACKAGES[@]}")
# The Debian release of the build machine, whose cross compilers build for it.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")

make_sysroot() {  # make_sysroot ARCH DIR: the target's packages unpacked into DIR, made again when the list changed
    local arch=$1 dir=$2 wanted
    wanted="$suite $arch ${target_packages[*]}"
    if [ -f "$dir.packages" ] && [ "$(cat "$dir.packages")" = "$wanted" ]; then
        return 0
    fi
    rm -rf "$dir" "$dir.packages"
    mmdebstrap --quiet --variant=extract --architectures="$arch" \
        --include="$(IFS=,; echo "${target_packages[*]}")" "$suite" "$dir" \
        "deb $mirror/debian $suite main" "deb $mirror/debian $suite-updates main" \
        "deb $mirror/debian-security $suite-security main"
    # Links to a library by its absolute path (libz.so -> /lib/<triplet>/libz.so.1) point into the
    # root once they are relative.
    local link
    find "$dir" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
        ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$dir$(readlink "$link")")" "$link"
    done
    echo "$wanted" >"$dir.packages"
}

status=0
for arch in "${arches[@]}"; do
    build="build-$arch"
    sysroot="$here/$build/sysroot"
    echo "== $arch: target packages in $build/sysroot"
    mkdir -p "$build"
    make_sysroot "$arch" "$sysroot"

    echo "== $arch: build in $build (both daemons, unit tests)"
    start=$(date +%s)
    cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-$arch.cmake" \
        -DCMAKE_SYSROOT="$sysroot" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
    cmake --build "$build" -j "$jobs" --target qel qel-supervisor unit_tests
    echo "== $arch: built in $(( $(date +%s) - start )) s"

    echo "== $arch: unit tests under qemu-user"
    exclude=""
    for entry in "${EXCLUDED[@]}"; do
        echo "   left out: $entry"
        exclude+="${exclude:+|}^${entry%%:*}\$"
    done
    start=$(date +%s)
    (cd "$build" && QEL_TEST_TIME_SCALE=${QEL_TEST_TIME_SCALE:-10} \
        ctest -L unit ${exclude:+-E "$exclude"} --output-on-failure -j "$jobs") || status=1
    echo "== $arch: unit tests ran in $(( $(date +%s) - start )) s"
done
exit $status
