// The jump-ahead the chunked fills start their GPU threads from: a jump of d steps equals
// d single steps, for xoroshiro64** (GF(2) polynomial) and for both LCGs (affine powers).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <qelcuda/qelcurandlcg.hpp>
#include <qelcuda/qelcurandom1.hpp>
#include <qelcuda/qelcurandom1_dbuff.hpp>
#include <qelcuda/qelcurandom1_hbuff.hpp>

namespace {

namespace qr = qelcuda::random;
namespace lcg = qelcuda::random::lcg;
using qr::xs64ss_state;

const std::vector<std::uint64_t> kSteps = {0, 1, 2, 3, 63, 64, 65, 127, 1000, 2048, 65537};

TEST(Xs64ssJump, EqualsSingleSteps) {
  const std::vector<xs64ss_state> starts = {xs64ss_state(0u), xs64ss_state(1u),
                                            xs64ss_state(1u, 0u), xs64ss_state(0u, 0x80000000u),
                                            xs64ss_state(0xFFFFFFFFu, 0xFFFFFFFFu)};
  for (const xs64ss_state& start : starts) {
    for (std::uint64_t d : kSteps) {
      SCOPED_TRACE(d);
      xs64ss_state stepped = start;
      for (std::uint64_t k = 0; k < d; ++k) qr::xoroshiro::xs64ss_next(&stepped);
      const xs64ss_state jumped = qr::detail::xs64ss_apply_jump(qr::detail::xs64ss_jump_polynomial(d), start);
      EXPECT_EQ(jumped, stepped);
      // The host fill's matrix powers agree.
      EXPECT_EQ(qr::detail::hbuff_advance(start, d), stepped);
    }
  }
}

TEST(Xs64ssJump, LongJumpsAgreeWithTheMatrixPowers) {
  const xs64ss_state start(12345u);
  for (std::uint64_t d : {std::uint64_t{1} << 32, (std::uint64_t{1} << 40) + 17, ~std::uint64_t{0}}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(qr::detail::xs64ss_apply_jump(qr::detail::xs64ss_jump_polynomial(d), start),
              qr::detail::hbuff_advance(start, d));
  }
  // The period is 2^64 - 1: that jump is the identity.
  EXPECT_EQ(qr::detail::xs64ss_jump_polynomial(~std::uint64_t{0}), 1u);
}

TEST(Xs64ssJump, ProductIsTheSumOfTheJumps) {
  for (std::uint64_t a : {std::uint64_t{5}, std::uint64_t{64}, std::uint64_t{999}}) {
    for (std::uint64_t b : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{4096}}) {
      EXPECT_EQ(qr::detail::xs64ss_jump_polynomial_product(qr::detail::xs64ss_jump_polynomial(a),
                                                           qr::detail::xs64ss_jump_polynomial(b)),
                qr::detail::xs64ss_jump_polynomial(a + b))
          << a << " + " << b;
    }
  }
}

TEST(LcgJump, Dpr32EqualsSingleSteps) {
  // Any 32-bit seed: the step only looks at the low 29 bits.
  for (std::int32_t start : {1, 15, -1, 536870911, 2147483647, -2147483647 - 1, 156125487}) {
    for (std::uint64_t d : kSteps) {
      SCOPED_TRACE(std::to_string(start) + " by " + std::to_string(d));
      std::int32_t stepped = start;
      for (std::uint64_t k = 0; k < d; ++k) lcg::dpr32_nextseed(&stepped);
      std::int32_t a = 0, b = 0;
      lcg::dpr32_jump_coefficients(d, &a, &b);
      const std::int32_t jumped = lcg::dpr32_apply_jump(start, a, b);
      if (d == 0) {
        EXPECT_EQ(jumped, start & 0x1FFFFFFF);  // no step: the seed modulo 2^29
      } else {
        EXPECT_EQ(jumped, stepped);
      }
    }
  }
  // Full period: 2^29 steps return every seed in range to itself.
  std::int32_t a = 0, b = 0;
  lcg::dpr32_jump_coefficients(std::uint64_t{1} << 29, &a, &b);
  for (std::int32_t s : {0, 1, 25138, 536870911}) EXPECT_EQ(lcg::dpr32_apply_jump(s, a, b), s);
}

TEST(LcgJump, Dpr64EqualsSingleSteps) {
  // Seeds in range, as every seed is after its first step.
  for (std::int64_t start : {0LL, 1LL, 880930035LL, 2600589181LL, 4294967294LL}) {
    for (std::uint64_t d : kSteps) {
      SCOPED_TRACE(std::to_string(start) + " by " + std::to_string(d));
      std::int64_t stepped = start;
      for (std::uint64_t k = 0; k < d; ++k) lcg::dpr64_nextseed(&stepped);
      std::int64_t a = 0, b = 0;
      lcg::dpr64_jump_coefficients(d, &a, &b);
      EXPECT_EQ(lcg::dpr64_apply_jump(start, a, b), stepped);
    }
  }
}

TEST(LcgJump, ComposedJumpsAddTheirSteps) {
  std::int32_t a32 = 0, b32 = 0, s32a = 0, s32b = 0;
  lcg::dpr32_jump_coefficients(1000, &s32a, &s32b);
  a32 = s32a;
  b32 = s32b;
  lcg::detail::lcg_jump_compose(s32a, s32b, &a32, &b32);
  std::int32_t w32a = 0, w32b = 0;
  lcg::dpr32_jump_coefficients(2000, &w32a, &w32b);
  EXPECT_EQ(a32, w32a);
  EXPECT_EQ(b32, w32b);

  std::int64_t a64 = 0, b64 = 0, s64a = 0, s64b = 0;
  lcg::dpr64_jump_coefficients(777, &s64a, &s64b);
  a64 = s64a;
  b64 = s64b;
  lcg::detail::lcg_jump_compose(s64a, s64b, &a64, &b64);
  std::int64_t w64a = 0, w64b = 0;
  lcg::dpr64_jump_coefficients(1554, &w64a, &w64b);
  EXPECT_EQ(a64, w64a);
  EXPECT_EQ(b64, w64b);
}

}  // namespace
