// Shared by the examples: is there a GPU to run kernels on?
//
// With the cpu backend the library's CPU stand-in always provides one. With the cuda backend
// on a machine without a GPU the runtime says so; the examples then print why and exit with
// example_no_gpu (77), the code their tests report as "skipped".
#pragma once

#include <cstdio>

#include <qelcuda/qelcuda.hpp>

inline constexpr int example_no_gpu = 77;

// True when the runtime has at least one device; otherwise prints the reason and returns false.
inline bool example_have_gpu() {
  int count = 0;
  const cudaError_t e = cudaGetDeviceCount(&count);
  if (e != cudaSuccess || count == 0) {
    std::printf("no GPU to run on: %s\n", e != cudaSuccess ? cudaGetErrorString(e) : "0 devices");
    return false;
  }
  return true;
}
