# Test helpers. Every test that touches a device node runs with the devsim
# preload library; the test itself sets up its own simulated device through
# devsim's testkit (a fresh state directory per test).
include(GoogleTest)
if(CMAKE_CROSSCOMPILING)
  include(FieldkitCross)
else()
  find_package(GTest)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR
      "The test suite needs GoogleTest: install it (Debian: "
      "apt-get install libgtest-dev libgmock-dev), or configure with "
      "-DBUILD_TESTING=OFF to build without the tests.")
  endif()
  set(FIELDKIT_EMULATOR "")
endif()

# Environment for processes that run under the simulator.
set(FIELDKIT_SIM_ENV
  "LD_PRELOAD=$<TARGET_FILE:devsim_preload>"
  "DEVSIM_PRELOAD=$<TARGET_FILE:devsim_preload>"
  "DEVSIM_TOOL=$<TARGET_FILE:devsim>"
  # Prefix for device programs a test starts; empty in native builds.
  "FIELDKIT_EMULATOR=${FIELDKIT_EMULATOR}"
  # The preload comes before the sanitizer runtime in the library list.
  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")

# fieldkit_add_gtest(NAME SOURCES... [LIBS ...] [ENV ...] [TIMEOUT s] [SERIAL] [LABELS ...])
# Builds a GoogleTest program and registers each of its cases with CTest,
# running under the simulator.
function(fieldkit_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE fieldkit_warnings devsim_testkit
                        GTest::gtest GTest::gtest_main ${T_LIBS})
  # gcc 12 at -O3 warns falsely (-Wrestrict) on string concatenation, which
  # tests use freely; product code keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE -Wno-restrict)
  endif()
  # CMake 3.25 splits a list-valued ENVIRONMENT of discovered tests into
  # separate arguments, so the environment goes in front of the command
  # instead, as "env VAR=VALUE... [emulator]".
  get_property(emulator TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR)
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR env ${FIELDKIT_SIM_ENV} ${T_ENV} ${emulator})
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_LABELS)
    list(JOIN T_LABELS "\\;" labels)
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
endfunction()

# fieldkit_add_script_test(NAME COMMAND... [ENV ...] [TIMEOUT s] [SERIAL] [LABELS ...])
# A test driven by a script or program; runs under the simulator's environment.
function(fieldkit_add_script_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "COMMAND;ENV;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${FIELDKIT_SIM_ENV};${T_ENV}" TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# The installed tree: the fixture installed_tree (cmake/installed-tree)
# installs this build here; tests of what users build against it take
# FIXTURES_REQUIRED installed_tree.
set(FIELDKIT_INSTALLED ${PROJECT_BINARY_DIR}/installed)
# The installed-file list, one line a file: its install component and its
# path below the prefix.
set(FIELDKIT_INSTALLED_FILES ${PROJECT_SOURCE_DIR}/cmake/installed-tree/files.txt)
# A tree whose installed programs run here as a user's do: native and not
# sanitized. The examples, the packages, the demo and the VM check run in it.
if(NOT CMAKE_CROSSCOMPILING AND NOT FIELDKIT_SANITIZE)
  set(FIELDKIT_USER_TREE ON)
else()
  set(FIELDKIT_USER_TREE OFF)
endif()
