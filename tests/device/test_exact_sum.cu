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
#include "exact_reference.hpp"
#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcu_exactsum.hpp>
#include <qelcuda/qelcuarray_dops.hpp>
#include "test_support.hpp"

namespace {

using device_test::buffer;
using device_test::for_each_sm_count;
using exact_test::bits;
using exact_test::random_values;
using exact_test::reference_sum;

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

// The windows' grid: two blocks per multiprocessor once every thread has 64 elements, one
// block at least, never more than 2^24 elements per thread; the merging grid covers every
// window with 32 per merging thread.
TEST(ExactSumPlan, GridSizedToTheDevice) {
  using qelcuda::detail::plan_exact_sum;
  for (int sms : {1, 30, 80, 108, 132}) {
    const qelcuda::detail::device_shape shape{sms, 2048, 1024};
    for (std::int64_t n : {std::int64_t{1}, std::int64_t{1000}, std::int64_t{1} << 20,
                           std::int64_t{1} << 22, std::int64_t{1} << 40}) {
      SCOPED_TRACE(std::to_string(sms) + " SMs, n " + std::to_string(n));
      const auto p = plan_exact_sum(n, shape);
      const std::int64_t threads = p.blocks * p.block_threads;
      EXPECT_GE(p.blocks, 1);
      if (n >= std::int64_t{64} * 2 * sms * p.block_threads && n <= (std::int64_t{1} << 30)) {
        EXPECT_EQ(p.blocks, 2 * sms);
      }
      EXPECT_LE((n + threads - 1) / threads, std::int64_t{1} << 24);
      EXPECT_GE(p.merge_blocks * p.merge_block_threads * 32, threads);
    }
  }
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
