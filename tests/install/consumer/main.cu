// Sums 1..100 in a kernel and prints the result; exits non-zero if the device run failed.
#include <qelcuda/qelcuda.hpp>

#include <cstdio>

QELCU_KERNEL void sum_kf(const int* values, int n, long* out) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    long s = 0;
    for (int i = 0; i < n; ++i) s += values[i];
    *out = s;
  }
}

int main() {
  int host[100];
  for (int i = 0; i < 100; ++i) host[i] = i + 1;
  int* values = nullptr;
  long* out = nullptr;
  long sum = 0;
  bool ok = cudaMalloc(&values, sizeof host) == cudaSuccess &&
            cudaMalloc(&out, sizeof(long)) == cudaSuccess &&
            cudaMemcpy(values, host, sizeof host, cudaMemcpyHostToDevice) == cudaSuccess;
  if (ok) {
    qelcuda::launch_kernel(1, 1, sum_kf, static_cast<const int*>(values), 100, out);
    ok = cudaDeviceSynchronize() == cudaSuccess && qelcuda::cuda_errortrap("consumer") == 0 &&
         cudaMemcpy(&sum, out, sizeof sum, cudaMemcpyDeviceToHost) == cudaSuccess;
  }
  cudaFree(values);
  cudaFree(out);
  std::printf("sum of 1..100 on the device: %ld\n", sum);
  return ok ? 0 : 1;
}
