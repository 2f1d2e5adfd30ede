# Cross-compiling for Linux on arm64 with Debian's cross toolchain (g++-aarch64-linux-gnu)
# and arm64 development packages installed side by side through multiarch
# (dpkg --add-architecture arm64; libssl-dev:arm64 ...). Headers and libraries of the
# target then live under /usr/include/aarch64-linux-gnu and /usr/lib/aarch64-linux-gnu,
# which the cross compiler searches by itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Look for libraries and CMake packages of the target only in its multiarch directories;
# programs (pkg-config, code generators) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# Test programs built for arm64 run under user-mode emulation when there is any. No -L
# prefix: the arm64 loader and libc are the multiarch ones (libc6:arm64, pulled in by the
# -dev packages), found at their usual paths; with -L /usr/aarch64-linux-gnu qemu would take
# the cross toolchain's loader, which then loads libc6:arm64's libc.so.6 through
# /etc/ld.so.cache: a loader and a libc of two glibc builds, and pthread_create spins.
find_program(TW_QEMU_AARCH64 qemu-aarch64)
if(TW_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TW_QEMU_AARCH64})
endif()

set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
