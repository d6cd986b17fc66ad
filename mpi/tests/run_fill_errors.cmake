# qelcuda_mpi_fill's failures (cmake -P): bad arguments give the usage line on standard
# error and exit 2 on every rank; a file that cannot be written fails every rank (exit 1)
# with rank 0's message, and no rank hangs (the test's timeout).
#
# -D MPIEXEC=... -D NUMPROC_FLAG=-n -D "MPIEXEC_FLAGS=a|b" -D PROGRAM=... -D RANKS=3 -D WORK=<dir>
string(REPLACE "|" ";" MPIEXEC_FLAGS "${MPIEXEC_FLAGS}")
# Under AddressSanitizer, OpenMPI's memory at exit (after it unloaded the components that
# allocated it, so that no suppression can name them) is not looked at in the ranks.
set(_launch "${CMAKE_COMMAND}" -E env LSAN_OPTIONS=detect_leaks=0)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(_usage "usage: qelcuda_mpi_fill --kind randf|randint|randnf --n N --key K [--low L --high H] [--device] --out FILE")

foreach(_args
    ""
    "--kind;randf;--n;10;--key;1"
    "--kind;gauss;--n;10;--key;1;--out;x.bin"
    "--kind;randf;--n;-1;--key;1;--out;x.bin"
    "--kind;randf;--n;3000000000;--key;1;--out;x.bin"
    "--kind;randf;--n;10;--key;-1;--out;x.bin"
    "--kind;randf;--n;10;--key;1;--low;0;--high;5;--out;x.bin"
    "--kind;randint;--n;10;--key;1;--low;zero;--high;5;--out;x.bin"
    "--kind;randf;--n;10;--key;1;--out")
  execute_process(COMMAND ${_launch} "${MPIEXEC}" ${NUMPROC_FLAG} ${RANKS} ${MPIEXEC_FLAGS} "${PROGRAM}" ${_args}
                  WORKING_DIRECTORY "${WORK}"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _stdout ERROR_VARIABLE _stderr)
  if(NOT _rc EQUAL 2)
    message(FATAL_ERROR "arguments '${_args}': exit ${_rc}, not 2\n${_stdout}\n${_stderr}")
  endif()
  string(FIND "${_stderr}" "${_usage}\n" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "arguments '${_args}': no usage line on standard error\n${_stderr}")
  endif()
  if(EXISTS "${WORK}/x.bin")
    message(FATAL_ERROR "arguments '${_args}': a file was written")
  endif()
endforeach()

execute_process(
  COMMAND ${_launch} "${MPIEXEC}" ${NUMPROC_FLAG} ${RANKS} ${MPIEXEC_FLAGS} "${PROGRAM}"
          --kind randf --n 1001 --key 5 --out "${WORK}/no_such_directory/x.bin"
  RESULT_VARIABLE _rc OUTPUT_VARIABLE _stdout ERROR_VARIABLE _stderr)
if(NOT _rc EQUAL 1)
  message(FATAL_ERROR "unwritable file: exit ${_rc}, not 1\n${_stdout}\n${_stderr}")
endif()
foreach(_line "write_ndarray: cannot open ${WORK}/no_such_directory/x.bin"
              "qelcuda_mpi_fill: write failed")
  string(FIND "${_stdout}" "${_line}" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "unwritable file: no '${_line}'\n${_stdout}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
