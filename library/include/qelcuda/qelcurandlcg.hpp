/// @file
/// @brief Two small linear congruential generators, dpr32 and dpr64, in
/// qelcuda::random::lcg; host-and-device functions.
///
/// | generator | step | draws |
/// |---|---|---|
/// | dpr32 | seed' = (25137 * seed + 1) mod 2^29, computed in wrapping 32-bit arithmetic, so it is the low 29 bits of the product for every 32-bit seed; full period 2^29 | `dpr32_randf` = seed' * 2^-29 (in [0, 1]), `dpr32_randnf` = one Box-Muller draw (cosine branch) from two consecutive `dpr32_randf` draws |
/// | dpr64 | seed' = (1201633 * seed + 1) mod (2^32 - 1), computed in wrapping 64-bit arithmetic with a remainder that is made non-negative | `dpr64_randd` = seed' / 4294967294.0, `dpr64_randf` = seed' * 2^-32 (both in [0, 1]) |
///
/// The whole state is the caller's seed, advanced in place through the pointer. A null
/// pointer is accepted: the next-seed functions then do nothing and the draws use a private
/// seed that starts at 1 (dpr32) or 0 (dpr64), returning the same value on every such call.
///
/// Jump-ahead: k steps of either generator are one affine map, seed -> a * seed + b in the
/// generator's arithmetic; `dpr32_jump_coefficients` / `dpr64_jump_coefficients` give (a, b)
/// for any k, and `dpr32_apply_jump` / `dpr64_apply_jump` apply them. For dpr32 this holds
/// for every seed; for dpr64 for seeds in 0 ... 2^32 - 2 (every seed after its first step).
///
/// Determinism: the seeds and the uniform draws are exact integer/rounding operations and
/// agree bit for bit between host and device. `dpr32_randnf` uses each side's own logf, cosf
/// and sqrtf, so host and device may differ in the last bits.
///
/// No locking: a seed must not be advanced by two threads at once.
#pragma once

#include <cmath>
#include <cstdint>

#include "qelcu_backend.hpp"

namespace qelcuda {
namespace random {
/// @brief The linear congruential generators dpr32 and dpr64 and their jump-ahead.
namespace lcg {

QELCU_DEVCONST constexpr std::int32_t dpr32_mod = 536870912;          ///< dpr32 modulus, 2^29
QELCU_DEVCONST constexpr std::int32_t dpr32_mult = 25137;             ///< dpr32 multiplier
QELCU_DEVCONST constexpr std::int64_t random_dpr64_mod = 4294967295LL;  ///< dpr64 modulus, 2^32 - 1
QELCU_DEVCONST constexpr std::int64_t random_dpr64_mult = 1201633LL;  ///< dpr64 multiplier

/// Advances the dpr32 seed by one step; nothing for a null pointer.
QELCU_HD inline void dpr32_nextseed(std::int32_t* seed) {
  if (seed == nullptr) return;
  // 25137 * s + 1 with two's-complement wrap-around (done unsigned to stay defined).
  const std::uint32_t wrapped =
      static_cast<std::uint32_t>(*seed) * static_cast<std::uint32_t>(dpr32_mult) + 1u;
  const std::int32_t t = static_cast<std::int32_t>(wrapped);
  std::int32_t r = t % dpr32_mod;
  if (r < 0) r += dpr32_mod;
  *seed = r;
}

/// Advances the seed and returns it times 2^-29, in [0, 1].
QELCU_HD inline float dpr32_randf(std::int32_t* seed) {
  std::int32_t s = seed != nullptr ? *seed : 1;
  dpr32_nextseed(&s);
  if (seed != nullptr) *seed = s;
  return static_cast<float>(s) * 1.86264514923095703125e-09f;  // 2^-29, 0x31000000
}

/// One standard normal draw from two dpr32_randf draws (cosine branch of Box-Muller).
QELCU_HD inline float dpr32_randnf(std::int32_t* seed) {
  std::int32_t s = seed != nullptr ? *seed : 1;
  const float u1 = dpr32_randf(&s);
  const float u2 = dpr32_randf(&s);
  const float r = ::sqrtf(::logf(u1) * -2.0f);
  const float result = ::cosf(u2 * 6.28318548202514648438f) * r;  // 0x40C90FDB
  if (seed != nullptr) *seed = s;
  return result;
}

/// Advances the dpr64 seed by one step; nothing for a null pointer.
QELCU_HD inline void dpr64_nextseed(std::int64_t* seed) {
  if (seed == nullptr) return;
  const std::uint64_t wrapped =
      static_cast<std::uint64_t>(*seed) * static_cast<std::uint64_t>(random_dpr64_mult) + 1u;
  const std::int64_t t = static_cast<std::int64_t>(wrapped);
  std::int64_t r = t % random_dpr64_mod;
  if (r < 0) r += random_dpr64_mod;
  *seed = r;
}

/// Advances the seed and returns it divided by 4294967294.0, in [0, 1].
QELCU_HD inline double dpr64_randd(std::int64_t* seed) {
  std::int64_t s = seed != nullptr ? *seed : 0;
  dpr64_nextseed(&s);
  if (seed != nullptr) *seed = s;
  return static_cast<double>(s) / 4294967294.0;
}

/// Advances the seed and returns it times 2^-32, in [0, 1].
QELCU_HD inline float dpr64_randf(std::int64_t* seed) {
  std::int64_t s = seed != nullptr ? *seed : 0;
  dpr64_nextseed(&s);
  if (seed != nullptr) *seed = s;
  return static_cast<float>(s) * 2.3283064365386962890625e-10f;  // 2^-32, 0x2F800000
}

/// (a, b) such that STEPS dpr32 steps take any seed s to low 29 bits of (a * s + b).
QELCU_HD inline void dpr32_jump_coefficients(std::uint64_t steps, std::int32_t* a, std::int32_t* b) {
  // Square-and-multiply over the affine maps s -> m * s + c (mod 2^32; the low 29 bits of
  // the result depend only on the low 29 bits of every operand).
  std::uint32_t ra = 1u, rb = 0u;
  std::uint32_t pa = static_cast<std::uint32_t>(dpr32_mult), pb = 1u;
  for (; steps != 0; steps >>= 1) {
    if (steps & 1u) {
      rb = pa * rb + pb;
      ra = pa * ra;
    }
    pb = pa * pb + pb;
    pa = pa * pa;
  }
  *a = static_cast<std::int32_t>(ra & 0x1FFFFFFFu);
  *b = static_cast<std::int32_t>(rb & 0x1FFFFFFFu);
}

/// The dpr32 seed moved on by the steps whose coefficients are (a, b).
QELCU_HD inline std::int32_t dpr32_apply_jump(std::int32_t seed, std::int32_t a, std::int32_t b) {
  const std::uint32_t r = static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(seed) +
                          static_cast<std::uint32_t>(b);
  return static_cast<std::int32_t>(r & 0x1FFFFFFFu);
}

/// (a, b) such that STEPS dpr64 steps take a seed s in 0 ... 2^32 - 2 to
/// (a * s + b) mod (2^32 - 1).
QELCU_HD inline void dpr64_jump_coefficients(std::uint64_t steps, std::int64_t* a, std::int64_t* b) {
  const std::uint64_t m = static_cast<std::uint64_t>(random_dpr64_mod);
  std::uint64_t ra = 1u, rb = 0u;
  std::uint64_t pa = static_cast<std::uint64_t>(random_dpr64_mult), pb = 1u;
  for (; steps != 0; steps >>= 1) {
    if (steps & 1u) {
      rb = (pa * rb % m + pb) % m;  // every factor is below 2^32: no product wraps
      ra = pa * ra % m;
    }
    pb = (pa * pb % m + pb) % m;
    pa = pa * pa % m;
  }
  *a = static_cast<std::int64_t>(ra);
  *b = static_cast<std::int64_t>(rb);
}

/// The dpr64 seed (in 0 ... 2^32 - 2) moved on by the steps whose coefficients are (a, b).
QELCU_HD inline std::int64_t dpr64_apply_jump(std::int64_t seed, std::int64_t a, std::int64_t b) {
  const std::uint64_t m = static_cast<std::uint64_t>(random_dpr64_mod);
  return static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(seed) % m +
       static_cast<std::uint64_t>(b)) % m);
}

namespace detail {

// The jump functions by seed type, for code written once for both generators.
QELCU_HD inline std::int32_t lcg_jump(std::int32_t seed, std::int32_t a, std::int32_t b) {
  return dpr32_apply_jump(seed, a, b);
}
QELCU_HD inline std::int64_t lcg_jump(std::int64_t seed, std::int64_t a, std::int64_t b) {
  return dpr64_apply_jump(seed, a, b);
}
inline void lcg_jump_coefficients(std::uint64_t steps, std::int32_t* a, std::int32_t* b) {
  dpr32_jump_coefficients(steps, a, b);
}
inline void lcg_jump_coefficients(std::uint64_t steps, std::int64_t* a, std::int64_t* b) {
  dpr64_jump_coefficients(steps, a, b);
}
// (a, b) followed by the jump (step_a, step_b): a = step_a * a, b = step_a * b + step_b.
template <typename Seed>
inline void lcg_jump_compose(Seed step_a, Seed step_b, Seed* a, Seed* b) {
  *b = lcg_jump(*b, step_a, step_b);
  *a = lcg_jump(*a, step_a, Seed(0));
}

}  // namespace detail

}  // namespace lcg
}  // namespace random
}  // namespace qelcuda
