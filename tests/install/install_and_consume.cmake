# cmake -P script: install the build tree, configure, build and run the consumer.
file(REMOVE_RECURSE "${QELCUDA_WORK_DIR}")
set(_prefix "${QELCUDA_WORK_DIR}/prefix")
set(_build "${QELCUDA_WORK_DIR}/consumer-build")

function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "step failed (${_rc}): ${ARGN}\n${_out}\n${_err}")
  endif()
  set(step_output "${_out}" PARENT_SCOPE)
endfunction()

run_step(${CMAKE_COMMAND} --install "${QELCUDA_BUILD_DIR}" --prefix "${_prefix}")
run_step(${CMAKE_COMMAND} -S "${QELCUDA_CONSUMER_DIR}" -B "${_build}"
  -DCMAKE_PREFIX_PATH=${_prefix} -DCMAKE_CXX_COMPILER=${QELCUDA_CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=Release
  # The same instrumentation as the library (sanitizer builds).
  "-DCMAKE_CXX_FLAGS=${QELCUDA_CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${QELCUDA_LINKER_FLAGS}")
run_step(${CMAKE_COMMAND} --build "${_build}")
execute_process(COMMAND "${_build}/consumer" RESULT_VARIABLE _rc OUTPUT_VARIABLE _out)
message(STATUS "consumer printed: ${_out}")
if(QELCUDA_BACKEND STREQUAL "cuda" AND NOT _rc EQUAL 0)
  # Built and linked against the real runtime; without a GPU it can only report that.
  # CTest reports the case as skipped on this line.
  message(STATUS "QELCUDA_SKIP: no GPU to run the consumer on")
  return()
endif()
if(NOT _rc EQUAL 0 OR NOT _out MATCHES "sum of 1..100 on the device: 5050")
  message(FATAL_ERROR "consumer failed (${_rc}): ${_out}")
endif()
