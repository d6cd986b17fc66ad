# Backend plumbing shared by every directory of the tree.
#
# The same .cu sources serve both backends. For the cpu backend they are plain C++ compiled
# by the host compiler against cpurt; for the cuda backend nvcc compiles them against the
# real runtime. The language of a source file is a per-directory property in CMake, so every
# directory that adds .cu sources calls qelcuda_backend_sources() on its targets.

if(QELCUDA_BACKEND STREQUAL "cuda")
  if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
    # The lowest architecture the installed toolkit still offers.
    set(_qelcuda_arch 75)
    find_program(_qelcuda_nvcc nvcc HINTS /usr/local/cuda/bin)
    if(_qelcuda_nvcc)
      execute_process(COMMAND "${_qelcuda_nvcc}" --list-gpu-arch
                      OUTPUT_VARIABLE _qelcuda_archs ERROR_QUIET)
      string(REGEX MATCHALL "compute_([0-9]+)" _qelcuda_list "${_qelcuda_archs}")
      set(_qelcuda_min "")
      foreach(_a IN LISTS _qelcuda_list)
        string(REGEX REPLACE "compute_" "" _n "${_a}")
        if(_qelcuda_min STREQUAL "" OR _n LESS _qelcuda_min)
          set(_qelcuda_min "${_n}")
        endif()
      endforeach()
      if(NOT _qelcuda_min STREQUAL "")
        set(_qelcuda_arch "${_qelcuda_min}")
      endif()
    endif()
    set(CMAKE_CUDA_ARCHITECTURES "${_qelcuda_arch}" CACHE STRING "GPU architectures")
  endif()
  if(NOT DEFINED CMAKE_CUDA_COMPILER AND EXISTS /usr/local/cuda/bin/nvcc)
    set(CMAKE_CUDA_COMPILER /usr/local/cuda/bin/nvcc)
  endif()
  enable_language(CUDA)
  set(CMAKE_CUDA_STANDARD 17)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  find_package(CUDAToolkit REQUIRED)
endif()

# qelcuda_refuse_launch_syntax(), shared with users' projects.
include(${CMAKE_CURRENT_LIST_DIR}/QelcudaConsumer.cmake)

# Flags for host code: every product and sum rounded on its own, never fast-math.
set(QELCUDA_HOST_FLAGS -Wall -Wextra -ffp-contract=off -fno-fast-math)
# Flags nvcc passes on to the host compiler for the host side of .cu sources.
set(QELCUDA_CUDA_HOST_FLAGS -Wall,-Wextra,-ffp-contract=off)
set(QELCUDA_CUDA_FLAGS "")
# QELCUDA_WERROR (top-level option, set by CI): a warning in the project's own sources fails
# the build, on both backends: the host compiler's (-Werror, also through nvcc) and nvcc's own
# (-Werror all-warnings). Headers found as system headers (GoogleTest, Google Benchmark, MPI,
# the CUDA toolkit) are not affected.
if(QELCUDA_WERROR)
  list(APPEND QELCUDA_HOST_FLAGS -Werror)
  string(APPEND QELCUDA_CUDA_HOST_FLAGS ",-Werror")
  list(APPEND QELCUDA_CUDA_FLAGS "SHELL:-Werror all-warnings")
  message(STATUS "qelcuda: QELCUDA_WERROR is ON: warnings in the project's sources are errors")
endif()

# Marks the .cu sources of TARGET for the chosen backend and gives TARGET the project's
# compile flags.
function(qelcuda_backend_sources target)
  get_target_property(_srcs ${target} SOURCES)
  foreach(_s IN LISTS _srcs)
    if(_s MATCHES "\\.cu$")
      if(QELCUDA_BACKEND STREQUAL "cpu")
        set_source_files_properties(${_s} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
      endif()
    endif()
  endforeach()
  if(QELCUDA_BACKEND STREQUAL "cpu")
    qelcuda_refuse_launch_syntax(${target} ${_srcs})
    target_compile_options(${target} PRIVATE ${QELCUDA_HOST_FLAGS})
  else()
    target_compile_options(${target} PRIVATE
      $<$<COMPILE_LANGUAGE:CXX>:${QELCUDA_HOST_FLAGS}>
      $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=${QELCUDA_CUDA_HOST_FLAGS}>
      $<$<COMPILE_LANGUAGE:CUDA>:${QELCUDA_CUDA_FLAGS}>)
    set_target_properties(${target} PROPERTIES CUDA_SEPARABLE_COMPILATION OFF)
  endif()
endfunction()
