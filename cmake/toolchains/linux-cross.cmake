# Shared part of the device toolchains: Debian's cross compilers for
# FIELDKIT_TARGET_TRIPLE, the target's libraries from /usr/<triple>, and
# qemu-user (FIELDKIT_QEMU) to run what is built.
set(CMAKE_SYSTEM_NAME Linux)

set(FIELDKIT_SYSROOT /usr/${FIELDKIT_TARGET_TRIPLE})
set(CMAKE_C_COMPILER ${FIELDKIT_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FIELDKIT_TARGET_TRIPLE}-g++)

# Debian's cross toolchains find the target's headers and libraries on their
# own; CMake's library and header searches look there too, never in the
# host's trees. Packages (fieldkit's own, installed for the device under any
# prefix) are found where CMAKE_PREFIX_PATH says; the host's lie under
# multiarch directories of the host's triple and are not seen.
set(CMAKE_FIND_ROOT_PATH ${FIELDKIT_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Plain emulator for try_run and the like; the test suite replaces it with
# a wrapper that hands the guest its preload library (FieldkitCross.cmake).
set(CMAKE_CROSSCOMPILING_EMULATOR ${FIELDKIT_QEMU} -L ${FIELDKIT_SYSROOT})

# Seen again inside try_compile projects.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FIELDKIT_TARGET_TRIPLE FIELDKIT_QEMU)
