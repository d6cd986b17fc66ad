// Test data for the reductions: floats whose sum depends on the order of the additions.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qelcuda_test {

// n values of magnitudes 2^-20 to 2^39 with seven significant digits, from a fixed
// xorshift32 sequence: a sum in another order or grouping rounds differently.
inline std::vector<float> rounding_sensitive(int n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  std::uint32_t h = 2463534242u;
  for (int i = 0; i < n; ++i) {
    h ^= h << 13;
    h ^= h >> 17;
    h ^= h << 5;
    const float mantissa = static_cast<float>(static_cast<int>(h % 2000001u) - 1000000);
    v[static_cast<std::size_t>(i)] = std::ldexp(mantissa, static_cast<int>((h >> 21) % 40u) - 20);
  }
  return v;
}

}  // namespace qelcuda_test
