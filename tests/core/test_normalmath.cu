// The library's own logarithm and cosine: special values, a table of known answers on the
// host and inside a kernel (bit for bit: the functions promise the same bits on both
// sides), the host's fma, and the host entry points against the inline definitions.
// Their accuracy over every float is measured by tests/quality/test_normalmath_accuracy.cu.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "device_apply.hpp"
#include <qelcuda/qelcu_normalmath.hpp>
#include <qelcuda/qelcusplitmix.hpp>

namespace {

namespace nm = qelcuda::normalmath_detail;
using qelcuda::qelcu_cos;
using qelcuda::qelcu_cosf;
using qelcuda::qelcu_log;
using qelcuda::qelcu_logf;

std::uint32_t bits_of(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}
std::uint64_t bits_of(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// The host's fma rounds once: with a product rounded first, each of these would give 0.
TEST(NormalMath, HostFmaIsCorrectlyRounded) {
  volatile float a = 1.0f + 0x1p-23f;
  volatile float b = 1.0f - 0x1p-23f;
  EXPECT_EQ(::fmaf(a, b, -1.0f), -0x1p-46f);
  volatile double c = 1.0 + 0x1p-52;
  volatile double d = 1.0 - 0x1p-52;
  EXPECT_EQ(::fma(c, d, -1.0), -0x1p-104);
  // A sum that needs the exact product: 2^-24 decides the rounding of the result.
  volatile float e = 1.0f + 0x1p-12f;
  EXPECT_EQ(::fmaf(e, e, -1.0f), 0x1p-11f + 0x1p-24f);
}

TEST(NormalMath, SpecialValues) {
  const float finf = std::numeric_limits<float>::infinity();
  const double dinf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(qelcu_logf(0.0f), -finf);
  EXPECT_EQ(qelcu_logf(-0.0f), -finf);
  EXPECT_EQ(qelcu_logf(finf), finf);
  EXPECT_TRUE(std::isnan(qelcu_logf(-1.0f)));
  EXPECT_TRUE(std::isnan(qelcu_logf(-finf)));
  EXPECT_TRUE(std::isnan(qelcu_logf(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(bits_of(qelcu_logf(1.0f)), 0u);  // +0
  EXPECT_EQ(qelcu_log(0.0), -dinf);
  EXPECT_EQ(qelcu_log(-0.0), -dinf);
  EXPECT_EQ(qelcu_log(dinf), dinf);
  EXPECT_TRUE(std::isnan(qelcu_log(-1.0)));
  EXPECT_TRUE(std::isnan(qelcu_log(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(bits_of(qelcu_log(1.0)), 0u);
  // Subnormals: within an ulp of the exact value (the scaling is exact).
  EXPECT_NEAR(qelcu_logf(0x1p-149f), -149.0 * std::log(2.0), 2e-5);
  EXPECT_NEAR(qelcu_logf(0x1.8p-140f), std::log(0x1.8p-140), 2e-5);
  EXPECT_NEAR(qelcu_log(0x1p-1074), -1074.0 * std::log(2.0), 1e-12);
  EXPECT_EQ(qelcu_cosf(0.0f), 1.0f);
  EXPECT_EQ(qelcu_cos(0.0), 1.0);
  EXPECT_TRUE(std::isnan(qelcu_cosf(finf)));
  EXPECT_TRUE(std::isnan(qelcu_cos(-dinf)));
  EXPECT_TRUE(std::isnan(qelcu_cosf(std::numeric_limits<float>::quiet_NaN())));
  // Beyond the polynomial domain: the platform's cosine.
  EXPECT_EQ(bits_of(qelcu_cosf(1.0e6f)), bits_of(::cosf(1.0e6f)));
  EXPECT_EQ(bits_of(qelcu_cos(1.0e7)), bits_of(::cos(1.0e7)));
  // Even.
  EXPECT_EQ(bits_of(qelcu_cosf(-2.5f)), bits_of(qelcu_cosf(2.5f)));
  EXPECT_EQ(bits_of(qelcu_cos(-2.5)), bits_of(qelcu_cos(2.5)));
}

// Known answers: the correctly rounded values (from a 50-digit computation) for inputs that
// take every branch: the draws' smallest u1, each side of sqrt(1/2) and sqrt(2) in the
// logarithm, the float and double nearest to pi/2, 3pi/4, 3pi/2 and 2pi (near the cosine's
// zeros and quadrant boundaries), the largest uniform below 1, and a larger argument. The
// functions are within 1 ulp, so each result is the rounded value or its neighbour.
struct row {
  float xf;
  float logf_;
  float cosf_;
  double xd;
  double log_;
  double cos_;
};

const row kRows[] = {
    {0x1.000000p-32f, -0x1.62e430p+4f, 0x1.000000p+0f, 0x1.0000000000000p-32, -0x1.62e42fefa39efp+4, 0x1.0000000000000p+0},
    {0x1.6a09e6p-1f, -0x1.62e432p-2f, 0x1.853ec8p-1f, 0x1.6a09e667f3bcdp-1, -0x1.62e42fefa39eep-2, 0x1.853ec7a2cd121p-1},
    {0x1.6a09e6p+0f, 0x1.62e42ep-2f, 0x1.3f5f6cp-3f, 0x1.6a09e667f3bcdp+0, 0x1.62e42fefa39f0p-2, 0x1.3f5f6868470b3p-3},
    {0x1.921fb6p+0f, 0x1.ce6bb4p-2f, -0x1.777a5cp-25f, 0x1.921fb54442d18p+0, 0x1.ce6bb25aa1315p-2, 0x1.1a62633145c07p-54},
    {0x1.2d97c8p+2f, 0x1.8cd994p+0f, 0x1.99bc5cp-27f, 0x1.2d97c7f3321d2p+2, 0x1.8cd99441787d0p+0, -0x1.a79394c9e8a0ap-53},
    {0x1.921fb6p+2f, 0x1.d67f1cp+0f, 0x1.000000p+0f, 0x1.921fb54442d18p+2, 0x1.d67f1c864beb4p+0, 0x1.0000000000000p+0},
    {0x1.fffffep-1f, -0x1.000000p-24f, 0x1.14a282p-1f, 0x1.fffffffffffffp-1, -0x1.0000000000000p-53, 0x1.14a280fb5068cp-1},
    {0x1.800000p+1f, 0x1.193ea8p+0f, -0x1.fae04cp-1f, 0x1.8000000000000p+1, 0x1.193ea7aad030bp+0, -0x1.fae04be85e5d2p-1},
    {0x1.666666p-1f, -0x1.6d3c34p-2f, 0x1.879966p-1f, 0x1.6666666666666p-1, -0x1.6d3c324e13f50p-2, 0x1.87996529f9d93p-1},
    {0x1.2d97c8p+1f, 0x1.b6cef8p-1f, -0x1.6a09e6p-1f, 0x1.2d97c7f3321d2p+1, 0x1.b6cef8934d5b1p-1, -0x1.6a09e667f3bccp-1},
    {0x1.388000p+13f, 0x1.26bb1cp+3f, -0x1.e780e8p-1f, 0x1.3880000000000p+13, 0x1.26bb1bbb55516p+3, -0x1.e780e88ec4409p-1},
};

struct apply_all {
  QELCU_HD row operator()(const row& in) const {
    row o = in;
    o.logf_ = qelcuda::qelcu_logf(in.xf);
    o.cosf_ = qelcuda::qelcu_cosf(in.xf);
    o.log_ = qelcuda::qelcu_log(in.xd);
    o.cos_ = qelcuda::qelcu_cos(in.xd);
    return o;
  }
};

TEST(NormalMath, KnownAnswersOnHostAndDevice) {
  const std::vector<row> in(std::begin(kRows), std::end(kRows));
  const std::vector<row> host = qelcuda_test::apply_on_host<row>(in, apply_all{});
  const std::vector<row> dev = qelcuda_test::apply_on_device<row>(in, apply_all{});
  ASSERT_EQ(dev.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    // Within 1 ulp of the rounded answer (neighbours in the bit patterns)...
    EXPECT_LE(std::llabs(static_cast<long long>(bits_of(host[i].logf_)) -
                         static_cast<long long>(bits_of(in[i].logf_))), 1);
    EXPECT_LE(std::llabs(static_cast<long long>(bits_of(host[i].cosf_)) -
                         static_cast<long long>(bits_of(in[i].cosf_))), 1);
    EXPECT_LE(std::llabs(static_cast<long long>(bits_of(host[i].log_) - bits_of(in[i].log_))), 1);
    EXPECT_LE(std::llabs(static_cast<long long>(bits_of(host[i].cos_) - bits_of(in[i].cos_))), 1);
    // ...and the device's bits are the host's.
    EXPECT_EQ(bits_of(dev[i].logf_), bits_of(host[i].logf_));
    EXPECT_EQ(bits_of(dev[i].cosf_), bits_of(host[i].cosf_));
    EXPECT_EQ(bits_of(dev[i].log_), bits_of(host[i].log_));
    EXPECT_EQ(bits_of(dev[i].cos_), bits_of(host[i].cos_));
  }
}

// The host entry points (on x86 a clone with the processor's fma instruction) give the bits
// of the inline definitions compiled here, which round their fma through the C library.
TEST(NormalMath, HostEntryPointsEqualTheInlineDefinitions) {
  std::uint64_t t = 99;
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t x = qelcuda::random::xoroshiro::splitmix64_nextint(&t);
    const float f = static_cast<float>(x >> 40) * 0x1p-24f;
    const float a = f * 6.28318548f;
    ASSERT_EQ(bits_of(qelcu_logf(f)), bits_of(nm::logf_any(f))) << f;
    ASSERT_EQ(bits_of(qelcu_cosf(a)), bits_of(nm::cosf_any(a))) << a;
    const double d = static_cast<double>(x >> 11) * 0x1p-53;
    const double b = d * 6.283185307179586;
    ASSERT_EQ(bits_of(qelcu_log(d)), bits_of(nm::log_any(d))) << d;
    ASSERT_EQ(bits_of(qelcu_cos(b)), bits_of(nm::cos_any(b))) << b;
  }
}

}  // namespace
