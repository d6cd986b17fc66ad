// dbuff_sum_exact and hbuff_sum_exact against a correctly rounded reference computed here
// from the elements' bit patterns with long arithmetic of its own (not the library's
// accumulator): hard cases, random data, and the same bits at every emulated
// multiprocessor count; the accumulator's NaN, infinity and overflow rules; the failures.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "device_test_util.hpp"
#include "qelcu_common.hpp"
#include "qelcu_exactsum.hpp"
#include "qelcuarray_dops.hpp"
#include "test_support.hpp"

namespace {

using device_test::buffer;
using device_test::for_each_sm_count;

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

template <typename T>
struct exact_case {
  std::string name;
  std::vector<T> values;
};

template <typename T>
std::vector<exact_case<T>> hard_cases() {
  const T big_v = std::numeric_limits<T>::max() / 2;
  const T tiny = std::numeric_limits<T>::denorm_min();
  std::vector<exact_case<T>> rows;
  rows.push_back({"cancellation huge, 1, -huge", {big_v, T(1), -big_v}});
  rows.push_back({"1e308-like cancellation at the ends", {big_v, T(0.25), T(1), -big_v, T(-0.25)}});
  {
    std::vector<T> v(100000, T(1e-3));
    v[0] = T(1e6);
    v[50000] = T(-1e6);
    rows.push_back({"many tiny terms under one huge one", v});
  }
  {
    std::vector<T> v(20000, tiny);
    v[7] = std::numeric_limits<T>::max() / 4;
    rows.push_back({"denormals under the largest", v});
  }
  {
    std::vector<T> v(30001);
    for (std::size_t i = 0; i < v.size(); ++i) {
      v[i] = std::ldexp(T(1) + T(i % 7), -static_cast<int>(i % 130)) * (i % 2 ? T(-1) : T(1));
    }
    rows.push_back({"alternating signs, spread exponents", v});
  }
  {
    std::vector<T> v(40000);
    for (std::size_t i = 0; i < v.size(); ++i) {
      v[i] = tiny * static_cast<T>(static_cast<int>(i % 1000) - 499);
    }
    rows.push_back({"all denormals", v});
  }
  rows.push_back({"one element", {T(-2.5)}});
  rows.push_back({"zeros of both signs", {T(-0.0), T(0.0), T(-0.0)}});
  rows.push_back({"only negative zeros give +0", {T(-0.0), T(-0.0)}});
  rows.push_back({"exact cancellation to zero", {T(3), T(-1), T(-2)}});
  rows.push_back({"tie to even", {T(1), std::ldexp(T(1), -std::numeric_limits<T>::digits)}});
  rows.push_back({"above the tie", {T(1), std::ldexp(T(1), -std::numeric_limits<T>::digits),
                                    std::ldexp(T(1), -std::numeric_limits<T>::digits - 30)}});
  rows.push_back({"overflow rounds to inf", {std::numeric_limits<T>::max(), std::numeric_limits<T>::max()}});
  rows.push_back({"largest plus less than half an ulp",
                  {std::numeric_limits<T>::max(),
                   std::ldexp(T(1), std::numeric_limits<T>::max_exponent - std::numeric_limits<T>::digits - 2)}});
  rows.push_back({"largest plus half an ulp overflows",
                  {std::numeric_limits<T>::max(),
                   std::ldexp(T(1), std::numeric_limits<T>::max_exponent - std::numeric_limits<T>::digits - 1)}});
  rows.push_back({"overflow undone by cancellation",
                  {std::numeric_limits<T>::max(), std::numeric_limits<T>::max(),
                   -std::numeric_limits<T>::max()}});
  rows.push_back({"NaN", {T(1), std::numeric_limits<T>::quiet_NaN(), T(2)}});
  rows.push_back({"+inf", {T(1), std::numeric_limits<T>::infinity(), T(-5)}});
  rows.push_back({"-inf", {-std::numeric_limits<T>::infinity(), T(7)}});
  rows.push_back({"inf - inf", {std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity()}});
  for (int n : {1000, 4097, 100003, 1000000}) {
    rows.push_back({"random narrow " + std::to_string(n), random_values<T>(n, 88172645463325252ull + n, 20)});
    rows.push_back({"random wide " + std::to_string(n), random_values<T>(n, 2463534242ull + n, 200)});
  }
  return rows;
}

template <typename T>
void expect_same(T got, T want) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_EQ(bits(got), bits(want)) << got << " vs " << want;
  }
}

template <typename T>
class ExactSum : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ExactSum, ElementTypes);

TYPED_TEST(ExactSum, ReferenceOnTheDeviceAtEveryMultiprocessorCount) {
  using T = TypeParam;
  for (const exact_case<T>& c : hard_cases<T>()) {
    SCOPED_TRACE(c.name);
    const T want = reference_sum(c.values);
    buffer<T> d(c.values);
    const std::int64_t n = static_cast<std::int64_t>(c.values.size());
    for_each_sm_count([&](int) {
      T got = T(-99);
      ASSERT_EQ(qelcuda::dbuff_sum_exact(static_cast<const T*>(d.get()), n, &got), qelcuda::qelcu_success);
      expect_same(got, want);
    });
  }
}

TYPED_TEST(ExactSum, ReferenceOnTheHost) {
  using T = TypeParam;
  for (const exact_case<T>& c : hard_cases<T>()) {
    SCOPED_TRACE(c.name);
    const T want = reference_sum(c.values);
    const std::int64_t n = static_cast<std::int64_t>(c.values.size());
    T got = T(-99);
    ASSERT_EQ(qelcuda::hbuff_sum_exact(c.values.data(), n, &got), qelcuda::qelcu_success);
    expect_same(got, want);
    // The same through a single accumulator, element by element.
    qelcuda::exact_accumulator<T> acc;
    for (T x : c.values) acc.add(x);
    expect_same(acc.rounded(), want);
  }
}

// The order does not matter: a shuffled copy gives the same bits on both sides.
TYPED_TEST(ExactSum, OrderDoesNotMatter) {
  using T = TypeParam;
  std::vector<T> v = random_values<T>(300007, 99, 120);
  T first = T(0);
  ASSERT_EQ(qelcuda::hbuff_sum_exact(v.data(), static_cast<std::int64_t>(v.size()), &first),
            qelcuda::qelcu_success);
  std::uint64_t s = 7;
  for (std::size_t i = v.size() - 1; i > 0; --i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(v[i], v[static_cast<std::size_t>((s >> 33) % (i + 1))]);
  }
  T host = T(0), device = T(0);
  ASSERT_EQ(qelcuda::hbuff_sum_exact(v.data(), static_cast<std::int64_t>(v.size()), &host),
            qelcuda::qelcu_success);
  buffer<T> d(v);
  ASSERT_EQ(qelcuda::dbuff_sum_exact(static_cast<const T*>(d.get()),
                                     static_cast<std::int64_t>(v.size()), &device),
            qelcuda::qelcu_success);
  EXPECT_EQ(bits(host), bits(first));
  EXPECT_EQ(bits(device), bits(first));
}

TYPED_TEST(ExactSum, EmptyAndNullArguments) {
  using T = TypeParam;
  buffer<T> d(std::vector<T>{T(1), T(2)});
  T r = T(5);
  EXPECT_EQ(qelcuda::dbuff_sum_exact(static_cast<const T*>(d.get()), 0, &r), qelcuda::qelcu_success);
  EXPECT_EQ(bits(r), bits(T(0)));
  r = T(5);
  EXPECT_EQ(qelcuda::dbuff_sum_exact(static_cast<const T*>(nullptr), -3, &r), qelcuda::qelcu_success);
  EXPECT_EQ(bits(r), bits(T(0)));
  EXPECT_EQ(qelcuda::dbuff_sum_exact(static_cast<const T*>(d.get()), 0, static_cast<T*>(nullptr)),
            qelcuda::qelcu_success);
  r = T(5);
  EXPECT_EQ(qelcuda::dbuff_sum_exact(static_cast<const T*>(nullptr), 2, &r), qelcuda::qelcu_failure);
  EXPECT_EQ(r, T(5));
  EXPECT_EQ(qelcuda::dbuff_sum_exact(static_cast<const T*>(d.get()), 2, static_cast<T*>(nullptr)),
            qelcuda::qelcu_failure);
  const std::vector<T> h = {T(1), T(2)};
  EXPECT_EQ(qelcuda::hbuff_sum_exact(h.data(), 0, &r), qelcuda::qelcu_success);
  EXPECT_EQ(bits(r), bits(T(0)));
  r = T(5);
  EXPECT_EQ(qelcuda::hbuff_sum_exact(static_cast<const T*>(nullptr), 2, &r), qelcuda::qelcu_failure);
  EXPECT_EQ(qelcuda::hbuff_sum_exact(h.data(), 2, static_cast<T*>(nullptr)), qelcuda::qelcu_failure);
  EXPECT_EQ(r, T(5));
  EXPECT_EQ(qelcuda::hbuff_sum_exact(h.data(), 2, &r), qelcuda::qelcu_success);
  EXPECT_EQ(r, T(3));
}

// Sums that overflow an accumulator's window of one thread: many elements of the largest
// magnitude, far more than the rounding can show, cancelled at the end.
TYPED_TEST(ExactSum, LargeMagnitudesCancelExactly) {
  using T = TypeParam;
  std::vector<T> v(200000, std::numeric_limits<T>::max());
  for (std::size_t i = 100000; i < v.size(); ++i) v[i] = -std::numeric_limits<T>::max();
  v.push_back(T(0.5));
  T host = T(0), device = T(0);
  ASSERT_EQ(qelcuda::hbuff_sum_exact(v.data(), static_cast<std::int64_t>(v.size()), &host),
            qelcuda::qelcu_success);
  buffer<T> d(v);
  ASSERT_EQ(qelcuda::dbuff_sum_exact(static_cast<const T*>(d.get()),
                                     static_cast<std::int64_t>(v.size()), &device),
            qelcuda::qelcu_success);
  EXPECT_EQ(host, T(0.5));
  EXPECT_EQ(device, T(0.5));
}

#if !defined(QELCUDA_BACKEND_CUDA)
using cpurt::test::inject_failure;
using cpurt::test::op;

TEST(ExactSumFailures, DeviceErrorsAreReportedAndNothingIsStored) {
  struct row {
    const char* name;
    op kind;
    cudaError_t error;
  };
  const row rows[] = {
      {"scratch allocation", op::alloc, cudaErrorMemoryAllocation},
      {"first launch", op::launch, cudaErrorLaunchFailure},
      {"copy of the total", op::copy, cudaErrorLaunchFailure},
  };
  buffer<float> d(std::vector<float>(5000, 1.0f));
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::size_t live = cpurt::test::live_blocks();
    inject_failure(r.kind, 1, r.error);
    float sum = -1.0f;
    int status = 0;
    const std::string printed = qelcuda_test::capture_stdout(
        [&] { status = qelcuda::dbuff_sum_exact(static_cast<const float*>(d.get()), 5000, &sum); });
    EXPECT_EQ(status, qelcuda::qelcu_failure);
    EXPECT_EQ(printed, std::string("qelcu::dbuff_sum_exact error: ") + cudaGetErrorString(r.error) + "\n");
    EXPECT_EQ(sum, -1.0f);
    EXPECT_EQ(cpurt::test::live_blocks(), live);
    cpurt::test::clear_failures();
    EXPECT_EQ(qelcuda::dbuff_sum_exact(static_cast<const float*>(d.get()), 5000, &sum),
              qelcuda::qelcu_success);
    EXPECT_EQ(sum, 5000.0f);
  }
}
#endif

}  // namespace
