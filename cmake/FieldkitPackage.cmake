# Installation components and Debian packages.
#
# Install components, one per package (install(... COMPONENT name)):
#   dev     headers, archives, pkg-config and CMake files, section-3 man pages
#           -> package fieldkit-dev (PC and device)
#   devsim  the simulator (devsim, lib/libdevsim.so) and rxtally, their man
#           pages -> package fieldkit-devsim (PC only)
#   tools   what runs on the device: portloop, pinpanel.cgi, pinpanel-serve
#           and the command-line tools (flashvars, dio), their man pages
#           -> package fieldkit-tools (device only)
# e.g. install(TARGETS flashvars RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools).
# fieldkit_program() installs into tools unless told otherwise (COMPONENT), and
# so does any rule that names none (FieldkitLibrary.cmake sets the default).
#
#   cmake -B build/pkg -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
#   cmake --build build/pkg && (cd build/pkg && cpack -G DEB)
# A native build packs dev and devsim; a build for the device (armhf
# toolchain) packs dev and tools. The packages tests (cmake/package-test,
# ctest --preset packages) make and check both.

# ---- The CMake package in lib/cmake/fieldkit: imported targets fieldkit::<lib>.
include(CMakePackageConfigHelpers)
set(FIELDKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/fieldkit)
get_property(FIELDKIT_LIBRARIES GLOBAL PROPERTY FIELDKIT_LIBRARIES)
if(FIELDKIT_LIBRARIES)
  install(EXPORT fieldkitTargets NAMESPACE fieldkit:: DESTINATION ${FIELDKIT_CMAKE_DIR} COMPONENT dev)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/fieldkitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/fieldkitConfig.cmake INSTALL_DESTINATION ${FIELDKIT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fieldkitConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fieldkitConfig.cmake
              ${PROJECT_BINARY_DIR}/fieldkitConfigVersion.cmake
        DESTINATION ${FIELDKIT_CMAKE_DIR} COMPONENT dev)

# Only the top-level project packs; a parent that adds fieldkit packs itself.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# ---- Debian architecture of what is built.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(fieldkit_deb_arch armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(ppc|powerpc)")
    set(fieldkit_deb_arch powerpc)
  else()
    set(fieldkit_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(fieldkit_deb_components dev tools)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE fieldkit_deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT fieldkit_deb_arch)
    set(fieldkit_deb_arch amd64)
  endif()
  set(fieldkit_deb_components dev devsim)
endif()

# ---- Per-package documents Debian asks for: copyright and changelog.
set(fieldkit_pkg_docs ${PROJECT_BINARY_DIR}/package-docs)
string(TIMESTAMP fieldkit_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(FIELDKIT_MAINTAINER "fieldkit developers <fieldkit@example.org>")
foreach(component dev devsim tools)
  set(dir ${fieldkit_pkg_docs}/fieldkit-${component})
  file(WRITE ${dir}/changelog
    "fieldkit-${component} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}.\n\n"
    " -- ${FIELDKIT_MAINTAINER}  ${fieldkit_changelog_date}\n")
  execute_process(COMMAND gzip -9nf ${dir}/changelog)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/copyright ${dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/fieldkit-${component}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# ---- CPack: one .deb per component.
set(CPACK_PACKAGE_NAME fieldkit)
set(CPACK_PACKAGE_VENDOR "fieldkit")
set(CPACK_PACKAGE_CONTACT "${FIELDKIT_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${fieldkit_deb_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${fieldkit_deb_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FIELDKIT_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# dpkg-shlibdeps knows the host's libraries only; a build for the device
# names its one dependency itself.
if(CMAKE_CROSSCOMPILING)
  set(fieldkit_libc "libc6 (>= 2.34)")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(fieldkit_libc "")
endif()

set(CPACK_DEBIAN_DEV_PACKAGE_NAME fieldkit-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libc6-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION "fieldkit device libraries: headers and static archives
sio (serial ports by number), dio (digital inputs and outputs with DI event
callbacks) and flashvars (the RedBoot configuration store in flash), as
static archives with plain C headers, pkg-config files and a CMake package
(find_package(fieldkit)). The archives need only libc and POSIX threads.")

set(CPACK_DEBIAN_DEVSIM_PACKAGE_NAME fieldkit-devsim)
set(CPACK_DEBIAN_DEVSIM_PACKAGE_SECTION devel)
# libdevsim.so is a preload module in lib/ beside the tool, where the dynamic
# linker's cache sees it too: the package asks for the cache to be renewed.
file(WRITE ${fieldkit_pkg_docs}/devsim-control/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_DEVSIM_PACKAGE_CONTROL_EXTRA ${fieldkit_pkg_docs}/devsim-control/triggers)
set(CPACK_COMPONENT_DEVSIM_DESCRIPTION "fieldkit device simulator and PC tools
devsim runs fieldkit's device programs unmodified on a Linux PC, without
root or kernel modules: a preload library stands in for the device's serial
ports, its digital I/O driver and its flash partition, and the devsim tool
brings the simulated device up and down, pokes its inputs and shows what
the programs did. rxtally counts the bytes a TCP server sends.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME fieldkit-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "busybox | busybox-static")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "fieldkit programs for the device
portloop (a serial exerciser), pinpanel.cgi (a web page that shows the
digital inputs and sets the outputs) with pinpanel-serve to serve it with
busybox httpd, and the command-line tools for the bootloader configuration
(flashvars) and the digital I/O points (dio).")

if(fieldkit_libc)
  set(CPACK_DEBIAN_DEVSIM_PACKAGE_DEPENDS "${fieldkit_libc}")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${fieldkit_libc}")
endif()

include(CPack)
