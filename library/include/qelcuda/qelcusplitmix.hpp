/// @file
/// @brief The splitmix mixers that seed the xoroshiro generators.
///
/// | function | what it does |
/// |---|---|
/// | splitmix32_next(&t) | advances the 32-bit counter t by 0x9E3779B9 and returns the mixed counter (seeds xs64ss_state) |
/// | splitmix64_next(&t) | advances the 64-bit counter t by 0x9E3779B97F4A7C15, no output |
/// | splitmix64_nextint(&t) | advances t the same way and returns the mixed counter (seeds xs128pp_state) |
///
/// Pure integer arithmetic, wrapping; host-and-device functions that give bit-identical
/// results on both sides. None of them accepts a null pointer.
#pragma once

#include <cstdint>

#include "qelcu_backend.hpp"

/// @brief The bit generators: xoroshiro64**, xoroshiro128+ and the splitmix mixers that seed
/// them.
namespace qelcuda::random::xoroshiro {

/// Advances the 32-bit counter t by 0x9E3779B9 and returns the mixed counter.
QELCU_HD constexpr inline std::uint32_t splitmix32_next(std::uint32_t* t) {
  *t = *t + 0x9E3779B9u;
  std::uint32_t z = *t;
  z = z ^ (z >> 16);
  z = z * 0x21F0AAADu;
  z = z ^ (z >> 15);
  z = z * 0x735A2D97u;
  z = z ^ (z >> 15);
  return z;
}

/// Advances the 64-bit counter t by 0x9E3779B97F4A7C15; no output.
QELCU_HD constexpr inline void splitmix64_next(std::uint64_t* t) { *t = *t + 0x9E3779B97F4A7C15ull; }

/// Advances the 64-bit counter t by 0x9E3779B97F4A7C15 and returns the mixed counter.
QELCU_HD constexpr inline std::uint64_t splitmix64_nextint(std::uint64_t* t) {
  *t = *t + 0x9E3779B97F4A7C15ull;
  std::uint64_t z = *t;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace qelcuda::random::xoroshiro
