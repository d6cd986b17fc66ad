// Element-wise counter-based draws: known answers on the host and inside a kernel, the
// conversions at the extreme 64-bit outputs, the integer range, and the self-test's lines.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "device_apply.hpp"
#include <qelcuda/qelcurandom2.hpp>
#include "test_support.hpp"

namespace {

using namespace qelcuda::random;
using std::uint32_t;
using std::uint64_t;

// Runs F over IN on the host and inside a kernel and hands each side's results to CHECK.
template <typename Out, typename In, typename F, typename Check>
void on_both_sides(const std::vector<In>& in, F f, Check check) {
  const std::vector<Out> host = qelcuda_test::apply_on_host<Out>(in, f);
  const std::vector<Out> device = qelcuda_test::apply_on_device<Out>(in, f);
  ASSERT_EQ(host.size(), in.size());
  ASSERT_EQ(device.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    {
      SCOPED_TRACE("host");
      check(in[i], host[i]);
    }
    {
      SCOPED_TRACE("device");
      check(in[i], device[i]);
    }
  }
}

// ---- randui64_at / randui32_at --------------------------------------------------------

struct kat64_row {
  uint64_t key;
  uint64_t index;
  uint64_t expected;
};

// Computed with plain Python integers by randat_known_answers.py beside this file:
// mix(key + (index + 1) * 0x9E3779B97F4A7C15 mod 2^64) with the splitmix64 mixer.
// Key 0 at index 0, 1, 2 is the published splitmix64 stream from 0.
const std::vector<kat64_row> kat64 = {
    {0x0000000000000000ULL, 0x0000000000000000ULL, 0xE220A8397B1DCDAFULL},
    {0x0000000000000000ULL, 0x0000000000000001ULL, 0x6E789E6AA1B965F4ULL},
    {0x0000000000000000ULL, 0x0000000000000002ULL, 0x06C45D188009454FULL},
    {0x0000000000000001ULL, 0x0000000000000000ULL, 0x910A2DEC89025CC1ULL},
    {0x0000000000000001ULL, 0x0000000000000001ULL, 0xBEEB8DA1658EEC67ULL},
    {0x0000000000000001ULL, 0x0000000000000004ULL, 0x71BB54D8D101B5B9ULL},
    {0x0000000000000000ULL, 0x0000010000000000ULL, 0x1937167E168D9372ULL},
    {0x0000000000000001ULL, 0x0000010000000000ULL, 0x4B232129431B8899ULL},
    {0xDEADBEEFCAFEF00DULL, 0x0000000000003039ULL, 0x38AF324A7D2D3D7DULL},
    {0xFFFFFFFFFFFFFFFFULL, 0x0000000000000000ULL, 0xE4D971771B652C20ULL},
    {0x0000000000000000ULL, 0xFFFFFFFFFFFFFFFFULL, 0x0000000000000000ULL},
    {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL, 0xB4D055FCF2CBBD7BULL},
    {0x000000000000002AULL, 0x0000010000000007ULL, 0x315ABE1AF4F678C8ULL},
    {0x0123456789ABCDEFULL, 0x8000000000000000ULL, 0xBC37BB40FB7F4A51ULL},
};

struct words {
  uint64_t w64;
  uint32_t w32;
};

struct draw_words {
  QELCU_HD words operator()(const kat64_row& r) const {
    return {randui64_at(r.key, r.index), randui32_at(r.key, r.index)};
  }
};

TEST(Random2Draws, Randui64AtKnownAnswers) {
  on_both_sides<words>(kat64, draw_words{}, [](const kat64_row& r, const words& got) {
    EXPECT_EQ(got.w64, r.expected) << std::hex << "key 0x" << r.key << " index 0x" << r.index;
    EXPECT_EQ(got.w32, static_cast<uint32_t>(r.expected >> 32));
  });
}

// ---- derived draws ----------------------------------------------------------------------

struct derived_row {
  uint64_t key;
  uint64_t index;
  uint32_t f24;     // randf_at * 2^24
  uint64_t d53;     // rand_at * 2^53
  int small_range;  // randint_at(-7, 10)
  int mid_range;    // randint_at(0, 100000)
  int full_range;   // randint_at(INT_MIN, INT_MAX)
  double n;         // randn_at, within 1e-14
  double nf;        // randnf_at, within 1e-5
};

// From randat_known_answers.py: the uniforms are exact (top bits times a power of two), the
// integers floor(x * range / 2^64) + low, the normals Box-Muller in Python's double math.
const std::vector<derived_row> derived = {
    {0x0000000000000001ULL, 0x0ULL, 9505325u, 0x122145BD91204BULL, 2, 56656, 285879787,
     -0.028249746095854695, -0.0282499975},
    {0x0000000000000001ULL, 0x1ULL, 12512141u, 0x17DD71B42CB1DDULL, 5, 74578, 1055624608,
     -0.2279195228676347, -0.227919489},
    {0x0000000000000001ULL, 0x2ULL, 16290722u, 0x1F12745DDF664AULL, 9, 97100, 2022941422,
     0.10309095168573973, 0.103090476},
    {0x0000000000000001ULL, 0x3ULL, 7455110u, 0xE3830D21DC859ULL, 0, 44435, -238975344,
     -0.50620407451131844, -0.506204001},
    {0x0000000000000001ULL, 0x4ULL, 7453524u, 0xE376A9B1A2036ULL, 0, 44426, -239381288,
     0.43214324082000821, 0.432142919},
    {0x0000000000000000ULL, 0x10000000000ULL, 1652502u, 0x326E2CFC2D1B2ULL, -6, 9849,
     -1724443011, 1.5099835551475611, 1.50998335},
    {0xDEADBEEFCAFEF00DULL, 0x63ULL, 10519080u, 0x14104510D9F348ULL, 3, 62698, 545400966,
     -0.35443477805196477, -0.354435241},
};

struct derived_out {
  float f;
  double d;
  int small_range;
  int mid_range;
  int full_range;
  double n;
  float nf;
};

struct draw_derived {
  QELCU_HD derived_out operator()(const derived_row& r) const {
    return {randf_at(r.key, r.index),         rand_at(r.key, r.index),
            randint_at(-7, 10, r.key, r.index), randint_at(0, 100000, r.key, r.index),
            randint_at(INT_MIN, INT_MAX, r.key, r.index), randn_at(r.key, r.index),
            randnf_at(r.key, r.index)};
  }
};

TEST(Random2Draws, DerivedDrawsKnownAnswers) {
  on_both_sides<derived_out>(derived, draw_derived{}, [](const derived_row& r, const derived_out& got) {
    EXPECT_EQ(got.f, std::ldexp(static_cast<float>(r.f24), -24));
    EXPECT_EQ(got.d, std::ldexp(static_cast<double>(r.d53), -53));
    EXPECT_EQ(got.small_range, r.small_range);
    EXPECT_EQ(got.mid_range, r.mid_range);
    EXPECT_EQ(got.full_range, r.full_range);
    EXPECT_NEAR(got.n, r.n, 1e-14);
    EXPECT_NEAR(got.nf, r.nf, 1e-5);
  });
}

// ---- conversions at the extreme outputs -----------------------------------------------

struct word_pair {
  uint64_t x1;
  uint64_t x2;
};

struct converted {
  float f;
  float fpos;
  double d;
  double dpos;
  int mid_range;
  int full_range;
  float nf;
  double nd;
};

struct convert_words {
  QELCU_HD converted operator()(const word_pair& w) const {
    return {randf_from_u64(w.x1),         randf_pos_from_u64(w.x1),
            rand_from_u64(w.x1),          rand_pos_from_u64(w.x1),
            randint_from_u64(0, 100000, w.x1), randint_from_u64(INT_MIN, INT_MAX, w.x1),
            randnf_from_u64(w.x1, w.x2),  randn_from_u64(w.x1, w.x2)};
  }
};

TEST(Random2Draws, ConversionsAtExtremeWords) {
  const std::vector<word_pair> pairs = {{0, 0}, {0, ~0ULL}, {~0ULL, 0}, {~0ULL, ~0ULL}};
  on_both_sides<converted>(pairs, convert_words{}, [](const word_pair& w, const converted& c) {
    const bool top = w.x1 == ~0ULL;
    EXPECT_EQ(c.f, top ? 1.0f - 0x1p-24f : 0.0f);
    EXPECT_LT(c.f, 1.0f);
    EXPECT_EQ(c.fpos, top ? 1.0f : 0x1p-24f);
    EXPECT_EQ(c.d, top ? 1.0 - 0x1p-53 : 0.0);
    EXPECT_LT(c.d, 1.0);
    EXPECT_EQ(c.dpos, top ? 1.0 : 0x1p-53);
    EXPECT_EQ(c.mid_range, top ? 99999 : 0);
    EXPECT_EQ(c.full_range, top ? INT_MAX - 1 : INT_MIN);
    EXPECT_TRUE(std::isfinite(c.nf));
    EXPECT_TRUE(std::isfinite(c.nd));
    // The largest magnitudes: sqrt(-2 ln 2^-24) and sqrt(-2 ln 2^-53).
    EXPECT_LE(std::fabs(c.nf), 5.7682f);
    EXPECT_LE(std::fabs(c.nd), 8.5717);
    if (!top && w.x2 == 0) {
      EXPECT_NEAR(c.nf, 5.768108, 1e-5);
      EXPECT_NEAR(c.nd, 8.571674, 1e-6);
    }
    if (top) {  // u1 = 1: radius 0
      EXPECT_EQ(c.nf, 0.0f);
      EXPECT_EQ(c.nd, 0.0);
    }
  });
}

// The same extremes reached through the draws: keys whose output at index 0 is 0 or ~0
// (found by inverting the mixer in randat_known_answers.py). The normal draw at index 0
// takes its radius from that output.
const uint64_t key_output_zero = 0x61C8864680B583EBULL;
const uint64_t key_output_ones = 0x31628AF67B2131ABULL;

struct extreme_out {
  uint64_t x;
  float f;
  double d;
  int i;
  float nf;
  double nd;
};

struct draw_extremes {
  QELCU_HD extreme_out operator()(const uint64_t& key) const {
    return {randui64_at(key, 0), randf_at(key, 0),   rand_at(key, 0),
            randint_at(0, 100000, key, 0), randnf_at(key, 0), randn_at(key, 0)};
  }
};

TEST(Random2Draws, DrawsAtExtremeOutputs) {
  const std::vector<uint64_t> keys = {key_output_zero, key_output_ones};
  on_both_sides<extreme_out>(keys, draw_extremes{}, [](const uint64_t& key, const extreme_out& e) {
    const bool top = key == key_output_ones;
    EXPECT_EQ(e.x, top ? ~0ULL : 0ULL);
    EXPECT_EQ(e.f, top ? 1.0f - 0x1p-24f : 0.0f);
    EXPECT_NE(e.f, 1.0f);
    EXPECT_EQ(e.d, top ? 1.0 - 0x1p-53 : 0.0);
    EXPECT_EQ(e.i, top ? 99999 : 0);
    EXPECT_TRUE(std::isfinite(e.nf));
    EXPECT_TRUE(std::isfinite(e.nd));
  });
}

// ---- integer ranges ----------------------------------------------------------------------

TEST(Random2Draws, RandintAtCoversWideRanges) {
  int lo = INT_MAX, hi = INT_MIN, above16 = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const int v = randint_at(0, 100000, 5, static_cast<uint64_t>(i));
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
    above16 += v > 65535;
  }
  EXPECT_GE(lo, 0);
  EXPECT_LT(hi, 100000);
  EXPECT_GT(hi, 65535);
  // About 34% of the range lies above 65535.
  EXPECT_GT(above16, n / 4);
  EXPECT_LT(above16, n * 2 / 5);

  // Every value of a small range shows up.
  std::vector<int> seen(7, 0);
  for (int i = 0; i < 1000; ++i) {
    const int v = randint_at(-3, 4, 9, static_cast<uint64_t>(i));
    ASSERT_GE(v, -3);
    ASSERT_LT(v, 4);
    ++seen[v + 3];
  }
  for (int s : seen) EXPECT_GT(s, 0);
}

struct empty_range {
  int low;
  int high;
};

struct two_ints {
  int a;
  int b;
};

struct draw_empty_range {
  QELCU_HD two_ints operator()(const empty_range& r) const {
    return {randint_at(r.low, r.high, 3, 17), randint_at(r.low, r.high, 0, ~0ULL)};
  }
};

TEST(Random2Draws, RandintAtEmptyRangeGivesLow) {
  const std::vector<empty_range> ranges = {
      {5, 5}, {5, 3}, {-1, -1}, {INT_MAX, INT_MIN}, {0, -100000}, {INT_MIN, INT_MIN}};
  on_both_sides<two_ints>(ranges, draw_empty_range{}, [](const empty_range& r, const two_ints& got) {
    EXPECT_EQ(got.a, r.low) << r.low << ", " << r.high;
    EXPECT_EQ(got.b, r.low) << r.low << ", " << r.high;
  });
  for (const empty_range& r : ranges)
    for (uint64_t x : {0ULL, 1ULL, 0x8000000000000000ULL, ~0ULL})
      EXPECT_EQ(randint_from_u64(r.low, r.high, x), r.low);
}

// ---- streams -------------------------------------------------------------------------------

TEST(Random2Draws, NormalsUseTheUniformsAtTwiceTheIndex) {
  for (uint64_t i : {0ULL, 1ULL, 12345ULL, 1ULL << 40, (1ULL << 63) + 5}) {
    EXPECT_EQ(randn_at(77, i), randn_from_u64(randui64_at(77, 2 * i), randui64_at(77, 2 * i + 1)));
    EXPECT_EQ(randnf_at(77, i), randnf_from_u64(randui64_at(77, 2 * i), randui64_at(77, 2 * i + 1)));
  }
}

TEST(Random2Draws, KeysOneIncrementApartAreTheSameStreamShifted) {
  // The documented overlap of keys: key + gamma is key's stream one place further on.
  for (uint64_t i : {0ULL, 9ULL, 1ULL << 40})
    EXPECT_EQ(randui64_at(1 + randat_gamma, i), randui64_at(1, i + 1));
}

// ---- the self-test suite -------------------------------------------------------------------

TEST(Random2Draws, SelfTestPrintsFiveDrawsOfEveryFunction) {
  const std::string out = qelcuda_test::capture_stdout([] { qelcurand2_tests1(); });
  for (const char* fn : {"randui64_at(1, ", "randui32_at(1, ", "randf_at(1, ", "rand_at(1, ",
                         "randint_at(0, 100, 1, ", "randnf_at(1, ", "randn_at(1, "}) {
    for (int i = 0; i < 5; ++i) {
      const std::string head = "\n" + std::string(fn) + std::to_string(i) + ") = ";
      EXPECT_NE(out.find(head), std::string::npos) << head;
    }
    EXPECT_EQ(out.find("\n" + std::string(fn) + "5) = "), std::string::npos);
  }
  EXPECT_NE(out.find("\nrandui64_at(1, 0) = 0x910A2DEC89025CC1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nrandui64_at(1, 4) = 0x71BB54D8D101B5B9\n"), std::string::npos);
  EXPECT_NE(out.find("\nrandui32_at(1, 0) = 2433363436\n"), std::string::npos);
  EXPECT_NE(out.find("\nrandint_at(0, 100, 1, 0) = 56\n"), std::string::npos);
  std::size_t lines = 0;
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, 1u + 7u * 5u);
}

}  // namespace
