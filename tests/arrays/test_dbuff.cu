// dbuff_sum, dbuff_minmax, dbuff_setall: results, the launch geometry seen through the
// rounding and NaN rules, and the failure paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "array_test_util.hpp"
#include <qelcuda/qelcu_cudafunctions.hpp>
#include <qelcuda/qelcuarray_dops.hpp>
#include "rounding_sensitive.hpp"
#include "test_support.hpp"

namespace {

using arrays_test::bits_of;
using arrays_test::device_buffer;
using qelcuda_test::rounding_sensitive;

// The documented order: partial j sums elements j, j + P, ... in order; partials in index order.
float reference_sum(const std::vector<float>& v, int partials) {
  float total = 0.0f;
  for (int j = 0; j < partials; ++j) {
    float p = 0.0f;
    for (std::size_t k = static_cast<std::size_t>(j); k < v.size(); k += partials) p = p + v[k];
    total = total + p;
  }
  return total;
}

TEST(DbuffSum, KnownSums) {
  struct row {
    const char* name;
    std::vector<float> values;
    float sum;
  };
  std::vector<float> ramp(1000);
  for (int i = 0; i < 1000; ++i) ramp[i] = static_cast<float>(i);
  const std::vector<row> rows = {
      {"0 .. 999", ramp, 499500.0f},
      {"100 ones", std::vector<float>(100, 1.0f), 100.0f},
      {"101 ones", std::vector<float>(101, 1.0f), 101.0f},
      {"one element", {-2.5f}, -2.5f},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    device_buffer<float> d(r.values);
    EXPECT_EQ(qelcuda::dbuff_sum(d.get(), static_cast<int>(r.values.size())), r.sum);
  }
}

// n and the number of partials the geometry table gives for it.
struct geometry_row {
  int n;
  int partials;
};

TEST(DbuffSum, RoundingFollowsTheGeometryTable) {
  const std::vector<geometry_row> rows = {
      {100, 1}, {101, 30}, {1000, 100}, {1000000, 3160}, {3000000, 5120},
  };
  for (const geometry_row& r : rows) {
    SCOPED_TRACE(r.n);
    const std::vector<float> v = rounding_sensitive(r.n);
    const float expected = reference_sum(v, r.partials);
    // The data must tell the geometry apart from its neighbours for the check to mean much.
    EXPECT_NE(bits_of(expected), bits_of(reference_sum(v, r.partials + 1)));
    device_buffer<float> d(v);
    EXPECT_EQ(bits_of(qelcuda::dbuff_sum(d.get(), r.n)), bits_of(expected));
  }
}

TEST(DbuffMinmax, KnownExtremes) {
  struct row {
    const char* name;
    std::vector<float> values;
    float lo, hi;
  };
  const std::vector<row> rows = {
      {"four values", {3.0f, -7.0f, 12.0f, 0.0f}, -7.0f, 12.0f},
      {"single", {5.0f}, 5.0f, 5.0f},
      {"NaN not first is ignored", {1.0f, NAN, -4.0f, 9.0f}, -4.0f, 9.0f},
      {"infinities", {-INFINITY, 0.0f, INFINITY}, -INFINITY, INFINITY},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    device_buffer<float> d(r.values);
    float lo = 99.0f, hi = 99.0f;
    qelcuda::dbuff_minmax(d.get(), static_cast<int>(r.values.size()), &lo, &hi);
    EXPECT_EQ(lo, r.lo);
    EXPECT_EQ(hi, r.hi);
  }
}

TEST(DbuffMinmax, NaNAtIndexZeroMakesBothNaN) {
  for (int n : {1, 4, 1000}) {
    SCOPED_TRACE(n);
    std::vector<float> v(static_cast<std::size_t>(n), 2.0f);
    v[0] = NAN;
    device_buffer<float> d(v);
    float lo = 0.0f, hi = 0.0f;
    qelcuda::dbuff_minmax(d.get(), n, &lo, &hi);
    EXPECT_TRUE(std::isnan(lo));
    EXPECT_TRUE(std::isnan(hi));
  }
}

// A NaN as the first element of thread P - 1 hides that thread's other elements (here a
// larger maximum and a smaller minimum); a NaN as thread 0's second element is passed over.
// Any other thread count would let the hidden extremes through.
TEST(DbuffMinmax, NaNMasksFollowTheGeometryTable) {
  const std::vector<geometry_row> rows = {
      {26, 25}, {49, 25}, {100, 50}, {101, 50}, {1000, 150}, {1000000, 5000}, {10000000, 12800},
  };
  for (const geometry_row& r : rows) {
    SCOPED_TRACE(r.n);
    const int p = r.partials;
    std::vector<float> v(static_cast<std::size_t>(r.n), 0.5f);
    v[0] = 50.0f;
    v[1] = -50.0f;
    v[p - 1] = NAN;
    if (2 * p - 1 < r.n) v[2 * p - 1] = 100.0f;
    if (3 * p - 1 < r.n) v[3 * p - 1] = -100.0f;
    if (p < r.n) v[p] = NAN;
    device_buffer<float> d(v);
    float lo = 0.0f, hi = 0.0f;
    qelcuda::dbuff_minmax(d.get(), r.n, &lo, &hi);
    EXPECT_EQ(hi, 50.0f);
    EXPECT_EQ(lo, -50.0f);
  }
}

TEST(DbuffMinmax, EmptyInputsAndNullOutputs) {
  device_buffer<float> d(std::vector<float>{3.0f, -7.0f, 12.0f, 0.0f});
  float lo = 99.0f, hi = 99.0f;
  qelcuda::dbuff_minmax(d.get(), 0, &lo, &hi);
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 0.0f);
  lo = hi = 99.0f;
  qelcuda::dbuff_minmax<float>(nullptr, 4, &lo, &hi);
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 0.0f);
  hi = 99.0f;
  qelcuda::dbuff_minmax<float>(d.get(), 4, nullptr, &hi);
  EXPECT_EQ(hi, 12.0f);
  lo = 99.0f;
  qelcuda::dbuff_minmax<float>(d.get(), 4, &lo, nullptr);
  EXPECT_EQ(lo, -7.0f);
  qelcuda::dbuff_minmax(d.get(), 4, static_cast<float*>(nullptr), static_cast<float*>(nullptr));
}

TEST(DbuffSetall, FillsEveryElement) {
  struct row {
    int n, blocks, threads;
  };
  for (const row& r : {row{1000000, 256, 512}, row{1000, 3, 7}, row{5, 1, 1}}) {
    SCOPED_TRACE(r.n);
    device_buffer<float> d(std::vector<float>(static_cast<std::size_t>(r.n) + 1, -1.0f));
    const std::string printed = qelcuda_test::capture_stdout(
        [&] { qelcuda::dbuff_setall(d.get(), r.n, 2.5f, r.blocks, r.threads); });
    EXPECT_EQ(printed, "");
    const std::vector<float> out = d.read();
    for (int i = 0; i < r.n; ++i) ASSERT_EQ(out[i], 2.5f) << i;
    EXPECT_EQ(out[r.n], -1.0f);  // the element past n is not touched
  }
}

TEST(DbuffSetall, ZeroBlocksReportsAndLeavesTheBufferAlone) {
  device_buffer<float> d(std::vector<float>(64, -1.0f));
  const std::string printed =
      qelcuda_test::capture_stdout([&] { qelcuda::dbuff_setall(d.get(), 64, 2.5f, 0, 512); });
  EXPECT_EQ(printed, std::string("qelcu::dbuff_setall error: ") +
                         cudaGetErrorString(cudaErrorInvalidConfiguration) + "\n");
  for (float x : d.read()) EXPECT_EQ(x, -1.0f);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the error was taken
}

// The forms with a status tell a failure apart from a result: the plain forms print and
// take the error, so cuda_errortrap afterwards reports nothing.
TEST(DbuffStatus, SuccessAndTheLaunchSizeTheDeviceRefuses) {
  device_buffer<float> d(std::vector<float>{3.0f, -7.0f, 12.0f, 0.0f});
  cudaError_t error = cudaErrorUnknown;
  float sum = 0.0f;
  EXPECT_EQ(qelcuda::dbuff_sum(d.get(), 4, &sum, &error), qelcuda::qelcu_success);
  EXPECT_EQ(sum, 8.0f);
  EXPECT_EQ(error, cudaSuccess);
  float lo = 0.0f, hi = 0.0f;
  error = cudaErrorUnknown;
  EXPECT_EQ(qelcuda::dbuff_minmax(d.get(), 4, &lo, &hi, &error), qelcuda::qelcu_success);
  EXPECT_EQ(lo, -7.0f);
  EXPECT_EQ(hi, 12.0f);
  EXPECT_EQ(error, cudaSuccess);
  EXPECT_EQ(qelcuda::dbuff_sum(d.get(), 4, static_cast<float*>(nullptr), &error),
            qelcuda::qelcu_failure);
  EXPECT_EQ(qelcuda::dbuff_sum(d.get(), 0, &sum, nullptr), qelcuda::qelcu_success);
  EXPECT_EQ(sum, 0.0f);

  int status = 0;
  const std::string printed = qelcuda_test::capture_stdout(
      [&] { status = qelcuda::dbuff_setall(d.get(), 4, 2.5f, 0, 512, &error); });
  EXPECT_EQ(status, qelcuda::qelcu_failure);
  EXPECT_EQ(error, cudaErrorInvalidConfiguration);
  EXPECT_EQ(printed, std::string("qelcu::dbuff_setall error: ") +
                         cudaGetErrorString(cudaErrorInvalidConfiguration) + "\n");
  EXPECT_EQ(d.read(), (std::vector<float>{3.0f, -7.0f, 12.0f, 0.0f}));
  EXPECT_EQ(qelcuda::dbuff_setall(d.get(), 4, 2.5f, 1, 4, nullptr), qelcuda::qelcu_success);
  EXPECT_EQ(d.read(), std::vector<float>(4, 2.5f));
  // The plain form took the error: nothing is pending afterwards.
  qelcuda_test::capture_stdout([&] { qelcuda::dbuff_setall(d.get(), 4, 1.0f, 0, 512); });
  EXPECT_EQ(qelcuda_test::capture_stdout([&] { EXPECT_EQ(qelcuda::cuda_errortrap("after"), 0); }), "");
}

#if !defined(QELCUDA_BACKEND_CUDA)
using cpurt::test::inject_failure;
using cpurt::test::op;
using cpurt::test::op_count;

TEST(DbuffOps, NothingToDoLaunchesNothing) {
  device_buffer<float> d(std::vector<float>{1.0f, 2.0f});
  const std::size_t launches = op_count(op::launch);
  const std::size_t allocs = op_count(op::alloc);
  EXPECT_EQ(qelcuda::dbuff_sum(d.get(), 0), 0.0f);
  EXPECT_EQ(qelcuda::dbuff_sum(d.get(), -5), 0.0f);
  EXPECT_EQ(qelcuda::dbuff_sum<float>(nullptr, 2), 0.0f);
  float lo = 1.0f, hi = 1.0f;
  qelcuda::dbuff_minmax(d.get(), -1, &lo, &hi);
  qelcuda::dbuff_setall(d.get(), 0, 3.0f, 1, 1);
  qelcuda::dbuff_setall<float>(nullptr, 2, 3.0f, 1, 1);
  EXPECT_EQ(op_count(op::launch), launches);
  EXPECT_EQ(op_count(op::alloc), allocs);
  EXPECT_EQ(d.read(), (std::vector<float>{1.0f, 2.0f}));
}

TEST(DbuffOps, OneThreadForSmallSums) {
  // One partial: the launch has one block of one thread, so one partial copies back.
  device_buffer<float> d(std::vector<float>(100, 1.0f));
  const std::size_t launches = op_count(op::launch);
  EXPECT_EQ(qelcuda::dbuff_sum(d.get(), 100), 100.0f);
  EXPECT_EQ(op_count(op::launch), launches + 1);
}

struct alloc_failure_case {
  const char* name;
  op kind;
  std::size_t k;
  bool launches;
};

TEST(DbuffOps, SumFailuresPrintAndReturnZero) {
  const std::vector<alloc_failure_case> cases = {
      {"partials allocation", op::alloc, 1, false},
      {"partials copy back", op::copy, 1, true},
  };
  device_buffer<float> d(std::vector<float>(1000, 1.0f));
  for (const alloc_failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t launches = op_count(op::launch);
    inject_failure(c.kind, c.k, cudaErrorMemoryAllocation);
    float sum = -1.0f;
    const std::string printed =
        qelcuda_test::capture_stdout([&] { sum = qelcuda::dbuff_sum(d.get(), 1000); });
    EXPECT_EQ(printed, std::string("qelcu::dbuff_sum error: ") +
                           cudaGetErrorString(cudaErrorMemoryAllocation) + "\n");
    EXPECT_EQ(sum, 0.0f);
    EXPECT_EQ(op_count(op::launch), launches + (c.launches ? 1 : 0));
    EXPECT_EQ(cpurt::test::live_blocks(), 1u);  // only the caller's buffer
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}

TEST(DbuffOps, MinmaxFailuresPrintAndStoreZero) {
  const std::vector<alloc_failure_case> cases = {
      {"maxima allocation", op::alloc, 1, false},
      {"minima allocation", op::alloc, 2, false},
      {"maxima copy back", op::copy, 1, true},
      {"minima copy back", op::copy, 2, true},
  };
  device_buffer<float> d(std::vector<float>{3.0f, -7.0f, 12.0f, 0.0f});
  for (const alloc_failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t launches = op_count(op::launch);
    inject_failure(c.kind, c.k, cudaErrorMemoryAllocation);
    float lo = 99.0f, hi = 99.0f;
    const std::string printed =
        qelcuda_test::capture_stdout([&] { qelcuda::dbuff_minmax(d.get(), 4, &lo, &hi); });
    EXPECT_EQ(printed, std::string("qelcu::dbuff_minmax error: ") +
                           cudaGetErrorString(cudaErrorMemoryAllocation) + "\n");
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 0.0f);
    EXPECT_EQ(op_count(op::launch), launches + (c.launches ? 1 : 0));
    EXPECT_EQ(cpurt::test::live_blocks(), 1u);
  }
}

TEST(DbuffOps, LaunchFailuresArePrinted) {
  device_buffer<float> d(std::vector<float>(1000, 1.0f));
  const std::string failure =
      std::string(cudaGetErrorString(cudaErrorLaunchFailure)) + "\n";
  inject_failure(op::launch, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(qelcuda_test::capture_stdout([&] { qelcuda::dbuff_sum(d.get(), 1000); }),
            "qelcu::dbuff_sum error: " + failure);
  float lo, hi;
  inject_failure(op::launch, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(qelcuda_test::capture_stdout([&] { qelcuda::dbuff_minmax(d.get(), 1000, &lo, &hi); }),
            "qelcu::dbuff_minmax error: " + failure);
  inject_failure(op::launch, 1, cudaErrorLaunchFailure);
  EXPECT_EQ(qelcuda_test::capture_stdout([&] { qelcuda::dbuff_setall(d.get(), 1000, 0.0f, 2, 2); }),
            "qelcu::dbuff_setall error: " + failure);
  EXPECT_EQ(cpurt::test::live_blocks(), 1u);
}

TEST(DbuffStatus, InjectedFailuresGiveTheirError) {
  struct row {
    const char* name;
    op kind;
    std::size_t k;
    cudaError_t error;
    int which;  // 0 sum, 1 minmax, 2 setall
  };
  const row rows[] = {
      {"sum: partials allocation", op::alloc, 1, cudaErrorMemoryAllocation, 0},
      {"sum: launch", op::launch, 1, cudaErrorLaunchFailure, 0},
      {"sum: copy back", op::copy, 1, cudaErrorLaunchFailure, 0},
      {"minmax: minima allocation", op::alloc, 2, cudaErrorMemoryAllocation, 1},
      {"minmax: launch", op::launch, 1, cudaErrorLaunchFailure, 1},
      {"minmax: second copy back", op::copy, 2, cudaErrorLaunchFailure, 1},
      {"setall: launch", op::launch, 1, cudaErrorLaunchFailure, 2},
  };
  device_buffer<float> d(std::vector<float>(100000, 1.0f));
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    inject_failure(r.kind, r.k, r.error);
    cudaError_t error = cudaSuccess;
    int status = 0;
    float a = 0.0f, b = 0.0f;
    qelcuda_test::capture_stdout([&] {
      if (r.which == 0) status = qelcuda::dbuff_sum(d.get(), 100000, &a, &error);
      if (r.which == 1) status = qelcuda::dbuff_minmax(d.get(), 100000, &a, &b, &error);
      if (r.which == 2) status = qelcuda::dbuff_setall(d.get(), 100000, 0.0f, 4, 32, &error);
    });
    EXPECT_EQ(status, qelcuda::qelcu_failure);
    EXPECT_EQ(error, r.error);
    EXPECT_EQ(cpurt::test::live_blocks(), 1u);
    cpurt::test::clear_failures();
  }
}

TEST(DbuffOps, ResultsDoNotDependOnBlockOrder) {
  const std::vector<float> v = rounding_sensitive(200000);
  device_buffer<float> d(v);
  const float pooled = qelcuda::dbuff_sum(d.get(), 200000);
  cpurt::test::set_schedule(cpurt::test::schedule::shuffled, 12345);
  EXPECT_EQ(bits_of(qelcuda::dbuff_sum(d.get(), 200000)), bits_of(pooled));
}
#endif

}  // namespace
