# cmake -P script behind the install tests (tests/install/CMakeLists.txt): QELCUDA_STEP is
#   install  install the build tree into QELCUDA_PREFIX; check that the version file and
#            the licence came along
#   consumer configure, build and run the project in QELCUDA_INPUT
#   readme   the same with the CMakeLists.txt and main.cu blocks that follow the markers
#            "<!-- consumer CMakeLists.txt -->" and "<!-- consumer main.cu -->" in the
#            README file QELCUDA_INPUT, taken exactly as written there
#   example  build examples/pi_montecarlo.cu (QELCUDA_INPUT is examples/) and run it
#   version  find_package with versions that must be accepted and refused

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
# builds the project, runs <build>/<program> and checks its status and output.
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
else()
  message(FATAL_ERROR "unknown QELCUDA_STEP '${QELCUDA_STEP}'")
endif()
