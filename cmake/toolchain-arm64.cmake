# Cross build for 64-bit ARM Debian (arm64): Debian's cross compiler (crossbuild-essential-arm64)
# against a root of Debian's arm64 packages given as CMAKE_SYSROOT. scripts/cross-build.sh uses it.
set(QEL_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QEL_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
