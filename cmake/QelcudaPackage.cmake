# Packages of the install, made by `cpack` in the build tree (or `cmake --build <build>
# --target package`): a .tar.gz to unpack anywhere and a .deb that installs into /usr.
# Both hold exactly what `cmake --install` installs for this tree's backend. The cpu and
# cuda packages hold the same files, so the .deb of each backend has a name of its own and
# conflicts with the other's.
set(CPACK_PACKAGE_NAME "qelcuda")
if(QELCUDA_BACKEND STREQUAL "cuda")
  set(CPACK_PACKAGE_NAME "qelcuda-cuda")
endif()
set(CPACK_PACKAGE_VENDOR "the qelcuda authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION} (${QELCUDA_BACKEND} backend)")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES FALSE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the qelcuda authors")
set(CPACK_DEBIAN_PACKAGE_SECTION "libdevel")
if(QELCUDA_BACKEND STREQUAL "cuda")
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS "qelcuda")
else()
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS "qelcuda-cuda")
endif()
# The programs' and shared libraries' run-time dependencies, where dpkg-shlibdeps exists.
find_program(QELCUDA_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(QELCUDA_DPKG_SHLIBDEPS)
if(QELCUDA_DPKG_SHLIBDEPS AND QELCUDA_BACKEND STREQUAL "cpu")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
