# What both ARM tool-chain files share: Debian's cross compilers <triplet>-gcc/g++ (their binutils,
# strip included, are found by the same prefix), the target's libraries, headers and CMake and
# pkg-config files in the Debian root CMAKE_SYSROOT (multiarch layout: /usr/lib/<triplet>), and
# the build machine's programs (protoc, grpc_cpp_plugin, pkg-config); qemu-user runs the target's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QEL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QEL_CROSS_TRIPLET})

if(NOT CMAKE_SYSROOT)
    message(FATAL_ERROR "Set CMAKE_SYSROOT to a root of Debian's ${QEL_CROSS_TRIPLET} packages "
                        "(scripts/cross-build.sh makes one)")
endif()
set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The build machine's pkg-config reads only the target's .pc files and puts the root before the
# paths they give.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_SYSROOT}/usr/lib/${QEL_CROSS_TRIPLET}/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")

# ctest runs the target's test programs with qemu-user (qemu-user-static), whose dynamic loader
# and libraries are those of the root.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEL_CROSS_QEMU} -L ${CMAKE_SYSROOT})
