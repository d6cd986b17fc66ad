// qelcuarray_dops: operations on raw device buffers (a device pointer and a count).
//
//   dbuff_sum     sum of the elements
//   dbuff_minmax  smallest and largest element
//   dbuff_setall  every element set to one value
//   dbuff_rand_dpr32 / dbuff_rand_dpr32n / dbuff_rand_dpr64
//                 uniform / normal / uniform fills from the linear congruential generators of
//                 qelcurandlcg, one private seed per GPU thread
//
// Every kernel is a one-dimensional grid-stride loop: thread i = block * threads + thread
// visits the elements i, i + S, i + 2S, ... below n, with S the number of threads in the grid.
//
// Determinism
//   * dbuff_sum: 10 blocks of b = clamp(trunc(sqrtf(float(n / 10))), 1, 512) threads when
//     n > 100, otherwise one thread. Partial i is the sum of its elements in visiting order,
//     the partials are then added on the host in index order starting from 0. The rounding is
//     therefore fixed by n alone.
//   * dbuff_minmax: 25 blocks of clamp(trunc(sqrtf(float(n / 25))), 1, 512) threads when
//     n > 25, otherwise one thread; every thread owns at least one element. Each thread starts
//     from its first element and takes later ones under ordered comparisons (a NaN is passed
//     over unless it is the thread's first element); the partials combine the same way in
//     index order.
//   * The random fills depend on the caller's seed, n and the launch sizes, never on
//     scheduling. Per-thread seed j is derived on the host: s = next(s + j + 1), starting
//     from the caller's seed (1 for dpr32, 0 for dpr64 when the pointer is null); the last
//     derived seed is stored back so consecutive fills continue the caller's sequence.
//
// Every call is blocking and self-contained: temporaries are released before it returns.
// GPU runtime errors are printed as one line "qelcu::<operation> error: <runtime text>";
// there is no error result. When a temporary allocation or copy fails the operation prints
// that line, launches nothing, releases what it allocated and (reductions) yields 0.
#pragma once

#include <cstdint>

#include "qelcu_backend.hpp"
#include "qelcu_common.hpp"

namespace qelcuda {

// Sum of buffer[0 .. n-1]; 0 for a null buffer or n < 1.
template <typename T>
T dbuff_sum(const T* buffer, int n);

// Stores the extremes of buffer[0 .. n-1] into each output whose pointer is not null; both
// are 0 for a null buffer or n <= 0.
template <typename T>
void dbuff_minmax(const T* buffer, int n, T* minimum, T* maximum);

// Sets buffer[0 .. n-1] to value with exactly the given launch sizes.
template <typename T>
void dbuff_setall(T* buffer, int n, T value, int blocks, int threads);

template <typename T>
QELCU_KERNEL void dbuff_sum_kf(const T* buffer, int n, T* partials);
// Note the order: partial maxima before partial minima.
template <typename T>
QELCU_KERNEL void dbuff_minmax_kf(const T* buffer, int n, T* partial_max, T* partial_min);
template <typename T>
QELCU_KERNEL void dbuff_setall_kf(T* buffer, int n, T value);

extern template float dbuff_sum<float>(const float*, int);
extern template void dbuff_minmax<float>(const float*, int, float*, float*);
extern template void dbuff_setall<float>(float*, int, float, int, int);

// Fills buffer[0 .. n-1] with dpr32_randf draws (seed may be null: starts from 1). Nothing
// happens for a null buffer or n <= 0. With blocks * threads <= 0 nothing is derived or
// allocated, the seed keeps its value and the launch reports the configuration error.
void dbuff_rand_dpr32(float* buffer, int n, std::int32_t* seed, int blocks, int threads);
// The same with dpr32_randnf draws (two seed steps per element).
void dbuff_rand_dpr32n(float* buffer, int n, std::int32_t* seed, int blocks, int threads);
// The same with dpr64 seeds (null: starts from 0) and dpr64_randf draws.
void dbuff_rand_dpr64(float* buffer, int n, std::int64_t* seed, int blocks, int threads);

QELCU_KERNEL void dbuff_rand_dpr32_kf(float* buffer, int n, const std::int32_t* seeds);
QELCU_KERNEL void dbuff_rand_dpr32n_kf(float* buffer, int n, const std::int32_t* seeds);
QELCU_KERNEL void dbuff_rand_dpr64_kf(float* buffer, int n, const std::int64_t* seeds);

// Self-test: two 5000 x 5000 fills (uniform, then normal) from seed 15 with the default launch
// sizes, timed, appended as two ndarray records to "./test_scripts/test_dbuff_rand_dpr32.bin"
// relative to the working directory.
void test_dbuff_rand_dpr32();

}  // namespace qelcuda
