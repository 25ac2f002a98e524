# The test suite of a cross build: GoogleTest built from source for the
# target (Debian ships it for the host only), and qemu-run, the emulator
# through which CTest runs every test binary. Tests that start a device
# program themselves put $FIELDKIT_EMULATOR in front of it (empty natively).

if(NOT FIELDKIT_QEMU OR NOT FIELDKIT_SYSROOT)
  message(FATAL_ERROR "cross builds use a toolchain file from cmake/toolchains")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# qemu-run is a host program, built here with the host's compiler.
find_program(FIELDKIT_HOST_CC NAMES cc gcc REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(FIELDKIT_EMULATOR ${PROJECT_BINARY_DIR}/qemu-run)
set(_src ${CMAKE_CURRENT_LIST_DIR}/qemu-run.c)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_src})
set(_werror)
if(FIELDKIT_WERROR)
  set(_werror -Werror)
endif()
execute_process(
  COMMAND ${FIELDKIT_HOST_CC} -std=c11 -O2 -Wall -Wextra ${_werror} -static
          "-DFIELDKIT_QEMU=\"${FIELDKIT_QEMU}\"" "-DFIELDKIT_SYSROOT=\"${FIELDKIT_SYSROOT}\""
          -o ${FIELDKIT_EMULATOR} ${_src}
  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot build ${FIELDKIT_EMULATOR}:\n${_err}")
endif()
find_program(_qemu ${FIELDKIT_QEMU} NO_CMAKE_FIND_ROOT_PATH NO_CACHE)
if(NOT _qemu)
  message(FATAL_ERROR "${FIELDKIT_QEMU} not found: install qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${FIELDKIT_EMULATOR})
message(STATUS "Tests run under ${FIELDKIT_QEMU} -L ${FIELDKIT_SYSROOT} through ${FIELDKIT_EMULATOR}")
