/// @file
/// @brief The library's default random numbers, drawn from xoroshiro64** states
/// (qelxoroshiro.hpp).
///
/// | function | draw |
/// |---|---|
/// | randui32(st) | the generator output, 32-bit unsigned |
/// | randint(low, high, st) | low + (((x >> 1) & 0xFFFF) rem (high - low)), truncated rem with no bias correction: in [low, high) for high > low, but never beyond low + 65535; high == low gives low (after its step) |
/// | randf(st) | float(x) * 2^-32 in [0, 1], both ends reachable (x >= 0xFFFFFF80 rounds to 1.0) |
/// | rand(st) | double(x) * 2^-32 in [0, 1 - 2^-32] |
/// | randnf(st), randn(st) | standard normal by Box-Muller (cosine branch), two steps each: cos(u2 * 2pi) * sqrt(-2 ln u1), u1 drawn first; ln and cos are the library's own (qelcu_normalmath.hpp) |
/// | rand_next(st) | one step, output discarded |
/// | rand_state_increment(k, st) | s[0] += k (wrapping), then one step: the one way worker states are derived from a caller's state (worker j: increment by j) |
///
/// Every draw takes one generator step, except the normals (two). Every function here is a
/// host-and-device function. On the host a null state pointer means global_randstate, the
/// host-only library-wide state, seeded with 0 before main ({0xD9C0799C, 0xAF362E10}) and
/// reseeded by rand_seed. Device code has no such substitution: device callers pass a state
/// of their own. A state is used by one thread at a time; host threads drawing from
/// global_randstate at once race on it.
///
/// **Determinism.** Every draw here is bit-identical on host and device, the normals
/// included: randnf and randn take their logarithm and cosine from the library itself
/// (qelcu_logf / qelcu_cosf and qelcu_log / qelcu_cos of qelcu_normalmath.hpp, every
/// operation spelled out) and the correctly rounded square root, so host and GPU normals
/// from equal states are bit-identical, and the host fills' vector paths give the same bits
/// again. Since version 1.1.0: before, each side used its own math library, and the
/// normals' last bits differed between host and GPU (and from one platform to another).
#pragma once

#include <cmath>
#include <cstdint>

#include "qelcu_backend.hpp"
#include "qelcu_normalmath.hpp"
#include "qelxoroshiro.hpp"

/// @brief Random numbers: draws and fills from the default generator, the counter-based draws
/// and fills, the linear congruential generators and the float hashes in nested namespaces.
namespace qelcuda::random {

using xoroshiro::xs64ss_state;

/// The host-only library-wide state that a null state pointer means on the host; seeded with
/// 0 during static (constant) initialisation ({0xD9C0799C, 0xAF362E10}).
extern xs64ss_state global_randstate;

/// Host only: global_randstate = xs64ss_state(seed).
void rand_seed(std::uint32_t seed);

namespace detail {

// On the host a null state is the global state; device code uses the pointer it is given.
QELCU_HD inline xs64ss_state* state_or_global(xs64ss_state* st) {
#if !defined(__CUDA_ARCH__)
  if (st == nullptr) st = &global_randstate;
#endif
  return st;
}

}  // namespace detail

/// s[0] += k (wrapping), then one step: the one way worker states are derived from a caller's
/// state (worker j: increment by j).
QELCU_HD inline void rand_state_increment(int k, xs64ss_state* st) {
  st = detail::state_or_global(st);
  st->s[0] = st->s[0] + static_cast<std::uint32_t>(k);
  xoroshiro::xs64ss_next(st);
}

/// One step, output discarded.
QELCU_HD inline void rand_next(xs64ss_state* st) {
  st = detail::state_or_global(st);
  xoroshiro::xs64ss_next(st);
}

/// The generator output, 32-bit unsigned.
QELCU_HD inline std::uint32_t randui32(xs64ss_state* st) {
  st = detail::state_or_global(st);
  return xoroshiro::xs64ss_next(st);
}

/// low + (((x >> 1) & 0xFFFF) rem (high - low)) with x the generator output.
///
/// A truncated remainder with no bias correction: in [low, high) for high > low, but never
/// beyond low + 65535; high == low gives low (after its step).
QELCU_HD inline int randint(int low, int high, xs64ss_state* st) {
  const std::uint32_t x = randui32(st);
  const int v = static_cast<int>((x >> 1) & 0xFFFFu);
  // high - low and low + r wrap instead of overflowing; within the documented range
  // (high - low representable) they are the plain int operations.
  const int d = static_cast<int>(static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low));
  if (d == 0) return low;
  const int r = v % d;  // truncated: never negative, |r| < |d|
  return static_cast<int>(static_cast<std::uint32_t>(low) + static_cast<std::uint32_t>(r));
}

/// float(x) * 2^-32 in [0, 1], both ends reachable (x >= 0xFFFFFF80 rounds to 1.0).
QELCU_HD inline float randf(xs64ss_state* st) {
  const std::uint32_t x = randui32(st);
  return static_cast<float>(x) * 0x1p-32f;  // 0x2F800000
}

/// double(x) * 2^-32 in [0, 1 - 2^-32].
QELCU_HD inline double rand(xs64ss_state* st) {
  const std::uint32_t x = randui32(st);
  return static_cast<double>(x) * 0x1p-32;
}

/// @name Normal draws
///@{

/// A standard normal value by Box-Muller (cosine branch), two steps:
/// cos(u2 * 2pi) * sqrt(-2 ln u1), u1 drawn first; randnf in float, randn in double, with
/// qelcu_logf / qelcu_cosf (qelcu_log / qelcu_cos): the same bits on host and device.
QELCU_HD inline float randnf(xs64ss_state* st) {
  const float u1 = randf(st);
  const float u2 = randf(st);
  const float r = ::sqrtf(-2.0f * qelcu_logf(u1));
  return qelcu_cosf(u2 * 0x1.921FB6p+2f) * r;  // 2 * pif, 0x40C90FDB
}

QELCU_HD inline double randn(xs64ss_state* st) {
  const double u1 = rand(st);
  const double u2 = rand(st);
  const double r = ::sqrt(-2.0 * qelcu_log(u1));
  return qelcu_cos(u2 * 0x1.921FB54442D19p+2) * r;  // 2 * pi, 0x401921FB54442D19
}
///@}

}  // namespace qelcuda::random
