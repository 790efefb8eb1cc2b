# Cross build for the target: Linux on 32-bit big-endian MIPS, with Debian's
# cross toolchain (g++-mips-linux-gnu). Images are linked statically so that
# the user-mode emulator (qemu-user-static) runs them with no target root
# file system; ctest runs every test binary through that emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Whole-archive libpthread keeps every thread entry point of the static
# C library in the image (a partial link breaks threads at run time).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--whole-archive -lpthread -Wl,--no-whole-archive")

# Required: the cross build's tests run only under it, and a build without
# them would pass the suite by running less of it.
find_program(LU_QEMU_MIPS qemu-mips-static)
if(NOT LU_QEMU_MIPS)
  message(FATAL_ERROR "The cross build runs its tests under qemu-mips-static, which is not installed "
                      "(Debian's qemu-user-static: tools/install-packages sim installs it)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${LU_QEMU_MIPS})
