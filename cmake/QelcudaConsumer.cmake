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
  endif()
endfunction()
