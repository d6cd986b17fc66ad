// Known answers of the draw functions, on the host (with the global state where the draws
// are defined from a seed) and inside a kernel from explicit states.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device_apply.hpp"
#include <qelcuda/qelcurandom1.hpp>

namespace {

using qelcuda::random::xs64ss_state;
namespace qr = qelcuda::random;

std::uint32_t bits_of(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

std::uint64_t bits_of(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

// The multiplicative inverse of an odd word modulo 2^32 (Newton's iteration).
std::uint32_t inverse_odd(std::uint32_t a) {
  std::uint32_t x = a;
  for (int i = 0; i < 5; ++i) x *= 2u - a * x;
  return x;
}

// A state whose next generator output is OUT: the output rotl(s0 * 0x9E3779BB, 5) * 5
// depends on s[0] alone and can be inverted.
xs64ss_state state_with_output(std::uint32_t out, std::uint32_t s1 = 0x2545F491u) {
  const std::uint32_t y = out * inverse_odd(5u);
  const std::uint32_t z = (y >> 5) | (y << 27);
  return xs64ss_state(z * inverse_odd(0x9E3779BBu), s1);
}

std::string printed(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// ---- sequences from a seed, through the global state -------------------------------------

TEST(Draws, Randui32FromSeed1) {
  const std::uint32_t expected[10] = {3308818989u, 2919225448u, 1885241192u, 3139914966u,
                                      3594440599u, 2067271137u, 763742545u,  1994272829u,
                                      276568264u,  444967413u};
  qr::rand_seed(1);
  for (std::uint32_t e : expected) EXPECT_EQ(qr::randui32(nullptr), e);
}

TEST(Draws, RandfFromSeed1AndRandFromSeed0) {
  const char* randf_seed1[10] = {"0.770", "0.680", "0.439", "0.731", "0.837",
                                 "0.481", "0.178", "0.464", "0.064", "0.104"};
  const char* rand_seed0[10] = {"0.995", "0.218", "0.501", "0.495", "0.515",
                                "0.591", "0.373", "0.031", "0.031", "0.546"};
  qr::rand_seed(1);
  for (const char* e : randf_seed1) EXPECT_EQ(printed("%1.3f", qr::randf(nullptr)), e);
  qr::rand_seed(0);
  for (const char* e : rand_seed0) EXPECT_EQ(printed("%1.3f", qr::rand(nullptr)), e);
}

TEST(Draws, RandintFromSeed1) {
  const int expected[10] = {0, 8, 8, 3, 1, 6, 6, 4, 2, 2};
  qr::rand_seed(1);
  for (int e : expected) EXPECT_EQ(qr::randint(0, 10, nullptr), e);
}

TEST(Draws, RandnFromSeed2) {
  const char* expected[4] = {"0.178317", "-0.172676", "0.683015", "-1.28079"};
  qr::rand_seed(2);
  for (const char* e : expected) EXPECT_EQ(printed("%g", qr::randn(nullptr)), e);
}

TEST(Draws, SeedResetsTheGlobalState) {
  qr::rand_seed(7);
  EXPECT_EQ(qr::global_randstate, xs64ss_state(7u));
  qr::rand_seed(0);
  EXPECT_EQ(qr::global_randstate, xs64ss_state(0xD9C0799Cu, 0xAF362E10u));
}

// The same sequences inside a kernel, from explicit seeded states.
struct seeded_sequence {
  std::uint32_t ui[10];
  int ri[10];
  float f[10];
  double d[10];
};

struct seeded_sequence_apply {
  QELCU_HD seeded_sequence operator()(const std::uint32_t& seed) const {
    seeded_sequence o{};
    xs64ss_state a(seed), b(seed), c(seed), d(seed);
    for (int j = 0; j < 10; ++j) {
      o.ui[j] = qr::randui32(&a);
      o.ri[j] = qr::randint(0, 10, &b);
      o.f[j] = qr::randf(&c);
      o.d[j] = qr::rand(&d);
    }
    return o;
  }
};

TEST(Draws, SeededSequencesInsideAKernel) {
  const std::vector<std::uint32_t> seeds{1u, 0u};
  const auto dev = qelcuda_test::apply_on_device<seeded_sequence>(seeds, seeded_sequence_apply{});
  ASSERT_EQ(dev.size(), 2u);
  const std::uint32_t ui[10] = {3308818989u, 2919225448u, 1885241192u, 3139914966u, 3594440599u,
                                2067271137u, 763742545u,  1994272829u, 276568264u,  444967413u};
  const int ri[10] = {0, 8, 8, 3, 1, 6, 6, 4, 2, 2};
  const char* f1[10] = {"0.770", "0.680", "0.439", "0.731", "0.837",
                        "0.481", "0.178", "0.464", "0.064", "0.104"};
  const char* d0[10] = {"0.995", "0.218", "0.501", "0.495", "0.515",
                        "0.591", "0.373", "0.031", "0.031", "0.546"};
  for (int j = 0; j < 10; ++j) {
    EXPECT_EQ(dev[0].ui[j], ui[j]) << j;
    EXPECT_EQ(dev[0].ri[j], ri[j]) << j;
    EXPECT_EQ(printed("%1.3f", dev[0].f[j]), f1[j]) << j;
    EXPECT_EQ(printed("%1.3f", dev[1].d[j]), d0[j]) << j;
  }
}

// ---- state derivation -------------------------------------------------------------------

struct increment_row {
  int k;
  xs64ss_state from;
  xs64ss_state expected;
};

struct increment_apply {
  QELCU_HD xs64ss_state operator()(const increment_row& r) const {
    xs64ss_state st = r.from;
    qr::rand_state_increment(r.k, &st);
    return st;
  }
};

TEST(StateIncrement, KnownStatesOnHostAndDevice) {
  xs64ss_state one_step(0u);
  qr::rand_next(&one_step);
  xs64ss_state minus_one(0u);
  minus_one.s[0] += 0xFFFFFFFFu;  // k = -1 adds its two's-complement pattern
  qr::rand_next(&minus_one);
  const std::vector<increment_row> rows{
      {1, xs64ss_state(0u), xs64ss_state(0xED3E4C6Bu, 0xCAF1AEDEu)},
      {0, xs64ss_state(0u), xs64ss_state(0xE93E4E6Au, 0xCAF18EDEu)},
      {0, xs64ss_state(0u), one_step},
      {-1, xs64ss_state(0u), minus_one},
  };
  for (const auto& got : {qelcuda_test::apply_on_host<xs64ss_state>(rows, increment_apply{}),
                          qelcuda_test::apply_on_device<xs64ss_state>(rows, increment_apply{})}) {
    ASSERT_EQ(got.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(got[r], rows[r].expected) << "row " << r;
  }
}

// ---- edge outputs -----------------------------------------------------------------------

struct uniform_out {
  std::uint32_t raw;
  float f;
  double d;
};

struct uniform_apply {
  QELCU_HD uniform_out operator()(const xs64ss_state& st) const {
    uniform_out o{};
    xs64ss_state a = st, b = st, c = st;
    o.raw = qr::randui32(&a);
    o.f = qr::randf(&b);
    o.d = qr::rand(&c);
    return o;
  }
};

struct uniform_row {
  std::uint32_t output;
  float f;
  double d;
};

TEST(Uniforms, EdgeOutputsOnHostAndDevice) {
  const std::vector<uniform_row> rows{
      {0u, 0.0f, 0.0},
      {1u, 0x1p-32f, 0x1p-32},
      {0xFFFFFF7Fu, 0x1.fffffep-1f, 4294967167.0 * 0x1p-32},  // the largest float below 1
      {0xFFFFFF80u, 1.0f, 4294967168.0 * 0x1p-32},            // rounds up to 1.0
      {0xFFFFFFFFu, 1.0f, 4294967295.0 * 0x1p-32},            // rand stays below 1
  };
  std::vector<xs64ss_state> in;
  for (const auto& r : rows) in.push_back(state_with_output(r.output));
  for (const auto& got : {qelcuda_test::apply_on_host<uniform_out>(in, uniform_apply{}),
                          qelcuda_test::apply_on_device<uniform_out>(in, uniform_apply{})}) {
    ASSERT_EQ(got.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      EXPECT_EQ(got[r].raw, rows[r].output) << "row " << r;
      EXPECT_EQ(bits_of(got[r].f), bits_of(rows[r].f)) << "row " << r;
      EXPECT_EQ(bits_of(got[r].d), bits_of(rows[r].d)) << "row " << r;
      EXPECT_LT(got[r].d, 1.0);
    }
  }
}

struct randint_row {
  std::uint32_t output;  // the generator output the draw sees
  int low;
  int high;
  int expected;
};

struct randint_case {
  xs64ss_state state;
  int low;
  int high;
};

struct randint_apply {
  QELCU_HD int operator()(const randint_case& c) const {
    xs64ss_state st = c.state;
    return qr::randint(c.low, c.high, &st);
  }
};

TEST(Randint, KnownValuesOnHostAndDevice) {
  const std::uint32_t v_max = 0x1FFFEu;   // v = (output >> 1) & 0xFFFF = 65535
  const std::uint32_t v_zero = 1u;        // v = 0
  const std::uint32_t v_mid = 0x000ABCDEu;  // v = 24175
  const std::vector<randint_row> rows{
      {v_max, 0, 10, 5},         {v_max, 0, 100000, 65535},  // never above low + 65535
      {v_max, 0, 65536, 65535},  {v_max, 7, 7, 7},           // high == low gives low
      {v_max, 10, 0, 15},        {v_max, -3, -1, -2},        // high < low: low + v rem |d|
      {v_zero, 0, 10, 0},        {v_zero, 10, 0, 10},       {v_zero, -50, 50, -50},
      {v_mid, 0, 10, 5},         {v_mid, -1000, 1000, -825}, {v_mid, 100, -100, 275},
      {v_mid, 0, 1, 0},
  };
  std::vector<randint_case> in;
  for (const auto& r : rows) in.push_back(randint_case{state_with_output(r.output), r.low, r.high});
  for (const auto& got : {qelcuda_test::apply_on_host<int>(in, randint_apply{}),
                          qelcuda_test::apply_on_device<int>(in, randint_apply{})}) {
    ASSERT_EQ(got.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      EXPECT_EQ(got[r], rows[r].expected)
          << "output " << rows[r].output << " range " << rows[r].low << ", " << rows[r].high;
    }
  }
}

TEST(Randint, HighEqualLowTakesOneStep) {
  xs64ss_state st(11u);
  xs64ss_state stepped = st;
  qr::rand_next(&stepped);
  EXPECT_EQ(qr::randint(-4, -4, &st), -4);
  EXPECT_EQ(st, stepped);
}

TEST(Randint, WideRangeNeverReachesPast65535) {
  xs64ss_state st(3u);
  int top = 0;
  for (int i = 0; i < 400000; ++i) {
    const int v = qr::randint(0, 100000, &st);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 65535);
    if (v > top) top = v;
  }
  EXPECT_GT(top, 65000);  // the top of the reachable range does occur
}

// ---- normals ----------------------------------------------------------------------------

struct normal_out {
  float nf;
  double n;
  xs64ss_state after_nf;
};

struct normal_apply {
  QELCU_HD normal_out operator()(const xs64ss_state& st) const {
    normal_out o{};
    xs64ss_state a = st, b = st;
    o.nf = qr::randnf(&a);
    o.n = qr::randn(&b);
    o.after_nf = a;
    return o;
  }
};

// The Box-Muller form with the library's own logarithm and cosine, bit for bit; and, as a
// check that those are the functions they stand for, within a few ulps of the same form
// built on the platform's (each side within 1 ulp per function).
TEST(Normals, TwoStepsBoxMullerCosineBranch) {
  for (std::uint32_t seed = 0; seed < 2000; ++seed) {
    xs64ss_state st(seed), a = st, b = st;
    const float u1 = qr::randf(&a);
    const float u2 = qr::randf(&a);
    const float expected =
        qelcuda::qelcu_cosf(u2 * 6.2831855f) * ::sqrtf(-2.0f * qelcuda::qelcu_logf(u1));
    const float got = qr::randnf(&b);
    EXPECT_EQ(bits_of(got), bits_of(expected));
    const float platform = ::cosf(u2 * 6.2831855f) * ::sqrtf(-2.0f * ::logf(u1));
    EXPECT_LE(std::fabs(got - platform), 4.0f * std::fabs(platform) * 0x1p-23f + 0x1p-30f) << seed;
    EXPECT_EQ(b, a);  // two steps
    xs64ss_state c = st, d = st;
    const double v1 = qr::rand(&c);
    const double v2 = qr::rand(&c);
    const double got_d = qr::randn(&d);
    EXPECT_EQ(bits_of(got_d), bits_of(qelcuda::qelcu_cos(v2 * 6.283185307179587) *
                                      ::sqrt(-2.0 * qelcuda::qelcu_log(v1))));
    const double platform_d = ::cos(v2 * 6.283185307179587) * ::sqrt(-2.0 * ::log(v1));
    EXPECT_LE(std::fabs(got_d - platform_d), 4.0 * std::fabs(platform_d) * 0x1p-52 + 0x1p-60) << seed;
    EXPECT_EQ(c, d);
  }
}

TEST(Normals, ZeroFirstUniformIsInfiniteAndOneIsZero) {
  xs64ss_state zero_first = state_with_output(0u);
  EXPECT_TRUE(std::isinf(qr::randnf(&zero_first)));
  zero_first = state_with_output(0u);
  EXPECT_TRUE(std::isinf(qr::randn(&zero_first)));
  xs64ss_state one_first = state_with_output(0xFFFFFFC0u);
  EXPECT_EQ(qr::randnf(&one_first), 0.0f);
}

TEST(Normals, DeviceAgreesWithHost) {
  std::vector<xs64ss_state> in;
  for (std::uint32_t seed = 0; seed < 256; ++seed) in.push_back(xs64ss_state(seed));
  const auto host = qelcuda_test::apply_on_host<normal_out>(in, normal_apply{});
  const auto dev = qelcuda_test::apply_on_device<normal_out>(in, normal_apply{});
  ASSERT_EQ(dev.size(), host.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Same steps and the same bits on both sides: the logarithm and cosine are the library's.
    EXPECT_EQ(dev[i].after_nf, host[i].after_nf);
    EXPECT_EQ(bits_of(dev[i].nf), bits_of(host[i].nf)) << i;
    EXPECT_EQ(bits_of(dev[i].n), bits_of(host[i].n)) << i;
  }
}

// ---- integer and uniform draws: host and device bit for bit over many states ---------------

struct mixed_out {
  std::uint32_t ui;
  int ri[4];
  float f;
  double d;
  xs64ss_state after;
};

struct mixed_apply {
  QELCU_HD mixed_out operator()(const xs64ss_state& st) const {
    mixed_out o{};
    xs64ss_state s = st;
    o.ui = qr::randui32(&s);
    o.ri[0] = qr::randint(0, 10, &s);
    o.ri[1] = qr::randint(-7, 1000000, &s);
    o.ri[2] = qr::randint(5, -5, &s);
    o.ri[3] = qr::randint(3, 3, &s);
    o.f = qr::randf(&s);
    o.d = qr::rand(&s);
    qr::rand_next(&s);
    qr::rand_state_increment(12345, &s);
    o.after = s;
    return o;
  }
};

TEST(Draws, HostAndDeviceBitIdentical) {
  std::vector<xs64ss_state> in;
  for (std::uint32_t seed = 0; seed < 512; ++seed) in.push_back(xs64ss_state(seed * 2654435761u));
  const auto host = qelcuda_test::apply_on_host<mixed_out>(in, mixed_apply{});
  const auto dev = qelcuda_test::apply_on_device<mixed_out>(in, mixed_apply{});
  ASSERT_EQ(dev.size(), host.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(std::memcmp(&dev[i], &host[i], sizeof(mixed_out)), 0) << "state " << i;
  }
}

// ---- the null state ---------------------------------------------------------------------

TEST(NullState, HostDrawsUseAndAdvanceOnlyTheGlobalState) {
  qr::rand_seed(5);
  xs64ss_state mirror(5u);
  xs64ss_state bystander(99u);
  const xs64ss_state bystander_before = bystander;

  EXPECT_EQ(qr::randui32(nullptr), qr::randui32(&mirror));
  EXPECT_EQ(qr::randint(0, 10, nullptr), qr::randint(0, 10, &mirror));
  EXPECT_EQ(bits_of(qr::randf(nullptr)), bits_of(qr::randf(&mirror)));
  EXPECT_EQ(bits_of(qr::rand(nullptr)), bits_of(qr::rand(&mirror)));
  EXPECT_EQ(bits_of(qr::randnf(nullptr)), bits_of(qr::randnf(&mirror)));
  EXPECT_EQ(bits_of(qr::randn(nullptr)), bits_of(qr::randn(&mirror)));
  qr::rand_next(nullptr);
  qr::rand_next(&mirror);
  qr::rand_state_increment(17, nullptr);
  qr::rand_state_increment(17, &mirror);

  EXPECT_EQ(qr::global_randstate, mirror);
  EXPECT_EQ(bystander, bystander_before);
}

}  // namespace
