# qelcuda_mpi_fill's arguments and failures (cmake -P): bad arguments give a line naming
# the wrong one and the usage line on standard error and exit 2 on every rank; --help
# prints the usage and exits 0; keys are read as decimal or 0x hexadecimal; a file that
# cannot be written fails every rank (exit 1) with rank 0's message, and no rank hangs
# (the test's timeout).
#
# -D MPIEXEC=... -D NUMPROC_FLAG=-n -D "MPIEXEC_FLAGS=a|b" -D PROGRAM=... -D RANKS=3 -D WORK=<dir>
string(REPLACE "|" ";" MPIEXEC_FLAGS "${MPIEXEC_FLAGS}")
# Under AddressSanitizer, OpenMPI's memory at exit (after it unloaded the components that
# allocated it, so that no suppression can name them) is not looked at in the ranks.
set(_launch "${CMAKE_COMMAND}" -E env LSAN_OPTIONS=detect_leaks=0)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(_usage "usage: qelcuda_mpi_fill --kind randf|randint|randnf --n N --key K [--low L --high H] [--device] --out FILE")

# Each case: the arguments (;-separated), then after | the start of the line that names the
# wrong argument (empty: only the usage line is looked for).
foreach(_case
    "|--kind is missing"
    "--kind;randf;--n;10;--key;1|--out is missing"
    "--kind;gauss;--n;10;--key;1;--out;x.bin|--kind 'gauss': use randf, randint or randnf"
    "--kind;randf;--n;-1;--key;1;--out;x.bin|--n '-1': give a whole number"
    "--kind;randf;--n;3000000000;--key;1;--out;x.bin|--n '3000000000': give a whole number"
    "--kind;randf;--n; 7;--key;1;--out;x.bin|--n ' 7': give a whole number"
    "--kind;randf;--n;10;--key;-1;--out;x.bin|--key '-1': give decimal digits"
    "--kind;randf;--n;10;--key; -1;--out;x.bin|--key ' -1': give decimal digits"
    "--kind;randf;--n;10;--key;+1;--out;x.bin|--key '+1': give decimal digits"
    "--kind;randf;--n;10;--key;0x;--out;x.bin|--key '0x': give decimal digits"
    "--kind;randf;--n;10;--key;0x1g;--out;x.bin|--key '0x1g': give decimal digits"
    "--kind;randf;--n;10;--key;18446744073709551616;--out;x.bin|--key '18446744073709551616': give decimal digits"
    "--kind;randf;--n;10;--key;0x10000000000000000;--out;x.bin|--key '0x10000000000000000': give decimal digits"
    "--kind;randf;--n;10;--key;1;--low;0;--high;5;--out;x.bin|--low and --high are for --kind randint only"
    "--kind;randint;--n;10;--key;1;--low;zero;--high;5;--out;x.bin|--low 'zero': give a whole number"
    "--kind;randint;--n;10;--key;1;--low;5;--high;5;--out;x.bin|--low 5 is not below --high 5"
    "--kind;randint;--n;10;--key;1;--low;200;--out;x.bin|--low 200 is not below --high 100"
    "--kind;randf;--kind;randnf;--n;10;--key;1;--out;x.bin|--kind is given twice"
    "--kind;randf;--n;10;--key;1;--key;2;--out;x.bin|--key is given twice"
    "--kind;randf;--n;10;--key;1;--out;x.bin;--out;y.bin|--out is given twice"
    "--kind;randf;--n;10;--key;1;--device;--device;--out;x.bin|--device is given twice"
    "--kind;randf;--n;10;--key;1;--size;3;--out;x.bin|unknown argument '--size'"
    "--kind;randf;--n;10;--key;1;--out|--out needs a value")
  string(FIND "${_case}" "|" _bar REVERSE)
  string(SUBSTRING "${_case}" 0 ${_bar} _args)
  math(EXPR _bar "${_bar} + 1")
  string(SUBSTRING "${_case}" ${_bar} -1 _problem)
  execute_process(COMMAND ${_launch} "${MPIEXEC}" ${NUMPROC_FLAG} ${RANKS} ${MPIEXEC_FLAGS} "${PROGRAM}" ${_args}
                  WORKING_DIRECTORY "${WORK}"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _stdout ERROR_VARIABLE _stderr)
  if(NOT _rc EQUAL 2)
    message(FATAL_ERROR "arguments '${_args}': exit ${_rc}, not 2\n${_stdout}\n${_stderr}")
  endif()
  string(FIND "${_stderr}" "qelcuda_mpi_fill: ${_problem}" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "arguments '${_args}': no line 'qelcuda_mpi_fill: ${_problem}' on standard error\n${_stderr}")
  endif()
  string(FIND "${_stderr}" "${_usage}\n" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "arguments '${_args}': no usage line on standard error\n${_stderr}")
  endif()
  if(EXISTS "${WORK}/x.bin" OR EXISTS "${WORK}/y.bin")
    message(FATAL_ERROR "arguments '${_args}': a file was written")
  endif()
endforeach()

# --help: the usage on standard output, exit 0, nothing written.
execute_process(COMMAND ${_launch} "${MPIEXEC}" ${NUMPROC_FLAG} ${RANKS} ${MPIEXEC_FLAGS} "${PROGRAM}"
                        --kind randf --help --out x.bin
                WORKING_DIRECTORY "${WORK}"
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _stdout ERROR_VARIABLE _stderr)
if(NOT _rc EQUAL 0 OR NOT _stdout STREQUAL "${_usage}\n" OR EXISTS "${WORK}/x.bin")
  message(FATAL_ERROR "--help: exit ${_rc}\n${_stdout}\n${_stderr}")
endif()

# Keys are decimal (leading zeros included: never octal) or 0x hexadecimal.
foreach(_pair "010|10" "08|8" "0X00000000000000000ff|255" "0xFFFFFFFFFFFFFFFF|18446744073709551615")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _given)
  list(GET _pair 1 _value)
  foreach(_key "${_given}" "${_value}")
    execute_process(COMMAND ${_launch} "${MPIEXEC}" ${NUMPROC_FLAG} ${RANKS} ${MPIEXEC_FLAGS} "${PROGRAM}"
                            --kind randf --n 5 --key ${_key} --out "${_key}.bin"
                    WORKING_DIRECTORY "${WORK}"
                    RESULT_VARIABLE _rc OUTPUT_VARIABLE _stdout ERROR_VARIABLE _stderr)
    if(NOT _rc EQUAL 0 OR NOT _stdout MATCHES "^kind randf n 5 key ${_value}\n")
      message(FATAL_ERROR "--key ${_key}: exit ${_rc}, not read as ${_value}\n${_stdout}\n${_stderr}")
    endif()
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/${_given}.bin" "${WORK}/${_value}.bin"
                  RESULT_VARIABLE _same)
  if(NOT _same EQUAL 0)
    message(FATAL_ERROR "--key ${_given} and --key ${_value} give different files")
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
