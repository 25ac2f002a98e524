# 32-bit PowerPC Linux: big-endian, char unsigned, and termios and ioctl
# numbers unlike the generic Linux ones, so byte-order slips and hard-coded
# numbers show up here first.
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(FIELDKIT_TARGET_TRIPLE powerpc-linux-gnu)
set(FIELDKIT_QEMU qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
# 64-bit atomics are library calls on 32-bit PowerPC.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")
