# qelcuda_add_sources(<target>): for a consumer's own .cu files that include the library.
# With the cpu backend they are compiled as C++ by the host compiler; with the cuda backend
# they stay CUDA sources (the consumer enables the CUDA language itself).
function(qelcuda_add_sources target)
  if(QELCUDA_BACKEND STREQUAL "cpu")
    get_target_property(_srcs ${target} SOURCES)
    foreach(_s IN LISTS _srcs)
      if(_s MATCHES "\\.cu$")
        set_source_files_properties(${_s} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
      endif()
    endforeach()
    qelcuda_refuse_launch_syntax(${target} ${_srcs})
  endif()
endfunction()

# qelcuda_refuse_launch_syntax(<target> <files...>): the host compiler cannot read the
# <<< >>> launch, so a source of the cpu backend that uses it stops the configuration with
# one message naming the file and the launch helper, instead of a syntax error at build
# time. Comments, string and character literals and operator<< templates are not launches.
# The check runs when the build is configured; a launch added to a source later shows as
# the compiler's error until the next configuration.
function(qelcuda_refuse_launch_syntax target)
  get_target_property(_dir ${target} SOURCE_DIR)
  foreach(_s IN LISTS ARGN)
    if(IS_ABSOLUTE "${_s}")
      set(_path "${_s}")
    else()
      set(_path "${_dir}/${_s}")
    endif()
    if(NOT EXISTS "${_path}")
      continue()
    endif()
    file(READ "${_path}" _text)
    string(FIND "${_text}" "<<<" _at)
    if(_at LESS 0)
      continue()
    endif()
    # Leftmost first, so a comment marker inside a literal (or a quote inside a comment)
    # is taken as part of what it is in.
    string(REGEX REPLACE
      "//[^\n]*|/\\*([^*]|\\*+[^*/])*\\*+/|\"([^\"\\\\\n]|\\\\.)*\"|'([^'\\\\\n]|\\\\.)*'"
      " " _text "${_text}")
    string(REGEX REPLACE "operator[ \t\r\n]*<<" "operator " _text "${_text}")
    string(FIND "${_text}" "<<<" _at)
    if(_at LESS 0)
      continue()
    endif()
    string(REGEX MATCH "[A-Za-z0-9_:]*(<[^<>;{}]*>)?[ \t]*<<<[^;{}]*>>>" _launch "${_text}")
    if(NOT _launch)
      set(_launch "<<<")
    endif()
    string(REGEX REPLACE "[ \t\r\n]+" " " _launch "${_launch}")
    message(FATAL_ERROR
      "cpurt: ${_path} launches a kernel with the <<< >>> syntax (${_launch}), which the "
      "host compiler of the cpu backend cannot read. Launch it with "
      "qelcuda::launch_kernel(blocks, threads, kernel, args...) or "
      "qelcuda::launch_kernel(grid, block, shared_bytes, stream, kernel, args...) from "
      "qelcu_backend.hpp, which is that same launch on the cuda backend.")
  endforeach()
endfunction()
