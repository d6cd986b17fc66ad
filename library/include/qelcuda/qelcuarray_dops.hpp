/// @file
/// @brief Operations on raw device buffers (a device pointer and a count).
///
/// | operation | what it does |
/// |---|---|
/// | `dbuff_sum` | sum of the elements |
/// | `dbuff_sum_exact` / `hbuff_sum_exact` | exact sum of a device / host buffer, rounded once (float, double) |
/// | `dbuff_minmax` | smallest and largest element |
/// | `dbuff_setall` | every element set to one value |
/// | `dbuff_rand_dpr32` / `dbuff_rand_dpr32n` / `dbuff_rand_dpr64` | uniform / normal / uniform fills from the linear congruential generators of qelcurandlcg, one private seed per logical thread |
///
/// The public kernels are one-dimensional grid-stride loops: thread i = block * threads +
/// thread visits the elements i, i + S, i + 2S, ... below n, with S the number of threads in
/// the grid. The launchers keep exactly that assignment of elements to partial results and
/// seeds, and choose how many GPU threads carry it out from the current device's
/// multiprocessor count (see Performance).
///
/// **Determinism**
///   * `dbuff_sum`: P = 10 * b partials with b = clamp(trunc(sqrtf(float(n / 10))), 1, 512)
///     when n > 100, otherwise one. Partial i is the sum of the elements i, i + P, i + 2P, ...
///     in that order, the partials are then added on the host in index order starting from
///     0. The rounding is therefore fixed by n alone, on every GPU.
///   * `dbuff_minmax`: P = 25 * clamp(trunc(sqrtf(float(n / 25))), 1, 512) partials when
///     n > 25, otherwise one; every partial owns at least one element. Each partial starts
///     from its first element and takes later ones under ordered comparisons (a NaN is
///     passed over unless it is the partial's first element); the partials combine the same
///     way in index order. The launcher may cut each partial into chunks of consecutive
///     elements of it, run by their own GPU threads and combined in order (a chunk after
///     the first passes over the NaNs it starts with), which gives the same extremes.
///   * `dbuff_sum_exact`, `hbuff_sum_exact`: exact, so the result depends on the elements
///     alone, whatever the grid, the threads or the backend.
///   * The random fills depend on the caller's seed, n and the launch sizes, never on
///     scheduling or on the GPU. K = blocks * threads logical seeds; seed j is derived on
///     the host: s = next(s + j + 1), starting from the caller's seed (1 for dpr32, 0 for
///     dpr64 when the pointer is null); the last derived seed is stored back so consecutive
///     fills continue the caller's sequence. Element e holds draw floor(e / K) + 1 of seed
///     e mod K.
///
/// **Performance.** `dbuff_sum` runs one GPU thread per partial, in blocks small enough that
/// every multiprocessor gets some; `dbuff_minmax` cuts its partials into chunks of at least
/// 64 elements, as many as fill the device once, and combines them in a second kernel;
/// `dbuff_sum_exact` runs 8 warps per multiprocessor. Each thread issues 16 loads before
/// the dependent additions or comparisons (`detail::reduction_unroll`). A random fill whose K seeds would
/// leave multiprocessors idle splits each seed's draws into consecutive chunks, each run by
/// its own GPU thread from the seed jumped ahead to the chunk's first draw (an affine power
/// of the generator's step); neighbouring threads of a warp still write neighbouring
/// elements. A launch size the device refuses (more threads per block than it has) is
/// launched as given, so the runtime reports it.
///
/// Every call is blocking and self-contained: temporaries are released before it returns.
/// GPU runtime errors are printed as one line "qelcu::<operation> error: <runtime text>" and
/// taken (no longer pending afterwards); the forms of dbuff_sum, dbuff_minmax and
/// dbuff_setall with a trailing `cudaError_t*` return a status and hand the error back. When a temporary allocation or copy fails the operation prints
/// that line, launches nothing, releases what it allocated and (reductions) yields 0.
#pragma once

#include <cstdint>

#include "qelcu_backend.hpp"
#include "qelcu_common.hpp"

namespace qelcuda {

/// Sum of the elements buffer[0, n) in the fixed order above; 0 for a null buffer or n < 1.
template <typename T>
T dbuff_sum(const T* buffer, int n);

/// Stores the extremes of the elements buffer[0, n) into each output whose pointer is not
/// null; both are 0 for a null buffer or n <= 0.
template <typename T>
void dbuff_minmax(const T* buffer, int n, T* minimum, T* maximum);

/// Sets the elements buffer[0, n) to value with exactly the given launch sizes.
template <typename T>
void dbuff_setall(T* buffer, int n, T value, int blocks, int threads);

/// The same sum with a status: stores it into *result and returns qelcu_success, or
/// qelcu_failure when a runtime error occurred (the sum is then not meaningful) or result
/// is null (then nothing is launched and *error is cudaSuccess). The error is printed and taken as by the form above, and stored into *error
/// (cudaSuccess when there was none) when error is not null, so that the caller can still
/// tell what failed: the pending error itself is cleared, as every device operation of the
/// library does.
template <typename T>
int dbuff_sum(const T* buffer, int n, T* result, cudaError_t* error);

/// The extremes with a status: the same outputs as the form above; returns qelcu_success,
/// or qelcu_failure when a runtime error occurred (the error stored into *error when error
/// is not null, as for dbuff_sum).
template <typename T>
int dbuff_minmax(const T* buffer, int n, T* minimum, T* maximum, cudaError_t* error);

/// The fill with a status: qelcu_success, or qelcu_failure when the launch or the kernel
/// failed (for instance a launch size the device refuses); the error is stored into *error
/// when error is not null, as for dbuff_sum.
template <typename T>
int dbuff_setall(T* buffer, int n, T value, int blocks, int threads, cudaError_t* error);

/// The exact sum of buffer[0 .. n-1], rounded once to T (to nearest, ties to even), stored
/// into *result; 0 for n <= 0. T is float or double.
///
/// The result depends on the elements only (not their order), so it is the same bits on
/// every GPU, grid and backend, and hbuff_sum_exact gives the same for the same elements. No
/// term is lost to cancellation: 1e308, 1, -1e308 sum to 1. NaN and infinities follow IEEE
/// addition of the exact sum: a NaN element, or +inf and -inf both present, give NaN; +inf
/// (-inf) alone gives +inf (-inf). A finite sum beyond the largest T rounds to +inf or -inf
/// (rounding to nearest: at least the largest T plus half an ulp); an exact zero is +0.
///
/// Returns qelcu_success; qelcu_failure (nothing stored) for a null buffer or result when
/// n > 0, or when a runtime error occurred: the error is then printed as
/// "qelcu::dbuff_sum_exact error: <runtime text>" and taken.
///
/// How: each GPU thread of a grid sized to the device adds its elements (grid-stride) to a
/// 128-bit (float) or 192-bit (double) integer window in registers, anchored at the largest
/// exponent among its first elements (qelcu_exactsum.hpp); a second kernel merges the
/// windows into exact accumulators, adding the elements of a thread whose window could not
/// hold one of them (too far below or above the others, NaN, inf) one by one instead; a
/// third sums the accumulators slot by slot, and the host rounds the total once.
template <typename T>
int dbuff_sum_exact(const T* buffer, std::int64_t n, T* result);

/// The host twin of dbuff_sum_exact: the exact sum of the host buffer buffer[0 .. n-1],
/// rounded once to T, stored into *result (0 for n <= 0), bit for bit what dbuff_sum_exact
/// gives for the same elements. Returns qelcu_success, or qelcu_failure (nothing stored)
/// for a null buffer or result when n > 0. Large buffers are cut into chunks summed on the
/// library's host runners (qelcu_cputhreading.hpp: the calling thread and workers of the
/// persistent pool); the result does not depend on how many run. Host function only.
template <typename T>
int hbuff_sum_exact(const T* buffer, std::int64_t n, T* result);

/// Partial sum per thread of the grid: partials[i] = sum of buffer[i], buffer[i + S], ...
/// (S the grid's thread count), 0 for a thread without elements.
template <typename T>
QELCU_KERNEL void dbuff_sum_kf(const T* buffer, int n, T* partials);
/// Partial extremes per thread of the grid, for threads that own an element. Note the
/// order: partial maxima before partial minima.
template <typename T>
QELCU_KERNEL void dbuff_minmax_kf(const T* buffer, int n, T* partial_max, T* partial_min);
/// Writes value to every element below n, grid-stride.
template <typename T>
QELCU_KERNEL void dbuff_setall_kf(T* buffer, int n, T value);

/// @cond
extern template float dbuff_sum<float>(const float*, int);
extern template int dbuff_sum<float>(const float*, int, float*, cudaError_t*);
extern template void dbuff_minmax<float>(const float*, int, float*, float*);
extern template int dbuff_minmax<float>(const float*, int, float*, float*, cudaError_t*);
extern template void dbuff_setall<float>(float*, int, float, int, int);
extern template int dbuff_setall<float>(float*, int, float, int, int, cudaError_t*);
extern template int dbuff_sum_exact<float>(const float*, std::int64_t, float*);
extern template int dbuff_sum_exact<double>(const double*, std::int64_t, double*);
extern template int hbuff_sum_exact<float>(const float*, std::int64_t, float*);
extern template int hbuff_sum_exact<double>(const double*, std::int64_t, double*);
/// @endcond

/// Fills the elements buffer[0, n) with dpr32_randf draws (seed may be null: starts from
/// 1). Nothing happens for a null buffer or n <= 0. With blocks * threads <= 0 nothing is
/// derived or allocated, the seed keeps its value and the launch reports the configuration
/// error.
void dbuff_rand_dpr32(float* buffer, int n, std::int32_t* seed, int blocks, int threads);
/// The same with dpr32_randnf draws (two seed steps per element).
void dbuff_rand_dpr32n(float* buffer, int n, std::int32_t* seed, int blocks, int threads);
/// The same with dpr64 seeds (null: starts from 0) and dpr64_randf draws.
void dbuff_rand_dpr64(float* buffer, int n, std::int64_t* seed, int blocks, int threads);

/// @name Seed-per-thread fill kernels
/// Thread i of the grid copies seeds[i] and draws the elements i, i + S, ... below n (S the
/// grid's thread count); nothing without seeds. The launchers above run the chunked form
/// of the same layout.
///@{

/// dpr32_randf draws, one seed per grid thread.
QELCU_KERNEL void dbuff_rand_dpr32_kf(float* buffer, int n, const std::int32_t* seeds);
/// dpr32_randnf draws, one seed per grid thread.
QELCU_KERNEL void dbuff_rand_dpr32n_kf(float* buffer, int n, const std::int32_t* seeds);
/// dpr64_randf draws, one seed per grid thread.
QELCU_KERNEL void dbuff_rand_dpr64_kf(float* buffer, int n, const std::int64_t* seeds);
///@}

/// Self-test: two 5000 x 5000 fills (uniform, then normal) from seed 15 with the default
/// launch sizes, timed, appended as two ndarray records to
/// "./test_scripts/test_dbuff_rand_dpr32.bin" relative to the working directory. A file
/// that cannot be opened, written or closed is reported by the line "Error: Could not open
/// <path> for writing."
void test_dbuff_rand_dpr32();

namespace detail {

// What the launchers size their grids by: the current device's multiprocessors, the
// threads one multiprocessor holds at once, and the most threads a block may have.
struct device_shape {
  int multiprocessors;
  int threads_per_multiprocessor;
  int max_threads_per_block;
};

// The current device's shape from the runtime; where a query fails its value stays at the
// fallback {1, 2048, 1024} (the runtime's error then shows in the caller's error check).
device_shape current_device_shape();

// How a chunked fill spreads `streams` logical streams (seeds or states) over GPU threads:
// stream t's draws are cut into `chunks` runs of `chunk_draws` consecutive draws; GPU
// thread g = c * streams + t runs chunk c of stream t, that is elements
// t + (c * chunk_draws + k) * streams for k < chunk_draws, below n.
struct chunk_plan {
  std::int64_t streams;
  std::int64_t chunk_draws;
  std::int64_t chunks;
};

// The plan for n elements over `streams` streams on SHAPE: as many chunks as make one
// full load of the device (multiprocessors * threads_per_multiprocessor threads), but no
// chunk shorter than min_chunk_steps generator steps (steps_per_draw per draw) and no more
// than max_chunks; one chunk when the streams already fill the device or n <= 0. The
// chunks are then evened out so that none is empty, and streams * chunks stays below 2^31
// when chunks > 1.
chunk_plan plan_chunks(std::int64_t n, std::int64_t streams, int steps_per_draw,
                       int min_chunk_steps, std::int64_t max_chunks, const device_shape& shape);

// Stream and chunk of GPU thread g under PLAN; false for a thread past the plan's end.
QELCU_HD inline bool chunk_of_thread(const chunk_plan& plan, std::int64_t g, std::int64_t* stream,
                                     std::int64_t* chunk) {
  if (plan.chunks <= 1) {
    *stream = g;
    *chunk = 0;
    return g < plan.streams;
  }
  // The plan keeps streams * chunks below 2^31: 32-bit division.
  const std::uint32_t g32 = static_cast<std::uint32_t>(g);
  const std::uint32_t t32 = static_cast<std::uint32_t>(plan.streams);
  const std::uint32_t c = g32 / t32;
  if (c >= static_cast<std::uint64_t>(plan.chunks)) return false;
  *chunk = c;
  *stream = g32 - c * t32;
  return true;
}

// Draws chunk CHUNK of stream STREAM into buffer with DRAW from *state (already at the
// chunk's first draw); the state is kept in a local while it runs.
template <typename T, typename State, typename Draw>
QELCU_HD inline void fill_chunk(T* buffer, int n, const chunk_plan& plan, std::int64_t stream,
                                std::int64_t chunk, State state, Draw draw) {
  std::int64_t e = stream + chunk * plan.chunk_draws * plan.streams;
  std::int64_t end = e + plan.chunk_draws * plan.streams;
  if (end > n) end = n;
  for (; e < end; e += plan.streams) buffer[e] = draw(&state);
}

// The launchers' plan of a dpr32/dpr64 fill of n elements with the caller's launch sizes
// on a device of SHAPE: streams = blocks * threads seeds; with more than one chunk the GPU
// threads run in blocks of chunk_block_threads, otherwise the caller's grid is launched as
// given (also when its block is larger than the device allows).
chunk_plan lcg_fill_plan(int n, int blocks, int threads, int steps_per_draw,
                         const device_shape& shape);

// Threads per block of a chunked fill with GPU_THREADS threads: 128, halved (down to 32)
// while that would give fewer blocks than the device has multiprocessors.
int chunk_block_threads(std::int64_t gpu_threads, const device_shape& shape);

// The number of partials of dbuff_sum and dbuff_minmax over n >= 1 elements.
int sum_partials(int n);
int minmax_partials(int n);

// Threads per block of a reduction with PARTIALS threads: 32, halved while that would give
// fewer blocks than the device has multiprocessors (down to 1).
int reduction_block_threads(int partials, const device_shape& shape);

// Loads each reduction thread issues before the additions or comparisons that use them.
inline constexpr int reduction_unroll = 16;

// dbuff_minmax's plan: its minmax_partials(n) partials as streams, each cut into chunks of
// at least 64 elements, as many as make one full load of the device.
chunk_plan minmax_plan(int n, const device_shape& shape);

// dbuff_sum_exact's grids: the windows' grid (blocks of block_threads) and the merging
// grid (merge_blocks of merge_block_threads, each merging thread taking
// exact_sum_merge_fan_in windows).
struct exact_sum_plan {
  std::int64_t blocks;
  int block_threads;
  std::int64_t merge_blocks;
  int merge_block_threads;
};

// Two blocks of 128 threads per multiprocessor (8 warps with 16 loads each in flight), no
// more blocks than give every thread 64 elements (four rounds of loads: at 2^20 elements
// that still leaves a block for every multiprocessor of an 80-SM GPU), and enough that
// none adds more than 2^24 elements to its window.
inline constexpr int exact_sum_block = 128;
inline constexpr int exact_sum_blocks_per_sm = 2;
inline constexpr int exact_sum_min_elements = 64;
inline constexpr int exact_sum_merge_block = 64;
inline constexpr int exact_sum_merge_fan_in = 32;

exact_sum_plan plan_exact_sum(std::int64_t n, const device_shape& shape);

}  // namespace detail
}  // namespace qelcuda
