// A texture fetch, the texture handle coming from elsewhere.
#include <qelcuda/qelcu_backend.hpp>

template <typename Tex>
QELCU_KERNEL void read_kf(Tex tex, float* out) {
  out[threadIdx.x] = tex2D<float>(tex, 0.5f, 0.5f);
}
void run(float* out) { qelcuda::launch_kernel(1, 1, read_kf<unsigned long long>, 0ull, out); }
