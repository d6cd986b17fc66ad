// cpurt: cooperative groups are not emulated on the cpu backend.
//
// This header stands where the platform's <cooperative_groups.h> stands so that a kernel
// using cooperative groups stops at its first use with one message naming cpurt and the
// alternative: grid-wide synchronisation (this_grid) needs a second kernel; groups within a
// block need __syncthreads() and the warp functions. Every name below is a type or function
// whose use instantiates a class template that fails a static_assert; including the header
// alone costs nothing.
#pragma once

#include "cpurt/cuda_runtime.hpp"

#define CPURT_NO_COOPERATIVE_GROUPS                                                       \
  "cpurt: cooperative groups are not emulated on the cpu backend; use __syncthreads() and " \
  "the warp functions (__shfl_sync, __ballot_sync, __syncwarp) instead"

namespace cpurt::detail {

template <typename Tag>
struct cooperative_groups_refused {
  static_assert(refused<Tag>, CPURT_NO_COOPERATIVE_GROUPS);
};

template <unsigned int Size>
struct tile_tag;
struct group_tag;
struct cluster_tag;
struct grid_tag;
struct multi_grid_tag;

}  // namespace cpurt::detail

namespace cooperative_groups {

using grid_group = cpurt::detail::grid_sync_refused<cpurt::detail::grid_tag>;
using multi_grid_group = cpurt::detail::grid_sync_refused<cpurt::detail::multi_grid_tag>;
grid_group this_grid();
multi_grid_group this_multi_grid();

using thread_group = cpurt::detail::cooperative_groups_refused<cpurt::detail::group_tag>;
using thread_block = thread_group;
using coalesced_group = thread_group;
using cluster_group = cpurt::detail::cooperative_groups_refused<cpurt::detail::cluster_tag>;
template <unsigned int Size, typename Parent = void>
using thread_block_tile =
    cpurt::detail::cooperative_groups_refused<cpurt::detail::tile_tag<Size>>;

thread_block this_thread_block();
coalesced_group coalesced_threads();
cluster_group this_cluster();
template <typename... Args>
thread_group tiled_partition(Args&&...);
template <unsigned int Size, typename... Args>
thread_block_tile<Size> tiled_partition(Args&&...);
template <typename... Args>
thread_group sync(Args&&...);

}  // namespace cooperative_groups

#undef CPURT_NO_COOPERATIVE_GROUPS
