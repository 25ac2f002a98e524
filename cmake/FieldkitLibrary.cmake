# Install rules that name no component install into tools, the device's
# programs (the components are described in FieldkitPackage.cmake).
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME tools)

# The libraries are C++ without its runtime, so a program linked with the C
# driver gets no libstdc++ from CMake's list of the C++ driver's implicit
# libraries (gcc on Debian drops it as not needed anyway; clang does not).
list(REMOVE_ITEM CMAKE_CXX_IMPLICIT_LINK_LIBRARIES stdc++)

# fieldkit_c_library(NAME HEADER SOURCES...)
# A static library with a plain C header, written in C++ without the C++
# runtime, installed as lib/lib<NAME>.a with include/<HEADER>, a pkg-config
# file and the imported target fieldkit::<NAME>.
function(fieldkit_c_library name header)
  add_library(${name} STATIC ${ARGN})
  add_library(fieldkit::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # The libraries' shared internals (common/), header-only and never installed.
  target_include_directories(${name} PRIVATE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/common>)
  target_link_libraries(${name} PRIVATE
    $<BUILD_INTERFACE:fieldkit_warnings> $<BUILD_INTERFACE:fieldkit_freestanding_cxx>)
  find_package(Threads REQUIRED)
  target_link_libraries(${name} PUBLIC Threads::Threads)
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${name})
  install(TARGETS ${name} EXPORT fieldkitTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
  set(FIELDKIT_PC_NAME ${name})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
  set_property(GLOBAL APPEND PROPERTY FIELDKIT_LIBRARIES ${name})
endfunction()

# fieldkit_program(NAME SOURCES... [LIBS libs...] [DESTINATION dir] [OUTPUT_NAME n] [COMPONENT c])
# A C-runtime-only program (no libstdc++), installed under bin/ in the
# install component c (default tools: a device program; see FieldkitPackage).
function(fieldkit_program name)
  cmake_parse_arguments(P "" "DESTINATION;OUTPUT_NAME;COMPONENT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE fieldkit_warnings fieldkit_freestanding_cxx ${P_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/common)
  # Link with the C driver so that libstdc++ is never pulled in.
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C)
  if(P_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${P_OUTPUT_NAME})
  endif()
  if(NOT P_DESTINATION)
    set(P_DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  if(NOT P_COMPONENT)
    set(P_COMPONENT tools)
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${P_DESTINATION} COMPONENT ${P_COMPONENT})
endfunction()
