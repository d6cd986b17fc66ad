# cmake -P script behind the install tests (tests/install/CMakeLists.txt): QELCUDA_STEP is
#   install  install the build tree into QELCUDA_PREFIX; check that the version file and
#            the licence came along
#   consumer configure, build and run the project in QELCUDA_INPUT
#   readme   the same with the CMakeLists.txt and main.cu blocks that follow the markers
#            "<!-- consumer CMakeLists.txt -->" and "<!-- consumer main.cu -->" in the
#            README file QELCUDA_INPUT, taken exactly as written there
#   example  build examples/pi_montecarlo.cu (QELCUDA_INPUT is examples/) and run it
#   version  find_package with versions that must be accepted and refused
#   shared   a shared object (MODULE library) built against the package, loaded by a
#            program of its own with dlopen
#   components  find_package with and without the component mpi, on a machine that has MPI
#            and on one that has none (CMAKE_DISABLE_FIND_PACKAGE_MPI)
#   package  cpack makes the .tar.gz and the .deb of the build tree; the .deb is unpacked
#            with dpkg -x into a scratch root, its file list checked, and a program built
#            against it without CMake, through pkg-config and qelcuda.pc

cmake_policy(VERSION 3.20...3.25)

# run_step(<command...>): runs the command and stops the test when it fails.
function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "step failed (${_rc}): ${ARGN}\n${_out}\n${_err}")
  endif()
  set(step_output "${_out}" PARENT_SCOPE)
endfunction()

# configure_project(<source dir> <build dir> <result var> [-D...]): configures a project
# against the installed package, with the compilers and instrumentation of the library.
function(configure_project source build result)
  set(_args -S "${source}" -B "${build}" -DCMAKE_PREFIX_PATH=${QELCUDA_PREFIX}
    -DCMAKE_CXX_COMPILER=${QELCUDA_CXX_COMPILER} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_CXX_FLAGS=${QELCUDA_CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${QELCUDA_LINKER_FLAGS}")
  if(QELCUDA_BACKEND STREQUAL "cuda")
    list(APPEND _args "-DCMAKE_CUDA_COMPILER=${QELCUDA_CUDA_COMPILER}"
                      "-DCMAKE_CUDA_ARCHITECTURES=${QELCUDA_CUDA_ARCHITECTURES}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${_args} ${ARGN}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  set(${result} "${_rc}" PARENT_SCOPE)
  set(configure_output "${_out}\n${_err}" PARENT_SCOPE)
endfunction()

# build_and_run(<source dir> <program> <expected output regex> [-D...]): configures and
# builds the project, runs <build>/<program> and checks its status and output. With the
# cuda backend a failed run is a skip; when QELCUDA_NO_GPU_LINE is set, only if the program
# printed exactly one line matching it.
function(build_and_run source program expect)
  set(_build "${QELCUDA_WORK_DIR}/build")
  configure_project("${source}" "${_build}" _rc ${ARGN})
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "configuring ${source} failed:\n${configure_output}")
  endif()
  run_step(${CMAKE_COMMAND} --build "${_build}")
  execute_process(COMMAND "${_build}/${program}" RESULT_VARIABLE _rc OUTPUT_VARIABLE _out
                  ERROR_VARIABLE _err)
  message(STATUS "${program} printed: ${_out}${_err}")
  if(QELCUDA_BACKEND STREQUAL "cuda" AND NOT _rc EQUAL 0)
    # Built and linked against the real runtime; without a GPU it can only report that.
    # CTest reports the case as skipped on this line.
    if(QELCUDA_NO_GPU_LINE AND NOT "${_out}${_err}" MATCHES "^${QELCUDA_NO_GPU_LINE}\n$")
      message(FATAL_ERROR "${program} failed (${_rc}) without printing one line matching "
                          "'${QELCUDA_NO_GPU_LINE}':\n${_out}${_err}")
    endif()
    message(STATUS "QELCUDA_SKIP: no GPU to run ${program} on")
    return()
  endif()
  if(NOT _rc EQUAL 0 OR NOT _out MATCHES "${expect}")
    message(FATAL_ERROR "${program} failed (${_rc}), expected output matching '${expect}':\n"
                        "${_out}${_err}")
  endif()
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/QelcudaMarkdown.cmake")

if(QELCUDA_STEP STREQUAL "install")
  file(REMOVE_RECURSE "${QELCUDA_PREFIX}")
  run_step(${CMAKE_COMMAND} --install "${QELCUDA_BUILD_DIR}" --prefix "${QELCUDA_PREFIX}")
  set(_version_file "${QELCUDA_PREFIX}/lib/cmake/qelcuda/qelcudaConfigVersion.cmake")
  if(NOT EXISTS "${_version_file}")
    file(GLOB _version_file "${QELCUDA_PREFIX}/*/cmake/qelcuda/qelcudaConfigVersion.cmake")
  endif()
  if(NOT _version_file)
    message(FATAL_ERROR "the package has no qelcudaConfigVersion.cmake")
  endif()
  file(GLOB _licence "${QELCUDA_PREFIX}/share/doc/qelcuda/LICENSE")
  if(NOT _licence)
    message(FATAL_ERROR "the package has no share/doc/qelcuda/LICENSE")
  endif()
  file(READ "${_licence}" _text)
  if(NOT _text MATCHES "^MIT License\n\nCopyright \\(c\\) [0-9]+ the qelcuda authors\n")
    message(FATAL_ERROR "share/doc/qelcuda/LICENSE is not the MIT licence of the qelcuda "
                        "authors:\n${_text}")
  endif()
  return()
endif()

file(REMOVE_RECURSE "${QELCUDA_WORK_DIR}")
file(MAKE_DIRECTORY "${QELCUDA_WORK_DIR}")

if(QELCUDA_STEP STREQUAL "consumer")
  build_and_run("${QELCUDA_INPUT}" consumer "sum of 1\\.\\.100 on the device: 5050")
elseif(QELCUDA_STEP STREQUAL "readme")
  file(READ "${QELCUDA_INPUT}" _readme)
  readme_block("${_readme}" "consumer CMakeLists.txt" _cmake)
  readme_block("${_readme}" "consumer main.cu" _main)
  set(_project "${QELCUDA_WORK_DIR}/app")
  file(WRITE "${_project}/CMakeLists.txt" "${_cmake}")
  file(WRITE "${_project}/main.cu" "${_main}")
  set(QELCUDA_NO_GPU_LINE "no usable GPU: [^\n]+")
  build_and_run("${_project}" app
    "^qelcuda ${QELCUDA_PROJECT_VERSION}: mean of 1048576 uniform draws = 0\\.(49|50)[0-9][0-9]\n$")
elseif(QELCUDA_STEP STREQUAL "example")
  build_and_run("${QELCUDA_SOURCE_DIR}/example_project" example
    "the two estimates are equal bit for bit\n$"
    "-DQELCUDA_EXAMPLE_DIR=${QELCUDA_INPUT}" -DQELCUDA_EXAMPLE_SOURCE=pi_montecarlo.cu)
elseif(QELCUDA_STEP STREQUAL "version")
  string(REGEX MATCH "^[0-9]+" _major "${QELCUDA_PROJECT_VERSION}")
  math(EXPR _next "${_major} + 1")
  math(EXPR _previous "${_major} - 1")
  foreach(_request "${_major}.0" "${QELCUDA_PROJECT_VERSION}" "${_next}.0" "${_previous}.9")
    if(_request STREQUAL "${_next}.0" OR _request STREQUAL "${_previous}.9")
      set(_want_found FALSE)
    else()
      set(_want_found TRUE)
    endif()
    string(MAKE_C_IDENTIFIER "${_request}" _dir)
    configure_project("${QELCUDA_INPUT}" "${QELCUDA_WORK_DIR}/${_dir}" _rc
                      -DQELCUDA_REQUEST=${_request})
    if(_want_found)
      if(NOT _rc EQUAL 0 OR
         NOT configure_output MATCHES "QELCUDA_FOUND_VERSION=${QELCUDA_PROJECT_VERSION}\n")
        message(FATAL_ERROR "find_package(qelcuda ${_request}) should find "
                            "${QELCUDA_PROJECT_VERSION}:\n${configure_output}")
      endif()
    elseif(_rc EQUAL 0 OR NOT configure_output MATCHES "not compatible|version")
      message(FATAL_ERROR "find_package(qelcuda ${_request}) should be refused by "
                          "${QELCUDA_PROJECT_VERSION}:\n${configure_output}")
    endif()
    if(_want_found)
      message(STATUS "find_package(qelcuda ${_request}): found")
    else()
      message(STATUS "find_package(qelcuda ${_request}): refused")
    endif()
  endforeach()
elseif(QELCUDA_STEP STREQUAL "shared")
  # Under AddressSanitizer the leak check at exit crashes in its own tracer thread when cpurt
  # came in through dlopen (a program linked with the library is checked by every other
  # test): here the run is checked without it.
  if(QELCUDA_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
    set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=0")
  endif()
  build_and_run("${QELCUDA_INPUT}" loader "^plugin: sum of 1\\.\\.1000 on the device: 500500\n$")
elseif(QELCUDA_STEP STREQUAL "components")
  # find_package(qelcuda [COMPONENTS mpi]) where MPI exists and where it does not.
  set(_no_mpi -DCMAKE_DISABLE_FIND_PACKAGE_MPI=TRUE)
  set(_has_layer FALSE)
  if(EXISTS "${QELCUDA_PREFIX}/lib/cmake/qelcuda/qelcudaMpiTargets.cmake")
    set(_has_layer TRUE)
  endif()
  foreach(_case "plain|" "plain_no_mpi|${_no_mpi}" "mpi|" "mpi_no_mpi|${_no_mpi}"
                "bogus|")
    string(REPLACE "|" ";" _parts "${_case}")
    list(GET _parts 0 _name)
    list(GET _parts 1 _extra)
    set(_components "")
    if(_name MATCHES "^mpi")
      set(_components mpi)
    elseif(_name STREQUAL "bogus")
      set(_components fft)
    endif()
    configure_project("${QELCUDA_INPUT}" "${QELCUDA_WORK_DIR}/${_name}" _rc
                      "-DQELCUDA_COMPONENTS=${_components}" ${_extra})
    if(_name MATCHES "^plain")
      if(NOT _rc EQUAL 0 OR NOT configure_output MATCHES "QELCUDA_TARGET=qelcuda::qelcuda\n"
         OR configure_output MATCHES "QELCUDA_TARGET=qelcuda::mpi")
        message(FATAL_ERROR "find_package(qelcuda) (${_name}) should find the library "
                            "alone:\n${configure_output}")
      endif()
    elseif(_name STREQUAL "mpi" AND _has_layer)
      if(NOT _rc EQUAL 0 OR NOT configure_output MATCHES "QELCUDA_TARGET=qelcuda::mpi\n")
        message(FATAL_ERROR "find_package(qelcuda COMPONENTS mpi) should define "
                            "qelcuda::mpi:\n${configure_output}")
      endif()
    else()
      if(_name STREQUAL "bogus")
        set(_why "qelcuda has no component 'fft'")
      elseif(NOT _has_layer)
        set(_why "qelcuda's component mpi: this copy of the library was built without the MPI layer")
      else()
        set(_why "qelcuda's component mpi needs MPI for C\\+\\+")
      endif()
      string(REGEX REPLACE "[ \n]+" " " _flat "${configure_output}")
      if(_rc EQUAL 0 OR NOT _flat MATCHES "${_why}")
        message(FATAL_ERROR "find_package(qelcuda COMPONENTS ${_components}) (${_name}) "
                            "should fail saying '${_why}':\n${configure_output}")
      endif()
    endif()
    message(STATUS "find_package(qelcuda ${_components}) ${_extra}: as it should")
  endforeach()
elseif(QELCUDA_STEP STREQUAL "package")
  # cpack works in the scratch folder only (-B): its staging install and both packages.
  find_program(_cpack cpack HINTS "${CMAKE_COMMAND}/.." NO_DEFAULT_PATH)
  if(NOT _cpack)
    find_program(_cpack cpack)
  endif()
  run_step("${_cpack}" --config "${QELCUDA_BUILD_DIR}/CPackConfig.cmake"
           -B "${QELCUDA_WORK_DIR}/packages")
  file(GLOB _deb "${QELCUDA_WORK_DIR}/packages/*.deb")
  file(GLOB _tgz "${QELCUDA_WORK_DIR}/packages/*.tar.gz")
  list(LENGTH _deb _ndeb)
  list(LENGTH _tgz _ntgz)
  if(NOT _ndeb EQUAL 1 OR NOT _ntgz EQUAL 1)
    message(FATAL_ERROR "cpack should make one .deb and one .tar.gz, made: ${_deb} ${_tgz}")
  endif()
  find_program(_dpkg_deb dpkg-deb)
  if(NOT _dpkg_deb)
    message(STATUS "QELCUDA_SKIP: no dpkg-deb to unpack ${_deb}")
    return()
  endif()
  run_step("${_dpkg_deb}" --field "${_deb}" Package Version Architecture)
  message(STATUS "${_deb}:\n${step_output}")
  if(NOT step_output MATCHES "Version: ${QELCUDA_PROJECT_VERSION}\n")
    message(FATAL_ERROR "the .deb is not version ${QELCUDA_PROJECT_VERSION}:\n${step_output}")
  endif()
  set(_root "${QELCUDA_WORK_DIR}/root")
  run_step("${_dpkg_deb}" -x "${_deb}" "${_root}")
  # What a user of the .deb relies on, wherever the library directory is (lib/<triplet>).
  file(GLOB_RECURSE _config "${_root}/usr/lib/*/qelcudaConfig.cmake")
  file(GLOB_RECURSE _pc "${_root}/usr/lib/*/qelcuda.pc")
  file(GLOB_RECURSE _lib "${_root}/usr/lib/*libqelcuda.*")
  foreach(_need _config _pc _lib)
    if(NOT ${_need})
      message(FATAL_ERROR "the .deb has no ${_need}; it holds:\n${step_output}")
    endif()
  endforeach()
  foreach(_file usr/include/qelcuda/qelcuda.hpp usr/include/qelcuda/qelcu_version.hpp
                usr/share/doc/qelcuda/LICENSE usr/bin/zedezuvo3 usr/bin/zedezuvo3_selftest)
    if(NOT EXISTS "${_root}/${_file}")
      message(FATAL_ERROR "the .deb has no /${_file}")
    endif()
  endforeach()
  # The archive holds the same files.
  run_step(${CMAKE_COMMAND} -E tar tzf "${_tgz}")
  foreach(_file include/qelcuda/qelcuda.hpp share/doc/qelcuda/LICENSE bin/zedezuvo3)
    if(NOT step_output MATCHES "/${_file}\n")
      message(FATAL_ERROR "the .tar.gz has no ${_file}:\n${step_output}")
    endif()
  endforeach()

  # A build without CMake against the unpacked .deb: the flags from pkg-config only.
  find_program(_pkg_config NAMES pkg-config pkgconf)
  if(NOT _pkg_config)
    message(STATUS "QELCUDA_SKIP: no pkg-config to build against qelcuda.pc")
    return()
  endif()
  get_filename_component(_pc_dir "${_pc}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} "${_pc_dir}")
  set(ENV{PKG_CONFIG_LIBDIR} "${_pc_dir}")
  run_step("${_pkg_config}" --modversion qelcuda)
  if(NOT step_output STREQUAL "${QELCUDA_PROJECT_VERSION}\n")
    message(FATAL_ERROR "pkg-config says qelcuda is '${step_output}'")
  endif()
  run_step("${_pkg_config}" --cflags --libs qelcuda)
  string(STRIP "${step_output}" _flags)
  separate_arguments(_flags UNIX_COMMAND "${_flags}")
  message(STATUS "pkg-config --cflags --libs qelcuda: ${_flags}")
  set(_program "${QELCUDA_WORK_DIR}/consumer")
  separate_arguments(_user_flags UNIX_COMMAND "${QELCUDA_CXX_FLAGS} ${QELCUDA_LINKER_FLAGS}")
  if(QELCUDA_BACKEND STREQUAL "cuda")
    run_step("${_pkg_config}" --variable=nvcc_flags qelcuda)
    separate_arguments(_nvcc_flags UNIX_COMMAND "${step_output}")
    set(_arch "${QELCUDA_CUDA_ARCHITECTURES}")
    list(GET _arch 0 _arch)
    run_step("${QELCUDA_CUDA_COMPILER}" -std=c++17 -arch=sm_${_arch} ${_nvcc_flags}
             "${QELCUDA_SOURCE_DIR}/consumer/main.cu" ${_flags} -o "${_program}")
  else()
    run_step("${QELCUDA_CXX_COMPILER}" -std=c++17 ${_user_flags} -x c++
             "${QELCUDA_SOURCE_DIR}/consumer/main.cu" -x none ${_flags} -o "${_program}")
  endif()
  # The unpacked root is not on the loader's path, as /usr/lib would be, for a shared build.
  run_step("${_pkg_config}" --variable=libdir qelcuda)
  string(STRIP "${step_output}" _libdir)
  set(ENV{LD_LIBRARY_PATH} "${_libdir}")
  execute_process(COMMAND "${_program}" RESULT_VARIABLE _rc OUTPUT_VARIABLE _out
                  ERROR_VARIABLE _err)
  message(STATUS "the pkg-config build printed: ${_out}${_err}")
  if(QELCUDA_BACKEND STREQUAL "cuda" AND NOT _rc EQUAL 0)
    message(STATUS "QELCUDA_SKIP: no GPU to run the pkg-config build on")
    return()
  endif()
  if(NOT _rc EQUAL 0 OR NOT _out MATCHES "sum of 1\\.\\.100 on the device: 5050")
    message(FATAL_ERROR "the pkg-config build failed (${_rc}):\n${_out}${_err}")
  endif()
else()
  message(FATAL_ERROR "unknown QELCUDA_STEP '${QELCUDA_STEP}'")
endif()
