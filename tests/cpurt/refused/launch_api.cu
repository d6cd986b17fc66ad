// A launch through the runtime's cudaLaunchKernel.
#include <qelcuda/qelcu_backend.hpp>

QELCU_KERNEL void step_kf(float* x) { x[threadIdx.x] += 1.0f; }

void run(float* x) {
  void* args[] = {&x};
  const cudaError_t e = cudaLaunchKernel(reinterpret_cast<const void*>(step_kf), dim3(1),
                                         dim3(32), args, 0, nullptr);
  (void)e;
}
