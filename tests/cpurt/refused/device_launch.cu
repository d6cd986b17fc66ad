// Dynamic parallelism: a kernel launching into the device-side fire-and-forget stream.
#include <qelcuda/qelcu_backend.hpp>

QELCU_KERNEL void parent_kf(float* x) {
  cudaStream_t s = cudaStreamFireAndForget;
  void* params = cudaGetParameterBuffer(alignof(float*), sizeof(float*));
  (void)s;
  (void)params;
  (void)x;
}
