# The Python interpreter for the ndarray tools of test_scripts/ and their tests.
#
# Sets the cache variable QELCUDA_PYTHON to an interpreter that imports numpy and
# matplotlib: the system's Python 3 when it has both, otherwise the interpreter of a venv in
# the build tree (<build>/python-venv) into which test_scripts/requirements.txt is
# pip-installed. When neither works QELCUDA_PYTHON is empty and QELCUDA_PYTHON_PROBLEM says
# why; the directories that register Python tests then register one failing test that
# reports it, so a missing tool never passes silently.
#
# Set QELCUDA_PYTHON_EXECUTABLE to use a given interpreter as it is.
#
# With an interpreter found, <build>/qelcuda-summary is the summary command of the ndarray
# tools (the console command `qelcuda-summary` that `pip install ./test_scripts` installs),
# run by that interpreter on the sources of test_scripts/; QELCUDA_SUMMARY_COMMAND names it.
include_guard(GLOBAL)

set(QELCUDA_PYTHON_EXECUTABLE "" CACHE FILEPATH
    "Python interpreter for the ndarray tools and their tests (empty: find or make one)")

set(QELCUDA_PYTHON_REQUIREMENTS "${PROJECT_SOURCE_DIR}/test_scripts/requirements.txt")
set(_qelcuda_probe "import numpy, matplotlib")

# _qelcuda_python_usable(<interpreter> <result var>)
function(_qelcuda_python_usable python result)
  set(_ok FALSE)
  if(python AND EXISTS "${python}")
    execute_process(COMMAND "${python}" -c "${_qelcuda_probe}"
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(_rc EQUAL 0)
      set(_ok TRUE)
    endif()
  endif()
  set(${result} ${_ok} PARENT_SCOPE)
endfunction()

function(_qelcuda_find_python)
  set(QELCUDA_PYTHON_PROBLEM "" CACHE INTERNAL "")

  if(QELCUDA_PYTHON_EXECUTABLE)
    _qelcuda_python_usable("${QELCUDA_PYTHON_EXECUTABLE}" _ok)
    if(NOT _ok)
      message(WARNING "qelcuda: ${QELCUDA_PYTHON_EXECUTABLE} cannot import numpy and matplotlib")
    endif()
    set(QELCUDA_PYTHON "${QELCUDA_PYTHON_EXECUTABLE}" CACHE INTERNAL "")
    return()
  endif()

  find_package(Python3 3.8 COMPONENTS Interpreter QUIET)
  if(NOT Python3_Interpreter_FOUND)
    set(QELCUDA_PYTHON "" CACHE INTERNAL "")
    set(QELCUDA_PYTHON_PROBLEM "no Python 3 interpreter was found" CACHE INTERNAL "")
    message(WARNING "qelcuda: ${QELCUDA_PYTHON_PROBLEM}; the Python tests cannot run")
    return()
  endif()

  _qelcuda_python_usable("${Python3_EXECUTABLE}" _ok)
  if(_ok)
    set(QELCUDA_PYTHON "${Python3_EXECUTABLE}" CACHE INTERNAL "")
    message(STATUS "qelcuda: Python with numpy and matplotlib: ${Python3_EXECUTABLE}")
    return()
  endif()

  set(_venv "${CMAKE_BINARY_DIR}/python-venv")
  set(_venv_python "${_venv}/bin/python")
  set(_stamp "${_venv}/requirements.stamp")
  file(SHA256 "${QELCUDA_PYTHON_REQUIREMENTS}" _want)
  set(_have "")
  if(EXISTS "${_stamp}")
    file(READ "${_stamp}" _have)
  endif()
  _qelcuda_python_usable("${_venv_python}" _ok)
  if(_ok AND _have STREQUAL _want)
    set(QELCUDA_PYTHON "${_venv_python}" CACHE INTERNAL "")
    message(STATUS "qelcuda: Python with numpy and matplotlib: ${_venv_python}")
    return()
  endif()

  message(STATUS "qelcuda: ${Python3_EXECUTABLE} lacks numpy or matplotlib; "
                 "installing them into ${_venv}")
  # Where the system's pip can install into another interpreter (pip 22.3 and later:
  # --python), the venv is made without its own pip, which venv would install and compile
  # first (most of the time a fresh venv takes), and the system's pip installs pip with the
  # requirements, so the venv still has one.
  set(_pip "${_venv_python}" -m pip)
  set(_venv_args "")
  execute_process(COMMAND "${Python3_EXECUTABLE}" -m pip --python "${Python3_EXECUTABLE}"
                          --version
                  RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(_rc EQUAL 0)
    set(_pip "${Python3_EXECUTABLE}" -m pip --python "${_venv_python}")
    set(_venv_args --without-pip)
  endif()
  if(NOT _ok OR NOT EXISTS "${_venv_python}")
    execute_process(COMMAND "${Python3_EXECUTABLE}" -m venv --clear ${_venv_args} "${_venv}"
                    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      set(QELCUDA_PYTHON "" CACHE INTERNAL "")
      set(QELCUDA_PYTHON_PROBLEM "could not create the venv ${_venv}: ${_out}" CACHE INTERNAL "")
      message(WARNING "qelcuda: ${QELCUDA_PYTHON_PROBLEM}")
      return()
    endif()
  endif()
  set(_extra "")
  if(_venv_args)
    set(_extra pip)
  endif()
  execute_process(
    COMMAND ${_pip} install --disable-pip-version-check --quiet
            -r "${QELCUDA_PYTHON_REQUIREMENTS}" ${_extra}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  _qelcuda_python_usable("${_venv_python}" _ok)
  if(NOT _rc EQUAL 0 OR NOT _ok)
    set(QELCUDA_PYTHON "" CACHE INTERNAL "")
    set(QELCUDA_PYTHON_PROBLEM
        "pip could not install ${QELCUDA_PYTHON_REQUIREMENTS} into ${_venv}: ${_out}"
        CACHE INTERNAL "")
    message(WARNING "qelcuda: ${QELCUDA_PYTHON_PROBLEM}")
    return()
  endif()
  file(WRITE "${_stamp}" "${_want}")
  set(QELCUDA_PYTHON "${_venv_python}" CACHE INTERNAL "")
  message(STATUS "qelcuda: Python with numpy and matplotlib: ${_venv_python}")
endfunction()

_qelcuda_find_python()

set(QELCUDA_SUMMARY_COMMAND "" CACHE INTERNAL "")
if(QELCUDA_PYTHON)
  set(_qelcuda_launcher "${CMAKE_BINARY_DIR}/qelcuda-summary")
  file(CONFIGURE OUTPUT "${_qelcuda_launcher}" @ONLY CONTENT [=[#!/bin/sh
# qelcuda-summary of this build tree: the ndarray summary command
# (python -m qelcuda_ndarray.summary)
# run by the interpreter the build found or made, on the sources of test_scripts/.
PYTHONPATH="@PROJECT_SOURCE_DIR@/test_scripts${PYTHONPATH:+:$PYTHONPATH}" \
  exec "@QELCUDA_PYTHON@" -m qelcuda_ndarray.summary "$@"
]=])
  file(CHMOD "${_qelcuda_launcher}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(QELCUDA_SUMMARY_COMMAND "${_qelcuda_launcher}" CACHE INTERNAL "")
endif()

# qelcuda_add_python_unittest(<ctest name> TESTS <module[.Class]...>
#     [PYTHONPATH <dirs...>] [ENVIRONMENT <VAR=value...>] [LABELS <labels...>]
#     [WORKING_DIRECTORY <dir>] [TIMEOUT <s>])
# One CTest entry running the named unittest modules or classes through the runner of
# tests/python, which exits with the skip code when every case was skipped.
function(qelcuda_add_python_unittest name)
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY;TIMEOUT"
                        "TESTS;PYTHONPATH;ENVIRONMENT;LABELS" ${ARGN})
  set(_labels ${ARG_LABELS})
  if(NOT _labels)
    set(_labels unit)
  endif()
  if(NOT QELCUDA_PYTHON)
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo
             "no Python with numpy and matplotlib: ${QELCUDA_PYTHON_PROBLEM}")
    set_tests_properties(${name} PROPERTIES LABELS "${_labels}"
                         FAIL_REGULAR_EXPRESSION "no Python with numpy"
                         RESOURCE_GROUPS "${QELCUDA_TEST_RESOURCES}")
    return()
  endif()
  set(_wd "${ARG_WORKING_DIRECTORY}")
  if(NOT _wd)
    set(_wd "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  set(_path "${PROJECT_SOURCE_DIR}/test_scripts" "${PROJECT_SOURCE_DIR}/tests/python"
            ${ARG_PYTHONPATH})
  string(REPLACE ";" ":" _path "${_path}")
  add_test(NAME ${name}
           COMMAND "${QELCUDA_PYTHON}" "${PROJECT_SOURCE_DIR}/tests/python/qelcuda_unittest.py"
                   ${ARG_TESTS}
           WORKING_DIRECTORY "${_wd}")
  set(_timeout ${ARG_TIMEOUT})
  if(NOT _timeout)
    set(_timeout 600)
  endif()
  # Byte code and matplotlib's cache go to the build tree, never into the sources.
  set(_env
    "PYTHONPATH=${_path}"
    "PYTHONPYCACHEPREFIX=${CMAKE_BINARY_DIR}/python-cache"
    "MPLBACKEND=Agg"
    "MPLCONFIGDIR=${CMAKE_BINARY_DIR}/python-cache/matplotlib"
    "QELCUDA_TEST_TMPDIR=${CMAKE_CURRENT_BINARY_DIR}/tmp"
    "QELCUDA_BACKEND=${QELCUDA_BACKEND}"
    ${ARG_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES
    LABELS "${_labels}"
    TIMEOUT ${_timeout}
    SKIP_RETURN_CODE 77
    RESOURCE_GROUPS "${QELCUDA_TEST_RESOURCES}"
    ENVIRONMENT "${_env}")
endfunction()
