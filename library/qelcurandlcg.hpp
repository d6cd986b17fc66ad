// qelcurandlcg: two small linear congruential generators, dpr32 and dpr64, in
// qelcuda::random::lcg. Host-and-device functions.
//
//   dpr32: seed' = (25137 * seed + 1) mod 2^29, computed in wrapping 32-bit arithmetic, so it
//          is the low 29 bits of the product for every 32-bit seed; full period 2^29.
//          dpr32_randf = seed' * 2^-29 (in [0, 1]), dpr32_randnf = one Box-Muller draw (cosine
//          branch) from two consecutive dpr32_randf draws.
//   dpr64: seed' = (1201633 * seed + 1) mod (2^32 - 1), computed in wrapping 64-bit
//          arithmetic with a remainder that is made non-negative.
//          dpr64_randd = seed' / 4294967294.0, dpr64_randf = seed' * 2^-32 (both in [0, 1]).
//
// The whole state is the caller's seed, advanced in place through the pointer. A null pointer
// is accepted: the next-seed functions then do nothing and the draws use a private seed that
// starts at 1 (dpr32) or 0 (dpr64), returning the same value on every such call.
//
// Determinism: the seeds and the uniform draws are exact integer/rounding operations and
// agree bit for bit between host and device. dpr32_randnf uses each side's own logf, cosf and
// sqrtf, so host and device may differ in the last bits.
//
// No locking: a seed must not be advanced by two threads at once.
#pragma once

#include <cmath>
#include <cstdint>

#include "qelcu_backend.hpp"

namespace qelcuda {
namespace random {
namespace lcg {

QELCU_DEVCONST constexpr std::int32_t dpr32_mod = 536870912;      // 2^29
QELCU_DEVCONST constexpr std::int32_t dpr32_mult = 25137;
QELCU_DEVCONST constexpr std::int64_t random_dpr64_mod = 4294967295LL;  // 2^32 - 1
QELCU_DEVCONST constexpr std::int64_t random_dpr64_mult = 1201633LL;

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

QELCU_HD inline float dpr32_randf(std::int32_t* seed) {
  std::int32_t s = seed != nullptr ? *seed : 1;
  dpr32_nextseed(&s);
  if (seed != nullptr) *seed = s;
  return static_cast<float>(s) * 1.86264514923095703125e-09f;  // 2^-29, 0x31000000
}

QELCU_HD inline float dpr32_randnf(std::int32_t* seed) {
  std::int32_t s = seed != nullptr ? *seed : 1;
  const float u1 = dpr32_randf(&s);
  const float u2 = dpr32_randf(&s);
  const float r = ::sqrtf(::logf(u1) * -2.0f);
  const float result = ::cosf(u2 * 6.28318548202514648438f) * r;  // 0x40C90FDB
  if (seed != nullptr) *seed = s;
  return result;
}

QELCU_HD inline void dpr64_nextseed(std::int64_t* seed) {
  if (seed == nullptr) return;
  const std::uint64_t wrapped =
      static_cast<std::uint64_t>(*seed) * static_cast<std::uint64_t>(random_dpr64_mult) + 1u;
  const std::int64_t t = static_cast<std::int64_t>(wrapped);
  std::int64_t r = t % random_dpr64_mod;
  if (r < 0) r += random_dpr64_mod;
  *seed = r;
}

QELCU_HD inline double dpr64_randd(std::int64_t* seed) {
  std::int64_t s = seed != nullptr ? *seed : 0;
  dpr64_nextseed(&s);
  if (seed != nullptr) *seed = s;
  return static_cast<double>(s) / 4294967294.0;
}

QELCU_HD inline float dpr64_randf(std::int64_t* seed) {
  std::int64_t s = seed != nullptr ? *seed : 0;
  dpr64_nextseed(&s);
  if (seed != nullptr) *seed = s;
  return static_cast<float>(s) * 2.3283064365386962890625e-10f;  // 2^-32, 0x2F800000
}

}  // namespace lcg
}  // namespace random
}  // namespace qelcuda
