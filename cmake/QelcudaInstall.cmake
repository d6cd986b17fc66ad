# Installs the library, its headers and an exported CMake package:
#   find_package(qelcuda 1.0 CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE qelcuda::qelcuda)
# The package carries the project's version; a request is met by every release of the same
# major version at or above it (SameMajorVersion).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# library/qelcu_version.hpp states the version to C++ code; it must be the project's.
# (An edit of the header configures again, so the check also runs then.)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${PROJECT_SOURCE_DIR}/library/qelcu_version.hpp")
file(STRINGS "${PROJECT_SOURCE_DIR}/library/qelcu_version.hpp" _qelcuda_version_lines
     REGEX "qelcu_version_(major|minor|patch|string) =")
set(_qelcuda_header_version "")
foreach(_part major minor patch)
  string(REGEX MATCH "qelcu_version_${_part} = ([0-9]+)" _m "${_qelcuda_version_lines}")
  list(APPEND _qelcuda_header_version "${CMAKE_MATCH_1}")
endforeach()
string(REPLACE ";" "." _qelcuda_header_version "${_qelcuda_header_version}")
string(REGEX MATCH "qelcu_version_string = \"([^\"]*)\"" _m "${_qelcuda_version_lines}")
if(NOT _qelcuda_header_version STREQUAL PROJECT_VERSION
   OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "library/qelcu_version.hpp says ${_qelcuda_header_version} "
                      "(\"${CMAKE_MATCH_1}\"), the project is ${PROJECT_VERSION}: "
                      "change both together")
endif()

set(QELCUDA_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/qelcuda")

set(_qelcuda_targets qelcuda)
if(QELCUDA_BACKEND STREQUAL "cpu")
  list(APPEND _qelcuda_targets cpurt)
endif()

install(TARGETS ${_qelcuda_targets} EXPORT qelcudaTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY library/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qelcuda
  FILES_MATCHING PATTERN "*.hpp")
if(QELCUDA_BACKEND STREQUAL "cpu")
  install(DIRECTORY cpurt/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.hpp" PATTERN "cooperative_groups.h")
endif()
install(EXPORT qelcudaTargets NAMESPACE qelcuda:: DESTINATION ${QELCUDA_INSTALL_CMAKEDIR})

configure_package_config_file(cmake/qelcudaConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/qelcudaConfig.cmake"
  INSTALL_DESTINATION ${QELCUDA_INSTALL_CMAKEDIR})
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/qelcudaConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/qelcudaConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/qelcudaConfigVersion.cmake"
              cmake/QelcudaConsumer.cmake
  DESTINATION ${QELCUDA_INSTALL_CMAKEDIR})

# The licence (MIT) and the changelog go with the package.
install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
