# End-to-end test of qelcuda_mpi_fill (cmake -P): for each rank count in RANKS the program
# writes the same file as the one-process fill and prints the same statistics, with host
# fills and (for DEVICE_RANKS) device fills.
#
# -D MPIEXEC=... -D NUMPROC_FLAG=-n -D "MPIEXEC_FLAGS=a|b" -D PROGRAM=... -D REFERENCE=...
# -D KIND=randf -D N=... -D KEY=... [-D LOW=.. -D HIGH=..] -D RANKS=1,2 -D DEVICE_RANKS=3 -D BACKEND=cpu|cuda
# -D WORK=<directory>
string(REPLACE "|" ";" MPIEXEC_FLAGS "${MPIEXEC_FLAGS}")
string(REPLACE "," ";" RANKS "${RANKS}")
string(REPLACE "," ";" DEVICE_RANKS "${DEVICE_RANKS}")
# Under AddressSanitizer, OpenMPI's memory at exit (after it unloaded the components that
# allocated it, so that no suppression can name them) is not looked at in the ranks.
set(_launch "${CMAKE_COMMAND}" -E env LSAN_OPTIONS=detect_leaks=0)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

set(_range "")
set(_low 0)
set(_high 100)
if(DEFINED LOW)
  set(_range --low ${LOW} --high ${HIGH})
  set(_low ${LOW})
  set(_high ${HIGH})
endif()

execute_process(COMMAND "${REFERENCE}" ${KIND} ${N} ${KEY} ${_low} ${_high} "${WORK}/reference.bin"
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "one_process_fill failed: ${_rc}")
endif()

set(_first_output "")
set(_runs "")
foreach(_r IN LISTS RANKS)
  list(APPEND _runs "${_r}|host")
endforeach()
foreach(_r IN LISTS DEVICE_RANKS)
  list(APPEND _runs "${_r}|device")
endforeach()

foreach(_run IN LISTS _runs)
  string(REPLACE "|" ";" _parts "${_run}")
  list(GET _parts 0 _r)
  list(GET _parts 1 _where)
  set(_device "")
  if(_where STREQUAL "device")
    set(_device --device)
  endif()
  set(_out "${WORK}/${_where}_${_r}.bin")
  execute_process(
    COMMAND ${_launch} "${MPIEXEC}" ${NUMPROC_FLAG} ${_r} ${MPIEXEC_FLAGS} "${PROGRAM}"
            --kind ${KIND} --n ${N} --key ${KEY} ${_range} ${_device} --out "${_out}"
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _stdout ERROR_VARIABLE _stderr)
  if(NOT _rc EQUAL 0 AND _where STREQUAL "device" AND BACKEND STREQUAL "cuda"
     AND _stdout MATCHES "use_rank_device: cuda error")
    # A cuda build on a machine without a GPU: the host runs passed, the device runs cannot.
    message(STATUS "no usable GPU: ${_stdout}")
    break()
  endif()
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${_r} ranks (${_where}): exit ${_rc}\n${_stdout}\n${_stderr}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/reference.bin" "${_out}"
                  RESULT_VARIABLE _same)
  if(NOT _same EQUAL 0)
    message(FATAL_ERROR "${_r} ranks (${_where}): the file differs from the one-process fill")
  endif()
  if(NOT _stdout MATCHES "\ncount ${N}\nsum [^\n]+\nmin [^\n]+\nmax [^\n]+\nmean [^\n]+\nstddev [^\n]+\n$")
    message(FATAL_ERROR "${_r} ranks (${_where}): unexpected output\n${_stdout}")
  endif()
  if(_first_output STREQUAL "")
    set(_first_output "${_stdout}")
    message(STATUS "${_stdout}")
  elseif(NOT _stdout STREQUAL _first_output)
    message(FATAL_ERROR "${_r} ranks (${_where}): statistics differ\n${_stdout}\nfrom\n${_first_output}")
  endif()
  message(STATUS "${_r} ranks (${_where}): same file, same statistics")
endforeach()
file(REMOVE_RECURSE "${WORK}")
