# Compiles SOURCE with the host compiler CXX_COMPILER (syntax only, nothing written) against
# the include folders INCLUDES (a |-list) and checks that it fails, with the first error
# the compiler reports carrying MESSAGE.
string(REPLACE "|" ";" _includes "${INCLUDES}")
set(_flags -std=c++17 -fsyntax-only -x c++)
foreach(_i IN LISTS _includes)
  list(APPEND _flags "-I${_i}")
endforeach()
execute_process(COMMAND "${CXX_COMPILER}" ${_flags} "${SOURCE}"
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(_rc EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled; it should have been refused")
endif()
string(REGEX MATCH "[^\n]*error[^\n]*" _first "${_err}")
string(FIND "${_first}" "${MESSAGE}" _at)
if(_at LESS 0)
  message(FATAL_ERROR "the first error is not cpurt's refusal \"${MESSAGE}\":\n${_err}")
endif()
message(STATUS "refused: ${_first}")
