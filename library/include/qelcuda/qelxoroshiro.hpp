/// @file
/// @brief The xoroshiro bit generators.
///
/// | names | generator |
/// |---|---|
/// | xs64ss_state, xs64ss_next | xoroshiro64** (parameters 26, 9, 13): two 32-bit words of state, 32-bit outputs; the library's default generator |
/// | xs128pp_state, xs128pp_next | xoroshiro128+ (parameters 24, 16, 37, output s0 + s1): two 64-bit words of state, 64-bit outputs, with xs128pp_jump, a jump by 2^64 steps |
///
/// A state is a plain value (s[0] then s[1], no padding) copied freely between host and
/// device; one state is used by one thread at a time, there is no locking. A seeded state
/// holds the second and third splitmix outputs from the seed (qelcusplitmix.hpp), so it is
/// never the all-zero state, which is the fixed point of both generators (every output 0);
/// the default and two-word constructors can make it.
///
/// **Determinism.** Every function here is integer arithmetic and gives bit-identical results
/// on the host and on the device. None of them accepts a null state pointer.
///
/// xs64ss_globalstate and xs128pp_globalstate are host-only globals, all zero at start and
/// written only by xs64ss_seed and xs128pp_seed; nothing in the library reads them.
#pragma once

#include <cstdint>

#include "qelcu_backend.hpp"
#include "qelcusplitmix.hpp"

namespace qelcuda::random::xoroshiro {

/// The state of xoroshiro64**: two 32-bit words, a plain value.
struct xs64ss_state {
  std::uint32_t s[2];  ///< the two words of state, s[0] then s[1]

  /// The all-zero state (the generator's fixed point).
  QELCU_HD constexpr xs64ss_state() : s{0u, 0u} {}
  /// s = the second and third splitmix32 outputs from the counter seed.
  QELCU_HD constexpr explicit xs64ss_state(std::uint32_t seed) : s{0u, 0u} {
    std::uint32_t t = seed;
    splitmix32_next(&t);
    s[0] = splitmix32_next(&t);
    s[1] = splitmix32_next(&t);
  }
  /// s = {a, b}.
  QELCU_HD constexpr xs64ss_state(std::uint32_t a, std::uint32_t b) : s{a, b} {}
};

static_assert(sizeof(xs64ss_state) == 8, "xs64ss_state crosses to the device as 8 bytes");

/// @name Comparison of xs64ss_state
///@{

/// Equal when both words are equal.
QELCU_HD constexpr inline bool operator==(const xs64ss_state& a, const xs64ss_state& b) {
  return a.s[0] == b.s[0] && a.s[1] == b.s[1];
}
QELCU_HD constexpr inline bool operator!=(const xs64ss_state& a, const xs64ss_state& b) {
  return !(a == b);
}
///@}

/// One xoroshiro64** step: returns rotl(s0 * 0x9E3779BB, 5) * 5 of the current state.
QELCU_HD constexpr inline std::uint32_t xs64ss_next(xs64ss_state* st) {
  const std::uint32_t s0 = st->s[0];
  const std::uint32_t s1 = st->s[1];
  const std::uint32_t m = s0 * 0x9E3779BBu;
  const std::uint32_t result = ((m << 5) | (m >> 27)) * 5u;
  const std::uint32_t t = s0 ^ s1;
  st->s[0] = ((s0 << 26) | (s0 >> 6)) ^ t ^ (t << 9);
  st->s[1] = (t << 13) | (t >> 19);
  return result;
}

/// Host only: xs64ss_globalstate = xs64ss_state(seed).
void xs64ss_seed(std::uint32_t seed);
/// Host-only global, all zero at start, written only by xs64ss_seed; nothing in the library
/// reads it.
extern xs64ss_state xs64ss_globalstate;

/// The state of xoroshiro128+: two 64-bit words, a plain value.
struct xs128pp_state {
  std::uint64_t s[2];  ///< the two words of state, s[0] then s[1]

  /// The all-zero state (the generator's fixed point).
  QELCU_HD constexpr xs128pp_state() : s{0u, 0u} {}
  /// s = the second and third splitmix64 outputs from the counter seed.
  QELCU_HD constexpr explicit xs128pp_state(std::uint64_t seed) : s{0u, 0u} {
    std::uint64_t t = seed;
    splitmix64_next(&t);
    s[0] = splitmix64_nextint(&t);
    s[1] = splitmix64_nextint(&t);
  }
  /// s = {a, b}.
  QELCU_HD constexpr xs128pp_state(std::uint64_t a, std::uint64_t b) : s{a, b} {}
};

static_assert(sizeof(xs128pp_state) == 16, "xs128pp_state crosses to the device as 16 bytes");

/// @name Comparison of xs128pp_state
///@{

/// Equal when both words are equal.
QELCU_HD constexpr inline bool operator==(const xs128pp_state& a, const xs128pp_state& b) {
  return a.s[0] == b.s[0] && a.s[1] == b.s[1];
}
QELCU_HD constexpr inline bool operator!=(const xs128pp_state& a, const xs128pp_state& b) {
  return !(a == b);
}
///@}

/// Left rotation of x by k bits, k in 0 .. 63 (k = 0 returns x).
QELCU_HD constexpr inline std::uint64_t xs128pp_rotl(std::uint64_t x, int k) {
  return (x << k) | (x >> ((64 - k) & 63));
}

/// One xoroshiro128+ step: returns s0 + s1 of the current state.
QELCU_HD constexpr inline std::uint64_t xs128pp_next(xs128pp_state* st) {
  const std::uint64_t s0 = st->s[0];
  const std::uint64_t s1 = st->s[1];
  const std::uint64_t result = s0 + s1;
  const std::uint64_t t = s0 ^ s1;
  st->s[0] = xs128pp_rotl(s0, 24) ^ t ^ (t << 16);
  st->s[1] = xs128pp_rotl(t, 37);
  return result;
}

/// Advances the state as far as 2^64 calls of xs128pp_next would.
QELCU_HD constexpr inline void xs128pp_jump(xs128pp_state* st) {
  constexpr std::uint64_t jump[2] = {0xDF900294D8F554A5ull, 0x170865DF4B3201FCull};
  std::uint64_t a0 = 0;
  std::uint64_t a1 = 0;
  for (int w = 0; w < 2; ++w) {
    for (int b = 0; b < 64; ++b) {
      if ((jump[w] >> b) & 1u) {
        a0 ^= st->s[0];
        a1 ^= st->s[1];
      }
      xs128pp_next(st);
    }
  }
  st->s[0] = a0;
  st->s[1] = a1;
}

/// Host only: xs128pp_globalstate = xs128pp_state(seed).
void xs128pp_seed(std::uint64_t seed);
/// Host-only global, all zero at start, written only by xs128pp_seed; nothing in the library
/// reads it.
extern xs128pp_state xs128pp_globalstate;

}  // namespace qelcuda::random::xoroshiro
