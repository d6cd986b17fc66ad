// dbuff_sum_exact and hbuff_sum_exact of 10^7 and 10^8 random elements against the
// reference (label quality: about a minute under the sanitizers).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "device_test_util.hpp"
#include "exact_reference.hpp"
#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcuarray_dops.hpp>

namespace {

template <typename T>
void check_random(int n, int spread) {
  const std::vector<T> v = exact_test::random_values<T>(n, 12345u + static_cast<unsigned>(n), spread);
  const T want = exact_test::reference_sum(v);
  T host = T(0), device = T(0);
  ASSERT_EQ(qelcuda::hbuff_sum_exact(v.data(), n, &host), qelcuda::qelcu_success);
  device_test::buffer<T> d(v);
  ASSERT_EQ(qelcuda::dbuff_sum_exact(static_cast<const T*>(d.get()), n, &device),
            qelcuda::qelcu_success);
  EXPECT_EQ(exact_test::bits(host), exact_test::bits(want));
  EXPECT_EQ(exact_test::bits(device), exact_test::bits(want));
}

TEST(ExactSumLarge, TenMillionFloatsAndDoubles) {
  check_random<float>(10000000, 40);
  check_random<double>(10000000, 300);
}

TEST(ExactSumLarge, HundredMillionFloats) { check_random<float>(100000000, 60); }

}  // namespace
