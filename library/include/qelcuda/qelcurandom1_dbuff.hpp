/// @file
/// @brief Fills of device buffers with the draws of qelcurandom1, one kernel per fill.
///
/// | launcher | draw per element | seed-per-thread kernel |
/// |---|---|---|
/// | `dbuff_randf(buf, n, st)` | `randf` | `dbuff_randf_kf` |
/// | `dbuff_rand(buf, n, st)` | `rand` | `dbuff_rand_kf` |
/// | `dbuff_randnf(buf, n, st)` | `randnf` | `dbuff_randnf_kf` |
/// | `dbuff_randn(buf, n, st)` | `randn` | `dbuff_randn_kf` |
/// | `dbuff_randint(buf, n, low, high, st)` | `randint(low, high)` | `dbuff_randint_kf` |
///
/// buf is device memory of n elements; a null state means global_randstate. Host launchers.
///
/// **Layout** (depends only on the caller's state S and n, the same on every GPU): there are
/// T = nblocks * 128 logical threads with nblocks = n / 131072 + 1 (computed in 64-bit
/// arithmetic; n < 0 is taken as 0); logical thread t draws from S passed through
/// rand_state_increment(t, ...) and writes elements t, t + T, t + 2T, ... below n. So element
/// e holds draw floor(e / T) + 1 of state e mod T, and no logical thread draws more than 1024
/// values. S ends as S passed through rand_state_increment(T, ...), whatever happens on the
/// device.
///
/// **How the GPU runs it.** The launchers split each logical thread's draws into C chunks
/// of consecutive draws and give every chunk a GPU thread of its own, which starts from the
/// logical thread's state jumped ahead to the chunk's first draw (the generator's transition
/// is linear over GF(2): a jump of d steps is the polynomial x^d modulo the transition's
/// characteristic polynomial, evaluated at the transition; 64 steps of it). C is chosen from
/// n and the current device's multiprocessor count: as many chunks as make one full load of
/// the device, but no chunk shorter than 64 generator steps. The C * T GPU threads run in
/// blocks of 128 (64 or 32 where that leaves no multiprocessor without a block); GPU thread c * T + t runs chunk c of logical thread t, so the threads of a
/// warp write neighbouring elements. The values are those of the layout above on every
/// device; only the number of GPU threads changes. The seed-per-thread kernels below run
/// the layout with one GPU thread per logical thread.
///
/// Each launcher derives the T states and the chunks' jumps on the host, copies them to the
/// device, launches, waits for the device and fetches the runtime's last error. On any
/// runtime error it prints "dbuff_randf: cuda error <text>" (the same text for all five) and
/// returns qelcu_failure; otherwise qelcu_success. When the state array cannot be allocated
/// or copied, or the buffer is null while n > 0 (reported as an invalid argument, and the
/// caller's state then left as it was), nothing is launched. The buffer is complete when the call returns successfully; after a failure
/// it may be unfilled or partly filled. The temporary state arrays are released in every
/// case.
///
/// **Determinism**: the integer and uniform draws are bit-identical to the host's; the
/// normals use the device's logarithm and cosine (qelcurandom1).
#pragma once

#include <cstdint>

#include "qelcu_backend.hpp"
#include "qelcuarray_dops.hpp"
#include "qelcurandom1.hpp"

namespace qelcuda::random {

/// @name Device fills
/// Fill buffer[0 .. n-1] (device memory) in the layout above; qelcu_success, or
/// qelcu_failure after a runtime error (printed).
///@{
int dbuff_randf(float* buffer, int n, xs64ss_state* state);
int dbuff_rand(double* buffer, int n, xs64ss_state* state);
int dbuff_randnf(float* buffer, int n, xs64ss_state* state);
int dbuff_randn(double* buffer, int n, xs64ss_state* state);
int dbuff_randint(int* buffer, int n, int low, int high, xs64ss_state* state);
///@}

/// @name Counts of a wider integer type
/// A count passed as a wider integer type (`std::size_t`, `std::int64_t`, ...) that fits an
/// int is filled as by the int form; a larger one gives qelcu_failure with nothing written and
/// the state unchanged, instead of being cut to its low 32 bits.
/// @{
/// dbuff_randf with a wider count.
template <typename N, qelcuda::detail::if_wide_count<N> = 0>
int dbuff_randf(float* buffer, N n, xs64ss_state* state) {
  if (!qelcuda::detail::fits_int(n)) return qelcu_failure;
  return dbuff_randf(buffer, static_cast<int>(n), state);
}
/// dbuff_rand with a wider count.
template <typename N, qelcuda::detail::if_wide_count<N> = 0>
int dbuff_rand(double* buffer, N n, xs64ss_state* state) {
  if (!qelcuda::detail::fits_int(n)) return qelcu_failure;
  return dbuff_rand(buffer, static_cast<int>(n), state);
}
/// dbuff_randnf with a wider count.
template <typename N, qelcuda::detail::if_wide_count<N> = 0>
int dbuff_randnf(float* buffer, N n, xs64ss_state* state) {
  if (!qelcuda::detail::fits_int(n)) return qelcu_failure;
  return dbuff_randnf(buffer, static_cast<int>(n), state);
}
/// dbuff_randn with a wider count.
template <typename N, qelcuda::detail::if_wide_count<N> = 0>
int dbuff_randn(double* buffer, N n, xs64ss_state* state) {
  if (!qelcuda::detail::fits_int(n)) return qelcu_failure;
  return dbuff_randn(buffer, static_cast<int>(n), state);
}
/// dbuff_randint with a wider count.
template <typename N, qelcuda::detail::if_wide_count<N> = 0>
int dbuff_randint(int* buffer, N n, int low, int high, xs64ss_state* state) {
  if (!qelcuda::detail::fits_int(n)) return qelcu_failure;
  return dbuff_randint(buffer, static_cast<int>(n), low, high, state);
}
/// @}

/// @name Seed-per-thread kernels
/// states holds one state per thread of the grid; thread i copies its own before the bound
/// test, draws the elements i, i + S, ... below n (S the grid's thread count) and never
/// writes the state back.
///@{
/// randf draws, one state per grid thread.
QELCU_KERNEL void dbuff_randf_kf(float* buffer, int n, xs64ss_state* states);
/// rand draws, one state per grid thread.
QELCU_KERNEL void dbuff_rand_kf(double* buffer, int n, xs64ss_state* states);
/// randnf draws, one state per grid thread.
QELCU_KERNEL void dbuff_randnf_kf(float* buffer, int n, xs64ss_state* states);
/// randn draws, one state per grid thread.
QELCU_KERNEL void dbuff_randn_kf(double* buffer, int n, xs64ss_state* states);
/// randint(low, high) draws, one state per grid thread.
QELCU_KERNEL void dbuff_randint_kf(int* buffer, int n, int low, int high, xs64ss_state* states);
///@}

namespace detail {

// The launchers' plan for n elements of a draw taking steps_per_draw generator steps on a
// device of SHAPE: streams = T logical threads, the GPU threads are streams * chunks in
// blocks of qelcuda::detail::chunk_block_threads.
qelcuda::detail::chunk_plan dbuff_fill_plan(int n, int steps_per_draw,
                                            const qelcuda::detail::device_shape& shape);

// The jump of STEPS generator steps as a polynomial over GF(2) of degree below 64 (bit k:
// the coefficient of x^k): x^STEPS modulo the transition's characteristic polynomial.
std::uint64_t xs64ss_jump_polynomial(std::uint64_t steps);
// The product of two jump polynomials: the jump by the sum of their steps.
std::uint64_t xs64ss_jump_polynomial_product(std::uint64_t a, std::uint64_t b);

// The state moved on by the jump POLY: sum over the set bits k of POLY of the state after
// k steps (64 steps of the transition, no outputs).
QELCU_HD inline xs64ss_state xs64ss_apply_jump(std::uint64_t poly, xs64ss_state st) {
  std::uint32_t a0 = 0;
  std::uint32_t a1 = 0;
  for (int k = 0; k < 64; ++k) {
    const std::uint32_t take = 0u - static_cast<std::uint32_t>((poly >> k) & 1u);
    a0 ^= st.s[0] & take;
    a1 ^= st.s[1] & take;
    xoroshiro::xs64ss_next(&st);
  }
  return xs64ss_state(a0, a1);
}

// A jump polynomial kept in a state-sized slot of the device state array, and back.
QELCU_HD inline xs64ss_state xs64ss_jump_slot(std::uint64_t poly) {
  return xs64ss_state(static_cast<std::uint32_t>(poly), static_cast<std::uint32_t>(poly >> 32));
}
QELCU_HD inline std::uint64_t xs64ss_jump_of_slot(const xs64ss_state& slot) {
  return static_cast<std::uint64_t>(slot.s[0]) | (static_cast<std::uint64_t>(slot.s[1]) << 32);
}

}  // namespace detail

}  // namespace qelcuda::random
