# Installs the library, its headers and an exported CMake package:
#   find_package(qelcuda 1.0 CONFIG REQUIRED)                   # the library alone
#   find_package(qelcuda 1.0 CONFIG REQUIRED COMPONENTS mpi)    # and the MPI layer
#   target_link_libraries(app PRIVATE qelcuda::qelcuda)         # or qelcuda::mpi
# The package carries the project's version (library/include/qelcuda/qelcu_version.hpp); a
# request is met by every release of the same major version at or above it (SameMajorVersion). Only the
# component mpi looks for MPI. A pkg-config file, qelcuda.pc, serves builds without CMake.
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
install(DIRECTORY library/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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

# qelcuda.pc for builds without CMake:
#   c++ -std=c++17 app.cpp $(pkg-config --cflags --libs qelcuda)        (cpu backend)
#   nvcc -std=c++17 $(pkg-config --variable=nvcc_flags qelcuda) app.cu \
#        $(pkg-config --cflags --libs qelcuda)                          (cuda backend)
# The prefix is found from the file's own place, so an unpacked archive works where it lies.
set(_qelcuda_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH _qelcuda_pc_up "/${_qelcuda_pc_dir}" "/")
string(REGEX REPLACE "/$" "" _qelcuda_pc_up "${_qelcuda_pc_up}")
set(QELCUDA_PC_PREFIX "\${pcfiledir}/${_qelcuda_pc_up}")
if(QELCUDA_BACKEND STREQUAL "cpu")
  set(QELCUDA_PC_CFLAGS "-DQELCUDA_BACKEND_CPU=1")
  set(QELCUDA_PC_LIBS "-lqelcuda -lcpurt -pthread")
  set(QELCUDA_PC_NVCC_FLAGS "")
else()
  set(QELCUDA_PC_CFLAGS "-DQELCUDA_BACKEND_CUDA=1")
  foreach(_dir IN LISTS CUDAToolkit_INCLUDE_DIRS)
    string(APPEND QELCUDA_PC_CFLAGS " -I${_dir}")
  endforeach()
  # Linked by nvcc, which knows no -pthread.
  set(QELCUDA_PC_LIBS "-lqelcuda -L${CUDAToolkit_LIBRARY_DIR} -lcudart -lpthread")
  set(QELCUDA_PC_NVCC_FLAGS "-static-global-template-stub=false")
endif()
configure_file(cmake/qelcuda.pc.in "${CMAKE_CURRENT_BINARY_DIR}/qelcuda.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/qelcuda.pc" DESTINATION "${_qelcuda_pc_dir}")
