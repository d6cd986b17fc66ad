// Known answers of the splitmix mixers and the xoroshiro generators, on the host and inside
// a kernel (all of them are integer arithmetic: bit-identical on both sides).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device_apply.hpp"
#include <qelcuda/qelcurandom1.hpp>
#include <qelcuda/qelxoroshiro.hpp>

namespace {

using qelcuda::random::xoroshiro::xs128pp_state;
using qelcuda::random::xoroshiro::xs64ss_state;
namespace xo = qelcuda::random::xoroshiro;

// Copies taken during dynamic initialisation, before main and before any test touches the
// globals: they show the values the globals start with.
const xs64ss_state initial_randstate = qelcuda::random::global_randstate;
const xs64ss_state initial_xs64ss_global = xo::xs64ss_globalstate;
const xs128pp_state initial_xs128pp_global = xo::xs128pp_globalstate;

// ---- splitmix32 -------------------------------------------------------------------------

struct splitmix32_out {
  std::uint32_t z[3];
  std::uint32_t t;
};

struct splitmix32_three {
  QELCU_HD splitmix32_out operator()(const std::uint32_t& seed) const {
    splitmix32_out o{};
    std::uint32_t t = seed;
    for (int i = 0; i < 3; ++i) o.z[i] = xo::splitmix32_next(&t);
    o.t = t;
    return o;
  }
};

struct splitmix32_row {
  std::uint32_t seed;
  std::uint32_t z[3];
  std::uint32_t t_after;
};

const splitmix32_row kSplitmix32[] = {
    {0u, {0x64625032u, 0xD9C0799Cu, 0xAF362E10u}, 0xDAA66D2Bu},
};

void expect_splitmix32(const std::vector<splitmix32_out>& got, const char* side) {
  ASSERT_EQ(got.size(), std::size(kSplitmix32)) << side;
  for (std::size_t r = 0; r < got.size(); ++r) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[r].z[i], kSplitmix32[r].z[i]) << side << " call " << i;
    EXPECT_EQ(got[r].t, kSplitmix32[r].t_after) << side;
  }
}

TEST(Splitmix32, KnownOutputsOnHostAndDevice) {
  std::vector<std::uint32_t> seeds;
  for (const auto& r : kSplitmix32) seeds.push_back(r.seed);
  expect_splitmix32(qelcuda_test::apply_on_host<splitmix32_out>(seeds, splitmix32_three{}), "host");
  expect_splitmix32(qelcuda_test::apply_on_device<splitmix32_out>(seeds, splitmix32_three{}),
                    "device");
}

// ---- splitmix64 -------------------------------------------------------------------------

struct splitmix64_out {
  std::uint64_t z[3];
  std::uint64_t t_after_next;
};

struct splitmix64_three {
  QELCU_HD splitmix64_out operator()(const std::uint64_t& seed) const {
    splitmix64_out o{};
    std::uint64_t t = seed;
    for (int i = 0; i < 3; ++i) o.z[i] = xo::splitmix64_nextint(&t);
    std::uint64_t u = seed;
    xo::splitmix64_next(&u);
    o.t_after_next = u;
    return o;
  }
};

TEST(Splitmix64, KnownOutputsOnHostAndDevice) {
  const std::vector<std::uint64_t> seeds{0u};
  for (const auto& got : {qelcuda_test::apply_on_host<splitmix64_out>(seeds, splitmix64_three{}),
                          qelcuda_test::apply_on_device<splitmix64_out>(seeds, splitmix64_three{})}) {
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].z[0], 0xE220A8397B1DCDAFull);
    EXPECT_EQ(got[0].z[1], 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(got[0].z[2], 0x06C45D188009454Full);
    EXPECT_EQ(got[0].t_after_next, 0x9E3779B97F4A7C15ull);
  }
}

// ---- xoroshiro64** ----------------------------------------------------------------------

struct seeded64 {
  QELCU_HD xs64ss_state operator()(const std::uint32_t& seed) const { return xs64ss_state(seed); }
};

struct seed64_row {
  std::uint32_t seed;
  std::uint32_t s0, s1;
};

const seed64_row kSeeds64[] = {
    {0u, 0xD9C0799Cu, 0xAF362E10u},
    {1u, 0x14E498F0u, 0xD20EA1FDu},
    {2u, 0xAAC14680u, 0xF8100972u},
};

TEST(Xs64ss, SeededStatesOnHostAndDevice) {
  std::vector<std::uint32_t> seeds;
  for (const auto& r : kSeeds64) seeds.push_back(r.seed);
  for (const auto& got : {qelcuda_test::apply_on_host<xs64ss_state>(seeds, seeded64{}),
                          qelcuda_test::apply_on_device<xs64ss_state>(seeds, seeded64{})}) {
    ASSERT_EQ(got.size(), std::size(kSeeds64));
    for (std::size_t r = 0; r < got.size(); ++r) {
      EXPECT_EQ(got[r].s[0], kSeeds64[r].s0) << "seed " << kSeeds64[r].seed;
      EXPECT_EQ(got[r].s[1], kSeeds64[r].s1) << "seed " << kSeeds64[r].seed;
    }
  }
}

struct step64_out {
  std::uint32_t result;
  xs64ss_state after;
};

struct step64 {
  QELCU_HD step64_out operator()(const xs64ss_state& st) const {
    step64_out o{};
    o.after = st;
    o.result = xo::xs64ss_next(&o.after);
    return o;
  }
};

struct step64_row {
  xs64ss_state before;
  std::uint32_t result;
  xs64ss_state after;
};

const step64_row kSteps64[] = {
    {xs64ss_state(1u, 0u), 0xE2AC153Fu, xs64ss_state(0x04000201u, 0x00002000u)},
    {xs64ss_state(0u, 0u), 0u, xs64ss_state(0u, 0u)},  // the fixed point
};

TEST(Xs64ss, StepOnHostAndDevice) {
  std::vector<xs64ss_state> in;
  for (const auto& r : kSteps64) in.push_back(r.before);
  for (const auto& got : {qelcuda_test::apply_on_host<step64_out>(in, step64{}),
                          qelcuda_test::apply_on_device<step64_out>(in, step64{})}) {
    ASSERT_EQ(got.size(), std::size(kSteps64));
    for (std::size_t r = 0; r < got.size(); ++r) {
      EXPECT_EQ(got[r].result, kSteps64[r].result) << "row " << r;
      EXPECT_EQ(got[r].after, kSteps64[r].after) << "row " << r;
    }
  }
}

TEST(Xs64ss, ConstructorsAndZeroFixedPoint) {
  EXPECT_EQ(xs64ss_state(), xs64ss_state(0u, 0u));
  const xs64ss_state ab(7u, 9u);
  EXPECT_EQ(ab.s[0], 7u);
  EXPECT_EQ(ab.s[1], 9u);
  xs64ss_state zero;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(xo::xs64ss_next(&zero), 0u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(qelcuda::random::randui32(&zero), 0u);
  EXPECT_EQ(zero, xs64ss_state());
  // Seeding never gives the fixed point.
  for (std::uint32_t seed = 0; seed < 100000; ++seed) ASSERT_NE(xs64ss_state(seed), xs64ss_state());
}

TEST(Xs64ss, GlobalsStartSeededAndSeedWritesOnlyItsOwn) {
  EXPECT_EQ(initial_randstate, xs64ss_state(0xD9C0799Cu, 0xAF362E10u));
  EXPECT_EQ(initial_xs64ss_global, xs64ss_state());
  EXPECT_EQ(initial_xs128pp_global, xs128pp_state());

  const xs64ss_state before = qelcuda::random::global_randstate;
  xo::xs64ss_seed(1u);
  EXPECT_EQ(xo::xs64ss_globalstate, xs64ss_state(0x14E498F0u, 0xD20EA1FDu));
  EXPECT_EQ(qelcuda::random::global_randstate, before);
  xo::xs128pp_seed(0u);
  EXPECT_EQ(xo::xs128pp_globalstate, xs128pp_state(0x6E789E6AA1B965F4ull, 0x06C45D188009454Full));
  EXPECT_EQ(qelcuda::random::global_randstate, before);
}

// ---- xoroshiro128+ ----------------------------------------------------------------------

struct xs128_out {
  xs128pp_state seeded;
  std::uint64_t first[3];
};

struct seeded128 {
  QELCU_HD xs128_out operator()(const std::uint64_t& seed) const {
    xs128_out o{};
    o.seeded = xs128pp_state(seed);
    xs128pp_state st = o.seeded;
    for (int i = 0; i < 3; ++i) o.first[i] = xo::xs128pp_next(&st);
    return o;
  }
};

TEST(Xs128pp, SeededStateAndFirstOutputsOnHostAndDevice) {
  const std::vector<std::uint64_t> seeds{0u};
  for (const auto& got : {qelcuda_test::apply_on_host<xs128_out>(seeds, seeded128{}),
                          qelcuda_test::apply_on_device<xs128_out>(seeds, seeded128{})}) {
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seeded, xs128pp_state(0x6E789E6AA1B965F4ull, 0x06C45D188009454Full));
    EXPECT_EQ(got[0].first[0], 0x753CFB8321C2AB43ull);
    EXPECT_EQ(got[0].first[1], 0xF77373150CFDC669ull);
    EXPECT_EQ(got[0].first[2], 0x7BFB97AEDEC6F296ull);
  }
}

struct jump_and_step_out {
  std::uint64_t next_result;
  xs128pp_state jumped;
};

struct jump_and_step {
  QELCU_HD jump_and_step_out operator()(const xs128pp_state& st) const {
    jump_and_step_out o{};
    xs128pp_state a = st;
    o.next_result = xo::xs128pp_next(&a);
    o.jumped = st;
    xo::xs128pp_jump(&o.jumped);
    return o;
  }
};

struct jump_row {
  xs128pp_state before;
  std::uint64_t next_result;
  xs128pp_state jumped;
};

const jump_row kJumps[] = {
    {xs128pp_state(1u, 2u), 3u, xs128pp_state(0x66FBD4BE1DF0A7B5ull, 0x830C3DDBB4AA3172ull)},
    {xs128pp_state(0u, 0u), 0u, xs128pp_state(0u, 0u)},  // the fixed point
};

TEST(Xs128pp, StepAndJumpOnHostAndDevice) {
  std::vector<xs128pp_state> in;
  for (const auto& r : kJumps) in.push_back(r.before);
  for (const auto& got : {qelcuda_test::apply_on_host<jump_and_step_out>(in, jump_and_step{}),
                          qelcuda_test::apply_on_device<jump_and_step_out>(in, jump_and_step{})}) {
    ASSERT_EQ(got.size(), std::size(kJumps));
    for (std::size_t r = 0; r < got.size(); ++r) {
      EXPECT_EQ(got[r].next_result, kJumps[r].next_result) << "row " << r;
      EXPECT_EQ(got[r].jumped, kJumps[r].jumped) << "row " << r;
    }
  }
}

struct rotl_row {
  std::uint64_t x;
  int k;
  std::uint64_t expected;
};

struct rotl_apply {
  QELCU_HD std::uint64_t operator()(const rotl_row& r) const { return xo::xs128pp_rotl(r.x, r.k); }
};

TEST(Xs128pp, RotateLeftOnHostAndDevice) {
  const std::vector<rotl_row> rows{
      {0x8000000000000001ull, 0, 0x8000000000000001ull},
      {0x8000000000000001ull, 1, 0x0000000000000003ull},
      {0x0123456789ABCDEFull, 24, 0x6789ABCDEF012345ull},
      {0x0123456789ABCDEFull, 37, 0x3579BDE02468ACF1ull},
      {0x0000000000000001ull, 63, 0x8000000000000000ull},
  };
  for (const auto& got : {qelcuda_test::apply_on_host<std::uint64_t>(rows, rotl_apply{}),
                          qelcuda_test::apply_on_device<std::uint64_t>(rows, rotl_apply{})}) {
    ASSERT_EQ(got.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(got[r], rows[r].expected) << "row " << r;
  }
}

TEST(Xs128pp, ConstructorsAndZeroFixedPoint) {
  EXPECT_EQ(xs128pp_state(), xs128pp_state(0u, 0u));
  xs128pp_state zero;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(xo::xs128pp_next(&zero), 0u);
  EXPECT_EQ(zero, xs128pp_state());
}

}  // namespace
