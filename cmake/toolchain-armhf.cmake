# Cross build for 32-bit ARM Debian (armhf): Debian's cross compiler (crossbuild-essential-armhf)
# against a root of Debian's armhf packages given as CMAKE_SYSROOT. scripts/cross-build.sh uses it.
set(QEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QEL_CROSS_QEMU qemu-arm-static)
# No notes that GCC 7.1 changed how some arguments are passed on ARM: everything here, the
# Debian libraries included, is built by a later GCC.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
