// A kernel writing through a surface object.
#include <qelcuda/qelcu_backend.hpp>

QELCU_KERNEL void write_kf(cudaSurfaceObject_t surf) {
  surf2Dwrite(1.0f, surf, static_cast<int>(threadIdx.x) * 4, 0);
}
