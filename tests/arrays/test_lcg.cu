// dpr32 and dpr64: known answers on the host and inside a kernel, and the device fills
// dbuff_rand_dpr32, dbuff_rand_dpr32n and dbuff_rand_dpr64.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "array_test_util.hpp"
#include "device_apply.hpp"
#include <qelcuda/qelcuarray_dops.hpp>
#include <qelcuda/qelcurandlcg.hpp>
#include "test_support.hpp"

namespace {

namespace lcg = qelcuda::random::lcg;
using arrays_test::bits_of;
using arrays_test::device_buffer;

constexpr float two_m29 = 1.86264514923095703125e-09f;
constexpr float two_m32 = 2.3283064365386962890625e-10f;

// ---- seed sequences -----------------------------------------------------------------

template <typename Seed>
struct seq5 {
  Seed v[5];
  bool operator==(const seq5& o) const {
    for (int i = 0; i < 5; ++i)
      if (v[i] != o.v[i]) return false;
    return true;
  }
};

struct dpr32_steps {
  QELCU_HD seq5<std::int32_t> operator()(const std::int32_t& start) const {
    seq5<std::int32_t> out{};
    std::int32_t s = start;
    for (int i = 0; i < 5; ++i) {
      lcg::dpr32_nextseed(&s);
      out.v[i] = s;
    }
    return out;
  }
};

struct dpr64_steps {
  QELCU_HD seq5<std::int64_t> operator()(const std::int64_t& start) const {
    seq5<std::int64_t> out{};
    std::int64_t s = start;
    for (int i = 0; i < 5; ++i) {
      lcg::dpr64_nextseed(&s);
      out.v[i] = s;
    }
    return out;
  }
};

TEST(Dpr32, KnownSequences) {
  struct row {
    std::int32_t start;
    std::vector<std::int32_t> prefix;
  };
  const std::vector<row> rows = {
      {1, {25138, 95022995, 54337828, 90382309, 439272662}},
      {15, {377056, 351251169, 21616402}},
      {-1, {536845776}},
      {536870911, {536845776}},
      {2147483647, {536845776, 441898193, 135708162}},  // the product wraps
      {-2147483647 - 1, {1, 25138}},
      {156125487, {0, 1}},
  };
  std::vector<std::int32_t> starts;
  for (const row& r : rows) starts.push_back(r.start);
  const auto host = qelcuda_test::apply_on_host<seq5<std::int32_t>>(starts, dpr32_steps{});
  const auto device = qelcuda_test::apply_on_device<seq5<std::int32_t>>(starts, dpr32_steps{});
  ASSERT_EQ(device.size(), host.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].start);
    for (std::size_t k = 0; k < rows[i].prefix.size(); ++k) EXPECT_EQ(host[i].v[k], rows[i].prefix[k]);
    EXPECT_TRUE(device[i] == host[i]);
  }
}

TEST(Dpr64, KnownSequences) {
  struct row {
    std::int64_t start;
    std::vector<std::int64_t> prefix;
  };
  const std::vector<row> rows = {
      {0, {1, 1201634, 814057203, 2017707070}},
      {2600589181LL, {4294967294LL}},
      {-1, {4293765663LL, 3483313360LL}},
      {std::numeric_limits<std::int64_t>::max(), {2146282016LL, 1336430529LL}},
      {std::numeric_limits<std::int64_t>::min(), {2147483648LL, 2148084465LL}},
  };
  std::vector<std::int64_t> starts;
  for (const row& r : rows) starts.push_back(r.start);
  const auto host = qelcuda_test::apply_on_host<seq5<std::int64_t>>(starts, dpr64_steps{});
  const auto device = qelcuda_test::apply_on_device<seq5<std::int64_t>>(starts, dpr64_steps{});
  ASSERT_EQ(device.size(), host.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].start);
    for (std::size_t k = 0; k < rows[i].prefix.size(); ++k) EXPECT_EQ(host[i].v[k], rows[i].prefix[k]);
    EXPECT_TRUE(device[i] == host[i]);
  }
}

TEST(Dpr32, FullPeriod) {
  // The map is a bijection of 0 .. 2^29 - 1, so a first return at step 2^29 visits them all.
  std::int32_t s = 1;
  std::int64_t steps = 0;
  do {
    lcg::dpr32_nextseed(&s);
    ++steps;
  } while (s != 1 && steps <= (1LL << 29));
  EXPECT_EQ(steps, 1LL << 29);
}

TEST(LcgNull, NextSeedOfNullDoesNothing) {
  lcg::dpr32_nextseed(nullptr);
  lcg::dpr64_nextseed(nullptr);
  SUCCEED();
}

// ---- draws --------------------------------------------------------------------------

// One draw from a seed (or from a null pointer), with the seed afterwards.
struct draw_in {
  int fn;  // 0 dpr32_randf, 1 dpr32_randnf, 2 dpr64_randd, 3 dpr64_randf
  bool null_seed;
  std::int64_t seed;
};
struct draw_out {
  double value;
  std::int64_t seed;
};

struct draw_once {
  QELCU_HD draw_out operator()(const draw_in& in) const {
    draw_out out{0.0, in.seed};
    if (in.fn <= 1) {
      std::int32_t s = static_cast<std::int32_t>(in.seed);
      std::int32_t* p = in.null_seed ? nullptr : &s;
      out.value = in.fn == 0 ? lcg::dpr32_randf(p) : lcg::dpr32_randnf(p);
      out.seed = s;
    } else {
      std::int64_t s = in.seed;
      std::int64_t* p = in.null_seed ? nullptr : &s;
      out.value = in.fn == 2 ? lcg::dpr64_randd(p) : lcg::dpr64_randf(p);
      out.seed = s;
    }
    return out;
  }
};

struct draw_row {
  const char* name;
  draw_in in;
  double value;         // expected (exact unless tolerance > 0)
  double tolerance;
  std::int64_t seed;    // expected seed afterwards
};

TEST(LcgDraws, KnownAnswers) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<draw_row> rows = {
      {"randf to the top", {0, false, 312250974}, 1.0, 0, 536870911},
      {"randf to zero", {0, false, 156125487}, 0.0, 0, 0},
      {"randf from 15", {0, false, 15}, 377056 * double(two_m29), 0, 377056},
      {"randf second from 15", {0, false, 377056}, double(351251169.0f * two_m29), 0, 351251169},
      {"randf null", {0, true, 99}, 25138 * double(two_m29), 0, 99},
      {"randnf from 1", {1, false, 1}, 1.9772, 1e-4, 95022995},
      {"randnf null", {1, true, 5}, 1.9772, 1e-4, 5},
      {"randnf from 15", {1, false, 15}, -2.1567, 1e-4, 351251169},
      {"randnf first draw zero", {1, false, 156125487}, inf, 0, 1},
      {"randd to the top", {2, false, 2600589181LL}, 1.0, 0, 4294967294LL},
      {"randd null", {2, true, 7}, 1.0 / 4294967294.0, 0, 7},
      {"randd from 0", {2, false, 0}, 1.0 / 4294967294.0, 0, 1},
      {"randf64 null", {3, true, 7}, double(two_m32), 0, 7},
      {"randf64 to the top", {3, false, 2600589181LL}, 1.0, 0, 4294967294LL},
      {"randf64 from 0", {3, false, 0}, double(two_m32), 0, 1},
  };
  std::vector<draw_in> inputs;
  for (const draw_row& r : rows) inputs.push_back(r.in);
  const auto host = qelcuda_test::apply_on_host<draw_out>(inputs, draw_once{});
  const auto device = qelcuda_test::apply_on_device<draw_out>(inputs, draw_once{});
  ASSERT_EQ(device.size(), host.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const draw_row& r = rows[i];
    SCOPED_TRACE(r.name);
    if (r.tolerance > 0) {
      EXPECT_NEAR(host[i].value, r.value, r.tolerance);
      EXPECT_NEAR(device[i].value, r.value, r.tolerance);  // each side's own logf/cosf
    } else {
      EXPECT_EQ(host[i].value, r.value);
      EXPECT_EQ(device[i].value, host[i].value);  // uniform draws agree bit for bit
    }
    EXPECT_EQ(host[i].seed, r.seed);
    EXPECT_EQ(device[i].seed, r.seed);
  }
}

TEST(LcgDraws, Dpr32RandfIsTheSeedTimesTwoToMinus29) {
  std::int32_t s = 15;
  for (int i = 0; i < 1000; ++i) {
    std::int32_t expected = s;
    lcg::dpr32_nextseed(&expected);
    const float x = lcg::dpr32_randf(&s);
    ASSERT_EQ(s, expected);
    ASSERT_EQ(bits_of(x), bits_of(static_cast<float>(expected) * two_m29));
    ASSERT_GE(x, 0.0f);
    ASSERT_LE(x, 1.0f);
  }
}

// ---- device fills -------------------------------------------------------------------

// Per-thread seeds, derived independently of the library: s = next(s + j + 1).
std::vector<std::int32_t> dpr32_thread_seeds(std::int32_t s, int count) {
  std::vector<std::int32_t> out;
  for (int j = 0; j < count; ++j) {
    s = static_cast<std::int32_t>(static_cast<std::uint32_t>(s) + static_cast<std::uint32_t>(j) + 1u);
    lcg::dpr32_nextseed(&s);
    out.push_back(s);
  }
  return out;
}
std::vector<std::int64_t> dpr64_thread_seeds(std::int64_t s, int count) {
  std::vector<std::int64_t> out;
  for (int j = 0; j < count; ++j) {
    s = static_cast<std::int64_t>(static_cast<std::uint64_t>(s) + static_cast<std::uint64_t>(j) + 1u);
    lcg::dpr64_nextseed(&s);
    out.push_back(s);
  }
  return out;
}

// Buffer element e drawn by thread e mod K as its (e / K + 1)-th draw.
template <typename Seed, typename Draw>
std::vector<float> reference_fill(std::vector<Seed> seeds, int n, Draw draw) {
  std::vector<float> out(static_cast<std::size_t>(n));
  const int k = static_cast<int>(seeds.size());
  for (int e = 0; e < n; ++e) out[e] = draw(&seeds[e % k]);
  return out;
}

TEST(DbuffRandDpr32, DerivedSeedsMatchTheKnownValues) {
  const auto from15 = dpr32_thread_seeds(15, 131072);
  EXPECT_EQ(std::vector<std::int32_t>(from15.begin(), from15.begin() + 4),
            (std::vector<std::int32_t>{402193, 446299300, 171002360, 297902397}));
  EXPECT_EQ(from15.back(), 18022415);
  const auto from1 = dpr32_thread_seeds(1, 3);
  EXPECT_EQ(from1, (std::vector<std::int32_t>{50275, 190071126, 203723786}));
}

struct fill_row {
  const char* name;
  int n, blocks, threads;
  bool null_seed;
};

const std::vector<fill_row> fill_rows = {
    {"default geometry, three rounds", 300000, 256, 512, false},
    {"default geometry, fewer elements than threads", 1000, 256, 512, false},
    {"small geometry", 100, 3, 5, false},
    {"null seed", 5000, 4, 32, true},
};

TEST(DbuffRandDpr32, UniformFillMatchesTheReference) {
  for (const fill_row& r : fill_rows) {
    SCOPED_TRACE(r.name);
    const int k = r.blocks * r.threads;
    const std::int32_t start = r.null_seed ? 1 : 15;
    const auto seeds = dpr32_thread_seeds(start, k);
    const auto expected =
        reference_fill(seeds, r.n, [](std::int32_t* s) { return lcg::dpr32_randf(s); });
    device_buffer<float> d(static_cast<std::size_t>(r.n));
    std::int32_t seed = 15;
    qelcuda::dbuff_rand_dpr32(d.get(), r.n, r.null_seed ? nullptr : &seed, r.blocks, r.threads);
    EXPECT_EQ(seed, r.null_seed ? 15 : seeds.back());
    const std::vector<float> got = d.read();
    for (int e = 0; e < r.n; ++e) ASSERT_EQ(bits_of(got[e]), bits_of(expected[e])) << e;
  }
}

TEST(DbuffRandDpr32, CallerSeedContinues) {
  device_buffer<float> d(1000);
  std::int32_t seed = 15;
  qelcuda::dbuff_rand_dpr32(d.get(), 1000, &seed, 256, 512);
  EXPECT_EQ(seed, 18022415);
  const std::vector<float> first = d.read();
  qelcuda::dbuff_rand_dpr32(d.get(), 1000, &seed, 256, 512);
  EXPECT_EQ(seed, dpr32_thread_seeds(18022415, 131072).back());
  EXPECT_NE(d.read(), first);
}

TEST(DbuffRandDpr32, NormalFillMatchesTheReference) {
  for (const fill_row& r : fill_rows) {
    SCOPED_TRACE(r.name);
    const int k = r.blocks * r.threads;
    const auto seeds = dpr32_thread_seeds(r.null_seed ? 1 : 15, k);
    const auto expected =
        reference_fill(seeds, r.n, [](std::int32_t* s) { return lcg::dpr32_randnf(s); });
    device_buffer<float> d(static_cast<std::size_t>(r.n));
    std::int32_t seed = 15;
    qelcuda::dbuff_rand_dpr32n(d.get(), r.n, r.null_seed ? nullptr : &seed, r.blocks, r.threads);
    EXPECT_EQ(seed, r.null_seed ? 15 : seeds.back());
    const std::vector<float> got = d.read();
    for (int e = 0; e < r.n; ++e) {
      // Device logf/cosf may differ from the host's in the last bits.
      ASSERT_NEAR(got[e], expected[e], 1e-5f * std::fmax(1.0f, std::fabs(expected[e]))) << e;
    }
  }
}

TEST(DbuffRandDpr64, FillMatchesTheReference) {
  for (const fill_row& r : fill_rows) {
    SCOPED_TRACE(r.name);
    const int k = r.blocks * r.threads;
    const auto seeds = dpr64_thread_seeds(r.null_seed ? 0 : 7, k);
    const auto expected =
        reference_fill(seeds, r.n, [](std::int64_t* s) { return lcg::dpr64_randf(s); });
    device_buffer<float> d(static_cast<std::size_t>(r.n));
    std::int64_t seed = 7;
    qelcuda::dbuff_rand_dpr64(d.get(), r.n, r.null_seed ? nullptr : &seed, r.blocks, r.threads);
    EXPECT_EQ(seed, r.null_seed ? 7 : seeds.back());
    const std::vector<float> got = d.read();
    for (int e = 0; e < r.n; ++e) ASSERT_EQ(bits_of(got[e]), bits_of(expected[e])) << e;
  }
  EXPECT_EQ(dpr64_thread_seeds(7, 10).back(), 880930035);
}

TEST(DbuffRandFills, ValuesLieInTheUnitInterval) {
  const int n = 200000;
  device_buffer<float> d(static_cast<std::size_t>(n));
  std::int32_t s32 = 15;
  qelcuda::dbuff_rand_dpr32(d.get(), n, &s32, 256, 512);
  for (float x : d.read()) ASSERT_TRUE(x >= 0.0f && x <= 1.0f) << x;
  std::int64_t s64 = 0;
  qelcuda::dbuff_rand_dpr64(d.get(), n, &s64, 256, 512);
  for (float x : d.read()) ASSERT_TRUE(x >= 0.0f && x <= 1.0f) << x;
}

TEST(DbuffRandFills, NothingToFillLeavesTheSeed) {
  device_buffer<float> d(std::vector<float>{-1.0f, -1.0f});
  std::int32_t s32 = 15;
  std::int64_t s64 = 15;
  qelcuda::dbuff_rand_dpr32(d.get(), 0, &s32, 256, 512);
  qelcuda::dbuff_rand_dpr32n(d.get(), -4, &s32, 256, 512);
  qelcuda::dbuff_rand_dpr32(nullptr, 2, &s32, 256, 512);
  qelcuda::dbuff_rand_dpr64(d.get(), 0, &s64, 256, 512);
  EXPECT_EQ(s32, 15);
  EXPECT_EQ(s64, 15);
  EXPECT_EQ(d.read(), (std::vector<float>{-1.0f, -1.0f}));
}

TEST(DbuffRandFills, NoThreadsReportsTheConfiguration) {
  struct row {
    int blocks, threads;
  };
  const std::string config = std::string(cudaGetErrorString(cudaErrorInvalidConfiguration)) + "\n";
  for (const row& r : {row{0, 512}, row{256, 0}, row{-3, 512}, row{4, -1}}) {
    SCOPED_TRACE(std::to_string(r.blocks) + " x " + std::to_string(r.threads));
    device_buffer<float> d(std::vector<float>(8, -1.0f));
    std::int32_t s32 = 15;
    std::int64_t s64 = 15;
    EXPECT_EQ(qelcuda_test::capture_stdout(
                  [&] { qelcuda::dbuff_rand_dpr32(d.get(), 8, &s32, r.blocks, r.threads); }),
              "qelcu::dbuff_rand_dpr32 error: " + config);
    EXPECT_EQ(qelcuda_test::capture_stdout(
                  [&] { qelcuda::dbuff_rand_dpr32n(d.get(), 8, &s32, r.blocks, r.threads); }),
              "qelcu::dbuff_rand_dpr32 error: " + config);
    EXPECT_EQ(qelcuda_test::capture_stdout(
                  [&] { qelcuda::dbuff_rand_dpr64(d.get(), 8, &s64, r.blocks, r.threads); }),
              "qelcu::dbuff_rand_dpr64 error: " + config);
    EXPECT_EQ(s32, 15);
    EXPECT_EQ(s64, 15);
    EXPECT_EQ(d.read(), std::vector<float>(8, -1.0f));
  }
}

#if !defined(QELCUDA_BACKEND_CUDA)
using cpurt::test::inject_failure;
using cpurt::test::op;
using cpurt::test::op_count;

TEST(DbuffRandFills, NoThreadsAllocatesNothing) {
  device_buffer<float> d(8);
  std::int32_t seed = 15;
  const std::size_t allocs = op_count(op::alloc);
  const std::size_t copies = op_count(op::copy);
  qelcuda_test::capture_stdout([&] { qelcuda::dbuff_rand_dpr32(d.get(), 8, &seed, 0, 512); });
  EXPECT_EQ(op_count(op::alloc), allocs);
  EXPECT_EQ(op_count(op::copy), copies);
}

TEST(DbuffRandFills, SeedTransferFailuresLaunchNothing) {
  struct row {
    const char* name;
    op kind;
    cudaError_t error;
  };
  for (const row& r : {row{"seed allocation", op::alloc, cudaErrorMemoryAllocation},
                       row{"seed copy", op::copy, cudaErrorInvalidValue}}) {
    SCOPED_TRACE(r.name);
    device_buffer<float> d(std::vector<float>(64, -1.0f));
    std::int32_t seed = 15;
    const std::size_t launches = op_count(op::launch);
    inject_failure(r.kind, 1, r.error);
    EXPECT_EQ(qelcuda_test::capture_stdout(
                  [&] { qelcuda::dbuff_rand_dpr32(d.get(), 64, &seed, 2, 4); }),
              std::string("qelcu::dbuff_rand_dpr32 error: ") + cudaGetErrorString(r.error) + "\n");
    EXPECT_EQ(seed, 15);
    EXPECT_EQ(op_count(op::launch), launches);
    EXPECT_EQ(cpurt::test::live_blocks(), 1u);
    EXPECT_EQ(d.read(), std::vector<float>(64, -1.0f));
  }
}

TEST(DbuffRandFills, ContentDoesNotDependOnBlockOrder) {
  const int n = 100000;
  device_buffer<float> d(static_cast<std::size_t>(n));
  std::int32_t seed = 15;
  qelcuda::dbuff_rand_dpr32n(d.get(), n, &seed, 64, 32);
  const std::vector<float> pooled = d.read();
  cpurt::test::set_schedule(cpurt::test::schedule::shuffled, 99);
  seed = 15;
  qelcuda::dbuff_rand_dpr32n(d.get(), n, &seed, 64, 32);
  EXPECT_EQ(d.read(), pooled);
}
#endif

}  // namespace
