// cpurt: what kernels use inside a block: shared memory, barriers, fences and the warp
// functions. Included by cuda_runtime.hpp; the rules are stated there.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

// The size of a warp, as the built-in variable of the device code.
inline constexpr int warpSize = 32;

// A __shared__ variable is one per block: blocks run one at a time on each host thread, and
// all logical threads of a block on the host thread that runs it. In the AddressSanitizer
// build the variables are plain statics (so that the sanitizer puts redzones around them)
// and every grid runs its blocks one after another on the launching thread.
#if defined(__SANITIZE_ADDRESS__)
#define CPURT_SHARED_STATIC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CPURT_SHARED_STATIC 1
#endif
#endif
#if defined(CPURT_SHARED_STATIC)
#define __shared__ static
#else
#define __shared__ static thread_local
#endif

namespace cpurt {
namespace detail {

// Whether the calling translation unit keeps __shared__ variables as plain statics.
#if defined(CPURT_SHARED_STATIC)
inline constexpr bool shared_statics = true;
#else
inline constexpr bool shared_statics = false;
#endif

// The dynamic shared memory of the block the calling host thread runs (null when the
// launch asked for none).
void* dynamic_shared();

// Where a barrier or warp function was called, for cpurt's fault lines.
struct call_site {
  const char* file;
  int line;
};

enum class warp_op : int { sync, shfl, shfl_up, shfl_down, shfl_xor, ballot, any, all };

// __syncthreads and its counting forms; returns the count of threads whose PREDICATE was
// not zero.
int block_barrier(call_site where, int predicate);

// A warp function of the calling lane: waits until every lane named in MASK that has not
// exited has made the same call, then returns this lane's result. VALUE carries the
// lane's 64-bit payload (the variable of a shuffle, the predicate of a vote); ARG the source
// lane, delta or lane mask, WIDTH the width of a shuffle.
std::uint64_t warp_call(call_site where, warp_op op, unsigned mask, std::uint64_t value,
                        int arg, int width);

// The lanes of the calling lane's warp that exist and have not exited.
unsigned active_lanes();

template <typename T>
inline std::uint64_t to_payload(T v) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8,
                "warp shuffles move values of at most 8 bytes");
  std::uint64_t u = 0;
  std::memcpy(&u, &v, sizeof(T));
  return u;
}

template <typename T>
inline T from_payload(std::uint64_t u) {
  T v;
  std::memcpy(&v, &u, sizeof(T));
  return v;
}

template <typename T>
inline T shuffle(call_site where, warp_op op, unsigned mask, T var, int arg, int width) {
  return from_payload<T>(warp_call(where, op, mask, to_payload(var), arg, width));
}

}  // namespace detail
}  // namespace cpurt

#define CPURT_HERE (::cpurt::detail::call_site{__FILE__, __LINE__})

// Barriers of the block.
#define __syncthreads() ((void)::cpurt::detail::block_barrier(CPURT_HERE, 0))
#define __syncthreads_count(pred) ::cpurt::detail::block_barrier(CPURT_HERE, (pred) ? 1 : 0)
#define __syncthreads_and(pred)                                                          \
  (::cpurt::detail::block_barrier(CPURT_HERE, (pred) ? 1 : 0) ==                         \
   static_cast<int>(blockDim.x * blockDim.y * blockDim.z))
#define __syncthreads_or(pred) (::cpurt::detail::block_barrier(CPURT_HERE, (pred) ? 1 : 0) != 0)

// Warp functions. MASK names the lanes taking part; WIDTH (a power of two up to 32) splits
// the warp into segments for the shuffles.
#define __syncwarp(...) ::cpurt::detail::syncwarp_at(CPURT_HERE, ##__VA_ARGS__)
#define __shfl_sync(mask, var, lane, ...) \
  ::cpurt::detail::shfl_at(CPURT_HERE, ::cpurt::detail::warp_op::shfl, mask, var, lane, ##__VA_ARGS__)
#define __shfl_up_sync(mask, var, delta, ...) \
  ::cpurt::detail::shfl_at(CPURT_HERE, ::cpurt::detail::warp_op::shfl_up, mask, var, delta, ##__VA_ARGS__)
#define __shfl_down_sync(mask, var, delta, ...) \
  ::cpurt::detail::shfl_at(CPURT_HERE, ::cpurt::detail::warp_op::shfl_down, mask, var, delta, ##__VA_ARGS__)
#define __shfl_xor_sync(mask, var, lane_mask, ...) \
  ::cpurt::detail::shfl_at(CPURT_HERE, ::cpurt::detail::warp_op::shfl_xor, mask, var, lane_mask, ##__VA_ARGS__)
#define __ballot_sync(mask, pred)                                                        \
  static_cast<unsigned>(::cpurt::detail::warp_call(                                      \
      CPURT_HERE, ::cpurt::detail::warp_op::ballot, mask, (pred) ? 1u : 0u, 0, 32))
#define __any_sync(mask, pred)                                                           \
  static_cast<int>(::cpurt::detail::warp_call(CPURT_HERE, ::cpurt::detail::warp_op::any, \
                                              mask, (pred) ? 1u : 0u, 0, 32))
#define __all_sync(mask, pred)                                                           \
  static_cast<int>(::cpurt::detail::warp_call(CPURT_HERE, ::cpurt::detail::warp_op::all, \
                                              mask, (pred) ? 1u : 0u, 0, 32))

namespace cpurt {
namespace detail {

inline void syncwarp_at(call_site where, unsigned mask = 0xffffffffu) {
  warp_call(where, warp_op::sync, mask, 0, 0, 32);
}

template <typename T>
inline T shfl_at(call_site where, warp_op op, unsigned mask, T var, int arg, int width = 32) {
  return shuffle(where, op, mask, var, arg, width);
}

}  // namespace detail
}  // namespace cpurt

// The lanes of the calling warp that are running: on cpurt, those that exist and have not
// exited (a GPU may report fewer while the warp is diverged).
inline unsigned __activemask() { return ::cpurt::detail::active_lanes(); }

// Fences. All logical threads of a block run on one host thread, so ordering within the
// block needs only the compiler's; device-wide and system-wide fences order host threads.
inline void __threadfence_block() { std::atomic_signal_fence(std::memory_order_seq_cst); }
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }
