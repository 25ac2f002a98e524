# The device: 32-bit ARM Linux, hard-float EABI (char is unsigned).
# cmake --preset armhf, or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(FIELDKIT_TARGET_TRIPLE arm-linux-gnueabihf)
set(FIELDKIT_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
# GCC notes that the passing of some C++ aggregates changed in GCC 7.1; all
# of fieldkit is built with one compiler and the libraries' API is plain C.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
