// Cooperative groups within a block.
#include <cooperative_groups.h>

#include <qelcuda/qelcu_backend.hpp>

namespace cg = cooperative_groups;

QELCU_KERNEL void tile_kf(float* x) {
  cg::thread_block block = cg::this_thread_block();
  auto tile = cg::tiled_partition<32>(block);
  x[threadIdx.x] = static_cast<float>(tile.thread_rank());
}
