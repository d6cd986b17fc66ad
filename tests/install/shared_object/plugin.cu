// A plugin that uses the library inside a shared object: a kernel (which reads the launch
// indices, thread-local storage on the cpu backend) and a device sum.
#include <qelcuda/qelcuda.hpp>

QELCU_KERNEL void iota_kf(float* values, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) values[i] = static_cast<float>(i + 1);
}

// The sum of 1..n computed on the device; -1 when the device run failed.
extern "C" double qelcuda_plugin_sum(int n) {
  float* values = nullptr;
  if (cudaMalloc(&values, n * sizeof(float)) != cudaSuccess) return -1;
  qelcuda::launch_kernel((n + 127) / 128, 128, iota_kf, values, n);
  double sum = -1;
  if (cudaDeviceSynchronize() == cudaSuccess && qelcuda::cuda_errortrap("plugin") == 0) {
    sum = qelcuda::dbuff_sum(values, n);
  }
  cudaFree(values);
  return sum;
}
