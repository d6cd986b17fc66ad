// Known answers of the float hashes. The host rounds every operation on its own; GPU code
// fuses the multiply-adds, so inside a kernel on a real GPU the listed GPU values hold, and
// on the CPU runtime (kernels run as host code) the host values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "device_apply.hpp"
#include <qelcuda/qelcufhash.hpp>

namespace {

namespace fh = qelcuda::random::fhash;

std::uint32_t bits_of(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

struct hash_case {
  int arity;  // 1, 3 or 4
  float x[4];
};

struct hash_result {
  float value;
  int on_gpu;  // 1 when the value was computed by GPU code
};

struct hash_apply {
  QELCU_HD hash_result operator()(const hash_case& c) const {
    hash_result r{};
    if (c.arity == 1) r.value = fh::fhash1d_su(c.x[0]);
    if (c.arity == 3) r.value = fh::fhash3d_su(c.x[0], c.x[1], c.x[2]);
    if (c.arity == 4) r.value = fh::fhash4d_su(c.x[0], c.x[1], c.x[2], c.x[3]);
#if defined(__CUDA_ARCH__)
    r.on_gpu = 1;
#endif
    return r;
  }
};

struct hash_row {
  hash_case in;
  double host;  // exact value of the float result on the host
  double gpu;   // on a real GPU; NaN where no value is known
};

const double unknown = std::numeric_limits<double>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

const hash_row kRows[] = {
    {{1, {0.0f}}, 0.6431999802589417, unknown},
    {{1, {1.0f}}, 0.8327999711036682, unknown},
    {{1, {-1.0f}}, 0.8327999711036682, unknown},
    {{1, {0.5f}}, 0.807200014591217, unknown},
    {{1, {2.0f}}, 0.6552000045776367, unknown},
    {{1, {1.5f}}, 0.5339999794960022, unknown},
    {{1, {10001.5f}}, 0.5339999794960022, unknown},  // a multiple of 10000 apart
    {{1, {1e10f}}, 0.6431999802589417, unknown},     // hashes as 0
    {{1, {-0.0f}}, 0.6431999802589417, unknown},
    {{3, {1.0f, 2.0f, 3.0f}}, 0.5533999800682068, 0.5533999800682068},
    {{3, {0.0f, 0.0f, 0.0f}}, 0.06560000032186508, 0.9527999758720398},
    {{4, {1.0f, 2.0f, 3.0f, 4.0f}}, 0.8212000131607056, 0.6380000114440918},
};

std::vector<hash_case> inputs() {
  std::vector<hash_case> in;
  for (const auto& r : kRows) in.push_back(r.in);
  return in;
}

TEST(Fhash, KnownValuesOnHost) {
  const auto got = qelcuda_test::apply_on_host<hash_result>(inputs(), hash_apply{});
  ASSERT_EQ(got.size(), std::size(kRows));
  for (std::size_t r = 0; r < got.size(); ++r) {
    EXPECT_EQ(bits_of(got[r].value), bits_of(static_cast<float>(kRows[r].host))) << "row " << r;
  }
}

TEST(Fhash, KnownValuesInsideAKernel) {
  const auto got = qelcuda_test::apply_on_device<hash_result>(inputs(), hash_apply{});
  ASSERT_EQ(got.size(), std::size(kRows));
  for (std::size_t r = 0; r < got.size(); ++r) {
    if (got[r].on_gpu) {
      if (!std::isnan(kRows[r].gpu)) {
        EXPECT_EQ(bits_of(got[r].value), bits_of(static_cast<float>(kRows[r].gpu))) << "row " << r;
      }
      EXPECT_GE(got[r].value, 0.0f);
      EXPECT_LT(got[r].value, 1.0f);
    } else {
      EXPECT_EQ(bits_of(got[r].value), bits_of(static_cast<float>(kRows[r].host))) << "row " << r;
    }
  }
}

TEST(Fhash, NonFiniteInputsGiveNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float x : {inf, -inf, nan}) EXPECT_TRUE(std::isnan(fh::fhash1d_su(x))) << x;
  EXPECT_TRUE(std::isnan(fh::fhash3d_su(1.0f, 2.0f, inf)));
  EXPECT_TRUE(std::isnan(fh::fhash4d_su(nan, 2.0f, 3.0f, 4.0f)));
}

TEST(Fhash, SignIgnoredAndRangeHalfOpenForFiniteInputs) {
  std::uint32_t seed = 12345u;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    std::uint32_t bits = seed & 0x7FFFFFFFu;
    if ((bits & 0x7F800000u) == 0x7F800000u) bits &= 0xBFFFFFFFu;  // keep it finite
    float x;
    std::memcpy(&x, &bits, sizeof x);
    const float h = fh::fhash1d_su(x);
    ASSERT_EQ(bits_of(h), bits_of(fh::fhash1d_su(-x))) << x;
    ASSERT_GE(h, 0.0f) << x;
    ASSERT_LT(h, 1.0f) << x;
    const float h3 = fh::fhash3d_su(x, -x, 0.25f * x);
    ASSERT_GE(h3, 0.0f);
    ASSERT_LT(h3, 1.0f);
  }
  // The largest float below 10000 stays below 1 after the division.
  EXPECT_LT(std::nextafter(10000.0f, 0.0f) / 10000.0f, 1.0f);
}

TEST(Fhash, ChainsFromTheLastInput) {
  const float h3 = fh::fhash1d_su(3.0f);
  const float h2 = fh::fhash1d_su((1000.0f * h3) * h3 + 2.0f);
  EXPECT_EQ(bits_of(fh::fhash3d_su(1.0f, 2.0f, 3.0f)),
            bits_of(fh::fhash1d_su((1000.0f * h2) * h2 + 1.0f)));
  const float g4 = fh::fhash1d_su(4.0f);
  const float g3 = fh::fhash1d_su((1000.0f * g4) * g4 + 3.0f);
  const float g2 = fh::fhash1d_su((1000.0f * g3) * g3 + 2.0f);
  EXPECT_EQ(bits_of(fh::fhash4d_su(1.0f, 2.0f, 3.0f, 4.0f)),
            bits_of(fh::fhash1d_su((1000.0f * g2) * g2 + 1.0f)));
}

}  // namespace
