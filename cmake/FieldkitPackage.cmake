# The CMake package in lib/cmake/fieldkit: imported targets fieldkit::<lib>.
include(CMakePackageConfigHelpers)
set(FIELDKIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/fieldkit)
get_property(FIELDKIT_LIBRARIES GLOBAL PROPERTY FIELDKIT_LIBRARIES)
if(FIELDKIT_LIBRARIES)
  install(EXPORT fieldkitTargets NAMESPACE fieldkit:: DESTINATION ${FIELDKIT_CMAKE_DIR})
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/fieldkitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/fieldkitConfig.cmake INSTALL_DESTINATION ${FIELDKIT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fieldkitConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fieldkitConfig.cmake
              ${PROJECT_BINARY_DIR}/fieldkitConfigVersion.cmake
        DESTINATION ${FIELDKIT_CMAKE_DIR})
