# Cross-build for the unit: AArch64 Linux with Debian's cross compilers
# (g++-aarch64-linux-gnu) and the target libraries under /usr/aarch64-linux-gnu.
#
#   cmake -S . -B build-aarch64 \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DCMAKE_BUILD_TYPE=Release
#
# Target executables run on the build machine through qemu-user
# (qemu-user-static), so gtest_discover_tests and ctest work unchanged.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(BRINDLET_CROSS_TRIPLE aarch64-linux-gnu)
set(BRINDLET_CROSS_SYSROOT /usr/${BRINDLET_CROSS_TRIPLE}
    CACHE PATH "Target libraries and dynamic loader for AArch64")

set(CMAKE_C_COMPILER ${BRINDLET_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BRINDLET_CROSS_TRIPLE}-g++)

# Libraries and headers come from the target tree only; build tools from
# the host.
set(CMAKE_FIND_ROOT_PATH ${BRINDLET_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config would otherwise hand out the host's x86_64 libraries (FUSE for
# the test plate); only AArch64 .pc files may be found.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${BRINDLET_CROSS_TRIPLE}/pkgconfig:${BRINDLET_CROSS_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# qemu finds the AArch64 dynamic loader and libc under -L.
find_program(BRINDLET_QEMU_AARCH64 qemu-aarch64-static)
if(BRINDLET_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${BRINDLET_QEMU_AARCH64} -L ${BRINDLET_CROSS_SYSROOT})
endif()
