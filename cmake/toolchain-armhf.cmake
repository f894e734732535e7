# Cross build for the board: 32-bit ARM, hard-float EABI (arm-linux-gnueabihf).
#
# Uses Debian's cross compiler (crossbuild-essential-armhf) and the armhf
# multiarch libraries (libsqlite3-dev:armhf, libssl-dev:armhf, ...), which live
# in /usr/lib/arm-linux-gnueabihf and /usr/include/arm-linux-gnueabihf.
# scripts/cross-build.sh installs them and uses this file:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(NORV_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${NORV_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NORV_ARMHF_TRIPLET}-g++)

# Debian's armhf baseline (ARMv7-A, VFPv3-D16, Thumb-2) runs on the board's
# Cortex-A7 and matches the armhf libraries linked here: no extra -mcpu.
# -Wno-psabi: GCC notes that passing some structures by value changed in
# GCC 7.1; that only matters when linking objects built by GCC 6 or older.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Multiarch: find_library and find_package look in lib/arm-linux-gnueabihf of
# each prefix, so /usr/lib/arm-linux-gnueabihf is searched and the host's own
# multiarch directories (/usr/lib/x86_64-linux-gnu) are not.
set(CMAKE_LIBRARY_ARCHITECTURE ${NORV_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${NORV_ARMHF_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(NORV_HOST_TRIPLET ${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu)
set(CMAKE_IGNORE_PATH
  /usr/lib/${NORV_HOST_TRIPLET}
  /usr/include/${NORV_HOST_TRIPLET}
  /lib/${NORV_HOST_TRIPLET})

# FindOpenSSL and others ask pkg-config first: give it only the armhf .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${NORV_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and gtest_discover_tests' listing step) run under qemu-arm.
# The armhf runtime comes from the multiarch packages (libc6:armhf,
# libstdc++6:armhf): /lib/ld-linux-armhf.so.3 and /lib/arm-linux-gnueabihf.
# No "-L /usr/arm-linux-gnueabihf": that pairs the cross toolchain's dynamic
# loader with the multiarch C library, and forked children then crash.
find_program(NORV_QEMU_ARM qemu-arm)
if(NORV_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NORV_QEMU_ARM})
else()
  message(WARNING "qemu-arm not found (package qemu-user): the test executables "
                  "cannot be listed or run; install it or configure with -DNORV_BUILD_TESTS=OFF")
endif()
