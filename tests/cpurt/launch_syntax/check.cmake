# Configures the project beside this script in WORK_DIR with KERNEL_SOURCE and HELPER, and
# checks the outcome: EXPECT=refused wants the configuration to fail with cpurt's message
# naming the source, the launch LAUNCH and the launch helper; EXPECT=accepted wants it to
# succeed.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}" -B "${WORK_DIR}"
          "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DQELCUDA_CMAKE_DIR=${QELCUDA_CMAKE_DIR}"
          "-DKERNEL_SOURCE=${KERNEL_SOURCE}" "-DHELPER=${HELPER}"
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
string(REGEX REPLACE "[ \t\r\n]+" " " _all "${_out} ${_err}")
if(EXPECT STREQUAL "accepted")
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "the configuration failed:\n${_out}\n${_err}")
  endif()
  message(STATUS "configured")
  return()
endif()
if(_rc EQUAL 0)
  message(FATAL_ERROR "the configuration succeeded; it should have refused the launch")
endif()
get_filename_component(_name "${KERNEL_SOURCE}" NAME)
foreach(_want "CMake Error" "cpurt: " "${_name} launches a kernel with the <<< >>> syntax"
              "(${LAUNCH})" "qelcuda::launch_kernel(blocks, threads, kernel, args...)")
  string(FIND "${_all}" "${_want}" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "the output lacks \"${_want}\":\n${_out}\n${_err}")
  endif()
endforeach()
message(STATUS "refused as it should be")
