# Installs the library, its headers and an exported CMake package:
#   find_package(qelcuda CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE qelcuda::qelcuda)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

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
    FILES_MATCHING PATTERN "*.hpp")
endif()
install(EXPORT qelcudaTargets NAMESPACE qelcuda:: DESTINATION ${QELCUDA_INSTALL_CMAKEDIR})

configure_package_config_file(cmake/qelcudaConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/qelcudaConfig.cmake"
  INSTALL_DESTINATION ${QELCUDA_INSTALL_CMAKEDIR})
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/qelcudaConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/qelcudaConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/qelcudaConfigVersion.cmake"
              cmake/QelcudaConsumer.cmake
  DESTINATION ${QELCUDA_INSTALL_CMAKEDIR})
