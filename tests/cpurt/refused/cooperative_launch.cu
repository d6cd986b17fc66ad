// A cooperative launch from the host.
#include <qelcuda/qelcu_backend.hpp>

QELCU_KERNEL void step_kf(float* x) { x[threadIdx.x] += 1.0f; }

void run(float* x) {
  void* args[] = {&x};
  cudaLaunchCooperativeKernel(reinterpret_cast<const void*>(step_kf), dim3(4), dim3(32), args,
                              0, nullptr);
}
