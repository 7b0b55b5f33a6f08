# Cross build for the handset's own architecture: 32-bit ARM (armhf), run on a PC under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VIRELKAN_CROSS_TRIPLE arm-linux-gnueabihf)
set(VIRELKAN_CROSS_SYSROOT /usr/${VIRELKAN_CROSS_TRIPLE})
set(CMAKE_C_COMPILER ${VIRELKAN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VIRELKAN_CROSS_TRIPLE}-g++)
# The handset's C library reads directories with 64-bit entry offsets. glibc's 32-bit default
# fails readdir with EOVERFLOW as soon as a file system (the PC's ext4 under the emulator) hands
# out 64-bit offsets, so the large-file interfaces are used throughout.
# -Wno-psabi: wherever a standard container's iterator is passed by value, GCC notes that the ARM
# calling convention for it changed in GCC 7.1. This tree is built by one cross compiler and links
# only the cross sysroot's libraries, built by the same GCC, so no code of the old convention is
# ever met: the note is about the compiler's history, not about this code.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")

# Dynamic binaries with the cross sysroot's loader and libraries: the virtual handset dlopens
# hardware modules, which a static glibc program cannot do safely.
find_program(VIRELKAN_QEMU_ARM qemu-arm)
if(NOT VIRELKAN_QEMU_ARM)
  message(FATAL_ERROR "qemu-arm not found; install it with: apt-get install qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${VIRELKAN_QEMU_ARM} -L ${VIRELKAN_CROSS_SYSROOT})

set(CMAKE_FIND_ROOT_PATH ${VIRELKAN_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
