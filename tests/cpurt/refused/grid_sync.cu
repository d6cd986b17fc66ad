// Grid-wide synchronisation through cooperative groups.
#include <cooperative_groups.h>

#include <qelcuda/qelcu_backend.hpp>

namespace cg = cooperative_groups;

QELCU_KERNEL void two_phase_kf(float* x) {
  cg::grid_group grid = cg::this_grid();
  x[blockIdx.x] = 1.0f;
  grid.sync();
  x[0] += x[gridDim.x - 1];
}
