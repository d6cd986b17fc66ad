// Accuracy of the library's own logarithm and cosine, measured in units in the last place
// (ulp) of the exact result.
//
// Float functions: every input in their sweep, against log / cos computed in double. The
// double reference is within 2^-52 of the exact value relative to it, so an error measured
// against it is the true error to within 2^-28 ulp; no claim of correct rounding of the
// reference is needed. Double functions: large samples against long double (64-bit
// significand, 2^-11 ulp of a double).
//
// The float sweeps are exhaustive:
//  * qelcu_logf on every positive finite float, which holds every u1 the float draws can
//    produce: randf's float(x) 2^-32 for all 2^32 outputs x is a multiple of 2^-32 in [0, 1],
//    randf_pos_from_u64's a multiple of 2^-24 in [2^-24, 1]; the largest error over those
//    u1 is reported on its own;
//  * qelcu_cosf on every float in [0, 65536] (its polynomial domain), and on every angle
//    u2 * 2pi of the float draws (u2 every multiple of 2^-32 in [0, 1]).
// The work is split over the hardware threads; the test fails above 1 ulp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include <qelcuda/qelcu_normalmath.hpp>
#include <qelcuda/qelcusplitmix.hpp>

namespace {

using qelcuda::qelcu_cos;
using qelcuda::qelcu_cosf;
using qelcuda::qelcu_log;
using qelcuda::qelcu_logf;

float float_of(std::uint32_t u) {
  float x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

double double_of(std::uint64_t u) {
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// |got - ref| in ulps of a float at ref's magnitude (subnormal spacing below 2^-126).
double ulps_f(float got, double ref) {
  if (static_cast<double>(got) == ref) return 0.0;
  if (!std::isfinite(got) || !std::isfinite(ref)) return std::numeric_limits<double>::infinity();
  int e = 0;
  std::frexp(ref, &e);
  const double ulp = std::ldexp(1.0, std::max(e - 24, -149));
  return std::fabs(static_cast<double>(got) - ref) / ulp;
}

double ulps_d(double got, long double ref) {
  if (static_cast<long double>(got) == ref) return 0.0;
  if (!std::isfinite(got) || !std::isfinite(ref)) return std::numeric_limits<double>::infinity();
  int e = 0;
  std::frexp(ref, &e);
  const long double ulp = std::ldexp(1.0L, std::max(e - 53, -1074));
  return static_cast<double>(std::fabs(static_cast<long double>(got) - ref) / ulp);
}

struct worst {
  double ulps = 0.0;
  double at = 0.0;
  void take(double u, double x) {
    if (u > ulps || (std::isnan(u) && !std::isnan(ulps))) {
      ulps = u;
      at = x;
    }
  }
  void take(const worst& o) { take(o.ulps, o.at); }
};

// Runs body(begin, end, out) over [0, count) in one slice per hardware thread and combines
// the slices' results.
template <typename Result>
Result sweep(std::uint64_t count, const std::function<void(std::uint64_t, std::uint64_t, Result&)>& body) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Result> parts(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    const std::uint64_t b = count * t / threads;
    const std::uint64_t e = count * (t + 1) / threads;
    pool.emplace_back([&body, &parts, b, e, t] { body(b, e, parts[t]); });
  }
  for (std::thread& th : pool) th.join();
  Result all = parts[0];
  for (unsigned t = 1; t < threads; ++t) all.take(parts[t]);
  return all;
}

struct log_result {
  worst all;
  worst draws;  // the u1 of the float draws
  void take(const log_result& o) {
    all.take(o.all);
    draws.take(o.draws);
  }
};

TEST(NormalMathAccuracy, LogfEveryPositiveFloat) {
  // Bit patterns 1 (the smallest subnormal) ... 0x7f7fffff (the largest finite float).
  const log_result r = sweep<log_result>(0x7f7fffffu, [](std::uint64_t b, std::uint64_t e, log_result& out) {
    for (std::uint64_t i = b; i < e; ++i) {
      const float x = float_of(static_cast<std::uint32_t>(i + 1));
      const double u = ulps_f(qelcu_logf(x), std::log(static_cast<double>(x)));
      out.all.take(u, x);
      const double scaled = static_cast<double>(x) * 0x1p32;
      if (x <= 1.0f && scaled == std::floor(scaled)) out.draws.take(u, x);
    }
  });
  std::printf("qelcu_logf: largest error %.4f ulp (at %a) over every positive float; %.4f ulp "
              "(at %a) over the draws' u1\n",
              r.all.ulps, r.all.at, r.draws.ulps, r.draws.at);
  EXPECT_LE(r.all.ulps, 1.0) << "at " << r.all.at;
  EXPECT_LE(r.draws.ulps, 1.0) << "at " << r.draws.at;
}

TEST(NormalMathAccuracy, CosfEveryFloatOfTheDomain) {
  // 0 ... 65536 (bit pattern 0x47800000), every float; -x must give the bits of x.
  struct result {
    worst err;
    std::uint64_t odd = 0;  // inputs whose negative gives other bits
    void take(const result& o) {
      err.take(o.err);
      odd += o.odd;
    }
  };
  const result r = sweep<result>(0x47800001u, [](std::uint64_t b, std::uint64_t e, result& out) {
    for (std::uint64_t i = b; i < e; ++i) {
      const float x = float_of(static_cast<std::uint32_t>(i));
      const float c = qelcu_cosf(x);
      out.err.take(ulps_f(c, std::cos(static_cast<double>(x))), x);
      const float m = qelcu_cosf(-x);
      if (std::memcmp(&c, &m, sizeof c) != 0) ++out.odd;
    }
  });
  std::printf("qelcu_cosf: largest error %.4f ulp (at %a) over every float in [-65536, 65536]\n",
              r.err.ulps, r.err.at);
  EXPECT_LE(r.err.ulps, 1.0) << "at " << r.err.at;
  EXPECT_EQ(r.odd, 0u);
}

TEST(NormalMathAccuracy, CosfEveryAngleOfTheDraws) {
  // u2 = k 2^-32 for k in [0, 2^32] takes every value of randf (the conversion rounds x to a
  // float that is such a multiple) and of randf_from_u64 (multiples of 2^-24); every distinct
  // u2 is visited once by stepping through the floats of [0, 1] that are multiples of 2^-32.
  const std::uint32_t one = 0x3f800000u;
  const worst r = sweep<worst>(one + 1u, [](std::uint64_t b, std::uint64_t e, worst& out) {
    for (std::uint64_t i = b; i < e; ++i) {
      const float u2 = float_of(static_cast<std::uint32_t>(i));
      const double scaled = static_cast<double>(u2) * 0x1p32;
      if (scaled != std::floor(scaled)) continue;
      const float angle = u2 * 6.28318548f;
      out.take(ulps_f(qelcu_cosf(angle), std::cos(static_cast<double>(angle))), angle);
    }
  });
  std::printf("qelcu_cosf: largest error %.4f ulp (at %a) over every angle of the draws\n", r.ulps,
              r.at);
  EXPECT_LE(r.ulps, 1.0) << "at " << r.at;
}

// A sample of 2^26 u1 of each double draw, and of doubles over every binade.
TEST(NormalMathAccuracy, LogSampleOfTheDrawsAndEveryBinade) {
  constexpr std::uint64_t kCount = std::uint64_t{1} << 26;
  struct three {
    worst rand;
    worst pos;
    worst wide;
    void take(const three& o) {
      rand.take(o.rand);
      pos.take(o.pos);
      wide.take(o.wide);
    }
  };
  const three r = sweep<three>(kCount, [](std::uint64_t b, std::uint64_t e, three& out) {
    std::uint64_t t = 0x5eed0000u + b;
    for (std::uint64_t i = b; i < e; ++i) {
      const std::uint64_t x = qelcuda::random::xoroshiro::splitmix64_nextint(&t);
      const double u_rand = static_cast<double>(x >> 32) * 0x1p-32;  // rand
      if (u_rand > 0.0) out.rand.take(ulps_d(qelcu_log(u_rand), std::log(static_cast<long double>(u_rand))), u_rand);
      const double u_pos = static_cast<double>((x >> 11) + 1u) * 0x1p-53;  // rand_pos_from_u64
      out.pos.take(ulps_d(qelcu_log(u_pos), std::log(static_cast<long double>(u_pos))), u_pos);
      if ((i & 3u) == 0) {
        // Any positive finite double (subnormals included).
        const double w = double_of((x >> 1) % 0x7ff0000000000000ULL + 1u);
        out.wide.take(ulps_d(qelcu_log(w), std::log(static_cast<long double>(w))), w);
      }
    }
  });
  std::printf("qelcu_log: largest error %.4f ulp (at %a) for the u1 of randn, %.4f (at %a) for "
              "randn_from_u64, %.4f (at %a) over every binade\n",
              r.rand.ulps, r.rand.at, r.pos.ulps, r.pos.at, r.wide.ulps, r.wide.at);
  EXPECT_LE(r.rand.ulps, 1.0) << "at " << r.rand.at;
  EXPECT_LE(r.pos.ulps, 1.0) << "at " << r.pos.at;
  EXPECT_LE(r.wide.ulps, 1.0) << "at " << r.wide.at;
}

TEST(NormalMathAccuracy, CosSampleOfTheDrawsAndTheDomain) {
  constexpr std::uint64_t kCount = std::uint64_t{1} << 26;
  struct three {
    worst rand;
    worst u64;
    worst wide;
    void take(const three& o) {
      rand.take(o.rand);
      u64.take(o.u64);
      wide.take(o.wide);
    }
  };
  const three r = sweep<three>(kCount, [](std::uint64_t b, std::uint64_t e, three& out) {
    std::uint64_t t = 0xc05c0000u + b;
    for (std::uint64_t i = b; i < e; ++i) {
      const std::uint64_t x = qelcuda::random::xoroshiro::splitmix64_nextint(&t);
      const double a_rand = static_cast<double>(x >> 32) * 0x1p-32 * 6.283185307179586;
      out.rand.take(ulps_d(qelcu_cos(a_rand), std::cos(static_cast<long double>(a_rand))), a_rand);
      const double a_u64 = static_cast<double>(x >> 11) * 0x1p-53 * 6.283185307179586;
      out.u64.take(ulps_d(qelcu_cos(a_u64), std::cos(static_cast<long double>(a_u64))), a_u64);
      if ((i & 3u) == 0) {
        const double w = static_cast<double>(x >> 11) * 0x1p-53 * 1048576.0;
        out.wide.take(ulps_d(qelcu_cos(w), std::cos(static_cast<long double>(w))), w);
      }
    }
  });
  std::printf("qelcu_cos: largest error %.4f ulp (at %a) for the angles of randn, %.4f (at %a) for "
              "randn_from_u64, %.4f (at %a) over [0, 2^20]\n",
              r.rand.ulps, r.rand.at, r.u64.ulps, r.u64.at, r.wide.ulps, r.wide.at);
  EXPECT_LE(r.rand.ulps, 1.0) << "at " << r.rand.at;
  EXPECT_LE(r.u64.ulps, 1.0) << "at " << r.u64.at;
  EXPECT_LE(r.wide.ulps, 1.0) << "at " << r.wide.at;
}

}  // namespace
