// A correctly rounded reference sum for the exact-sum tests, computed from the elements' bit
// patterns with long arithmetic of its own (independent of the library's accumulator), and
// the random test data.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace exact_test {

template <typename T>
struct layout;
template <>
struct layout<float> {
  using bits = std::uint32_t;
  static constexpr int fraction = 23, exponent = 8, lowest = -149;
};
template <>
struct layout<double> {
  using bits = std::uint64_t;
  static constexpr int fraction = 52, exponent = 11, lowest = -1074;
};

template <typename T>
typename layout<T>::bits bits(T x) {
  typename layout<T>::bits u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// A non-negative integer in base 2^32, least significant digit first.
using big = std::vector<std::uint32_t>;

void add_shifted(big* a, std::uint64_t m, int shift) {
  const std::size_t need = static_cast<std::size_t>(shift / 32 + 4);
  if (a->size() < need) a->resize(need, 0);
  // m << (shift % 32) as three digits, then carried in.
  const int s = shift % 32;
  const unsigned __int128 v = static_cast<unsigned __int128>(m) << s;
  std::uint64_t carry = 0;
  for (std::size_t k = static_cast<std::size_t>(shift / 32); k < a->size(); ++k) {
    const std::size_t j = k - static_cast<std::size_t>(shift / 32);
    const std::uint64_t piece = j < 3 ? static_cast<std::uint64_t>(v >> (32 * j)) & 0xFFFFFFFFu : 0;
    const std::uint64_t t = static_cast<std::uint64_t>((*a)[k]) + piece + carry;
    (*a)[k] = static_cast<std::uint32_t>(t);
    carry = t >> 32;
    if (j >= 3 && carry == 0) break;
  }
  if (carry != 0) a->push_back(static_cast<std::uint32_t>(carry));
}

int compare(const big& a, const big& b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  for (std::size_t k = n; k-- > 0;) {
    const std::uint32_t x = k < a.size() ? a[k] : 0;
    const std::uint32_t y = k < b.size() ? b[k] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

big subtract(const big& a, const big& b) {  // a >= b
  big r(a.size(), 0);
  std::int64_t borrow = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    std::int64_t t = static_cast<std::int64_t>(a[k]) - (k < b.size() ? b[k] : 0) - borrow;
    borrow = t < 0 ? 1 : 0;
    if (t < 0) t += std::int64_t{1} << 32;
    r[k] = static_cast<std::uint32_t>(t);
  }
  return r;
}

bool bit_at(const big& a, long long i) {
  if (i < 0) return false;
  const std::size_t k = static_cast<std::size_t>(i / 32);
  return k < a.size() && ((a[k] >> (i % 32)) & 1u) != 0;
}

// The exact sum of V rounded to nearest, ties to even; IEEE's rules for NaN and infinities.
template <typename T>
T reference_sum(const std::vector<T>& v) {
  using L = layout<T>;
  big pos, neg;
  bool nan = false, pinf = false, ninf = false;
  for (T x : v) {
    const auto u = bits(x);
    const int e = static_cast<int>((u >> L::fraction) & ((1u << L::exponent) - 1));
    std::uint64_t m = static_cast<std::uint64_t>(u) & ((std::uint64_t{1} << L::fraction) - 1);
    const bool negative = std::signbit(x);
    if (e == (1 << L::exponent) - 1) {
      if (m != 0) nan = true;
      else if (negative) ninf = true;
      else pinf = true;
      continue;
    }
    if (e != 0) m |= std::uint64_t{1} << L::fraction;
    add_shifted(negative ? &neg : &pos, m, e != 0 ? e - 1 : 0);
  }
  if (nan || (pinf && ninf)) return std::numeric_limits<T>::quiet_NaN();
  if (pinf) return std::numeric_limits<T>::infinity();
  if (ninf) return -std::numeric_limits<T>::infinity();
  const int c = compare(pos, neg);
  if (c == 0) return T(0);
  const big mag = c > 0 ? subtract(pos, neg) : subtract(neg, pos);
  long long top = static_cast<long long>(mag.size()) * 32 - 1;
  while (!bit_at(mag, top)) --top;
  // Keep fraction + 1 bits from the top, then round with the next bit and everything below;
  // a magnitude with fewer bits (a subnormal) is kept whole.
  const long long low = top - L::fraction > 0 ? top - L::fraction : 0;
  std::uint64_t q = 0;
  for (long long i = top; i >= low; --i) q = (q << 1) | (bit_at(mag, i) ? 1u : 0u);
  const bool round = bit_at(mag, low - 1);
  bool sticky = false;
  for (long long i = low - 2; i >= 0 && !sticky; --i) sticky = bit_at(mag, i);
  if (round && (sticky || (q & 1u) != 0)) ++q;
  const long long scale = low;
  const T magnitude = std::ldexp(static_cast<T>(q), static_cast<int>(scale) + L::lowest);
  return c > 0 ? magnitude : -magnitude;
}

template <typename T>
std::vector<T> random_values(int n, std::uint64_t seed, int exponent_spread) {
  std::vector<T> v(static_cast<std::size_t>(n));
  std::uint64_t s = seed;
  for (int i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    const double m = static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5;
    const int e = static_cast<int>((s >> 3) % static_cast<unsigned>(exponent_spread)) - exponent_spread / 2;
    v[static_cast<std::size_t>(i)] = static_cast<T>(std::ldexp(m, e));
  }
  return v;
}

}  // namespace exact_test
