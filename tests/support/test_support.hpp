// Helpers shared by the test programs.
#pragma once

#include <cstdio>
#include <string>
#include <functional>

#include <qelcuda/qelcu_backend.hpp>

namespace qelcuda_test {

constexpr int kSkipCode = 77;

// Whether a GPU (or, for the cpu backend, cpurt) is there to run kernels on.
inline bool device_available() {
  int count = 0;
  const cudaError_t e = cudaGetDeviceCount(&count);
  cudaGetLastError();
  return e == cudaSuccess && count > 0;
}

inline const char* device_problem() {
  int count = 0;
  const cudaError_t e = cudaGetDeviceCount(&count);
  cudaGetLastError();
  if (e != cudaSuccess) return cudaGetErrorString(e);
  return count > 0 ? "none" : "no device";
}

// Runs FN with standard output redirected into a temporary file and returns what it
// printed. The library prints with printf, so the capture works at the file-descriptor
// level.
std::string capture_stdout(const std::function<void()>& fn);

}  // namespace qelcuda_test
