// Exits 0 when the runtime has a device to run kernels on, 1 otherwise (a cuda build on a
// machine without a GPU), so that the program tests know which behaviour to expect.
#include <cstdio>

#include <qelcuda/qelcu_backend.hpp>

int main() {
  int count = 0;
  const cudaError_t e = cudaGetDeviceCount(&count);
  if (e != cudaSuccess || count <= 0) {
    std::printf("no device: %s\n", e != cudaSuccess ? cudaGetErrorString(e) : "count 0");
    return 1;
  }
  std::printf("%d device(s)\n", count);
  return 0;
}
