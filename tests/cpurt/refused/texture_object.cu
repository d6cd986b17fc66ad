// A kernel reading through a texture object, as a user would write it.
#include <qelcuda/qelcu_backend.hpp>

QELCU_KERNEL void read_kf(cudaTextureObject_t tex, float* out) {
  out[threadIdx.x] = tex1Dfetch<float>(tex, static_cast<int>(threadIdx.x));
}

void make(float* buffer, std::size_t bytes) {
  cudaResourceDesc res{};
  res.resType = cudaResourceTypeLinear;
  cudaTextureDesc desc{};
  desc.readMode = cudaReadModeElementType;
  cudaTextureObject_t tex = 0;
  cudaCreateTextureObject(&tex, &res, &desc, nullptr);
  (void)buffer;
  (void)bytes;
}
