// qelcu_cudafunctions: the GPU error check.
#include <qelcuda/qelcu_cudafunctions.hpp>

#include <cstdio>

#include <qelcuda/qelcu_backend.hpp>

namespace qelcuda {

int cuda_errortrap(const char* label) {
  const cudaError_t err = cudaGetLastError();
  if (err == cudaSuccess) return 0;
  std::printf("%s :%s\n", label, cudaGetErrorString(err));
  return 1;
}

}  // namespace qelcuda
