// Device fills: element e holds draw floor(e / T) + 1 of the state derived for thread
// e mod T, the caller's state ends advanced by rand_state_increment(T, ...), and runtime
// failures are printed, reported and leave nothing behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcurandom1.hpp>
#include <qelcuda/qelcurandom1_dbuff.hpp>
#include "test_support.hpp"

namespace {

// The fills are overloaded for counts wider than int: a fill passed on as a value names
// its int form.
template <typename T>
using int_count_fill = int (*)(T*, int, qelcuda::random::xs64ss_state*);

using qelcuda::random::xs64ss_state;
namespace qr = qelcuda::random;

constexpr int kPad = 64;  // elements past n that no fill may touch
constexpr unsigned char kPattern = 0xA5;

int threads_for(int n) { return (n / 131072 + 1) * 128; }

// Runs a fill into a device buffer of n + kPad elements prefilled with kPattern and
// returns the whole buffer.
template <typename T>
std::vector<T> run_device_fill(const std::function<int(T*, int, xs64ss_state*)>& fill, int n,
                               xs64ss_state* st, int* status) {
  const std::size_t count = static_cast<std::size_t>(n) + kPad;
  T* d = nullptr;
  EXPECT_EQ(cudaMalloc(&d, count * sizeof(T)), cudaSuccess);
  EXPECT_EQ(cudaMemset(d, kPattern, count * sizeof(T)), cudaSuccess);
  *status = fill(d, n, st);
  std::vector<T> out(count);
  EXPECT_EQ(cudaMemcpy(out.data(), d, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  return out;
}

template <typename T>
bool is_pattern(const T& v) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  for (unsigned char c : b) {
    if (c != kPattern) return false;
  }
  return true;
}

template <typename T>
struct device_case {
  const char* name;
  std::function<int(T*, int, xs64ss_state*)> fill;
  std::function<T(xs64ss_state*)> draw;
  bool exact;  // bit-identical to the host draw on every device
};

template <typename T>
void check_device_layout(const device_case<T>& c, int n, std::uint32_t seed) {
  SCOPED_TRACE(std::string(c.name) + " n " + std::to_string(n));
  const xs64ss_state start(seed);
  xs64ss_state st = start;
  int status = 0;
  const std::vector<T> got = run_device_fill(c.fill, n, &st, &status);
  EXPECT_EQ(status, qelcuda::qelcu_success);

  const int t_count = threads_for(n);
  std::vector<T> want(static_cast<std::size_t>(n));
  for (int t = 0; t < t_count && t < n; ++t) {
    xs64ss_state s = start;
    qr::rand_state_increment(t, &s);
    for (std::int64_t e = t; e < n; e += t_count) want[e] = c.draw(&s);
  }
  for (int e = 0; e < n; ++e) {
    if (c.exact) {
      ASSERT_EQ(std::memcmp(&got[e], &want[e], sizeof(T)), 0) << "element " << e;
    } else {
      const double g = static_cast<double>(got[e]);
      const double w = static_cast<double>(want[e]);
      const double tol = (sizeof(T) == 4 ? 1e-5 : 1e-13) * (1.0 + std::fabs(w));
      ASSERT_NEAR(g, w, tol) << "element " << e;
    }
  }
  for (int e = n; e < n + kPad; ++e) ASSERT_TRUE(is_pattern(got[e])) << "past the end, element " << e;

  xs64ss_state after = start;
  qr::rand_state_increment(t_count, &after);
  EXPECT_EQ(st, after);
}

// Normals on the CPU runtime are host code and exact; on a GPU they agree up to the last
// bits of the device's logarithm and cosine.
#if defined(QELCUDA_BACKEND_CUDA)
constexpr bool kNormalsExact = false;
#else
constexpr bool kNormalsExact = true;
#endif

device_case<float> randf_case() {
  return {"dbuff_randf", int_count_fill<float>(qr::dbuff_randf), [](xs64ss_state* s) { return qr::randf(s); }, true};
}
device_case<double> rand_case() {
  return {"dbuff_rand", int_count_fill<double>(qr::dbuff_rand), [](xs64ss_state* s) { return qr::rand(s); }, true};
}
device_case<float> randnf_case() {
  return {"dbuff_randnf", int_count_fill<float>(qr::dbuff_randnf), [](xs64ss_state* s) { return qr::randnf(s); },
          kNormalsExact};
}
device_case<double> randn_case() {
  return {"dbuff_randn", int_count_fill<double>(qr::dbuff_randn), [](xs64ss_state* s) { return qr::randn(s); },
          kNormalsExact};
}
device_case<int> randint_case(int low, int high) {
  return {"dbuff_randint",
          [low, high](int* b, int n, xs64ss_state* s) { return qr::dbuff_randint(b, n, low, high, s); },
          [low, high](xs64ss_state* s) { return qr::randint(low, high, s); }, true};
}

class DeviceFillSizes : public ::testing::TestWithParam<int> {};

TEST_P(DeviceFillSizes, EveryFillFollowsTheLayout) {
  const int n = GetParam();
  check_device_layout(randf_case(), n, 1u);
  check_device_layout(randint_case(0, 10), n, 2u);
  check_device_layout(randint_case(-300, 70000), n, 3u);
  check_device_layout(rand_case(), n, 4u);
  check_device_layout(randnf_case(), n, 5u);
  check_device_layout(randn_case(), n, 6u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DeviceFillSizes, ::testing::Values(0, 131071, 131072, 16777216),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return "n" + std::to_string(i.param);
                         });

TEST(DeviceFill, ElementTIsTheSecondDrawOfStateZero) {
  const int n = 16777216;
  const int t_count = threads_for(n);
  ASSERT_EQ(t_count, 16512);  // 129 blocks of 128 threads
  xs64ss_state st(0u);
  int status = 0;
  const auto got = run_device_fill<float>(int_count_fill<float>(qr::dbuff_randf), n, &st, &status);
  ASSERT_EQ(status, qelcuda::qelcu_success);
  xs64ss_state s(0u);
  qr::rand_state_increment(0, &s);
  EXPECT_EQ(got[0], qr::randf(&s));
  EXPECT_EQ(got[t_count], qr::randf(&s));
}

TEST(DeviceFill, SameStateTwiceGivesTheSameBuffer) {
  const int n = 500000;
  xs64ss_state a(8u), b(8u);
  int sa = 0, sb = 0;
  const auto first = run_device_fill<int>(
      [](int* d, int m, xs64ss_state* s) { return qr::dbuff_randint(d, m, 0, 10, s); }, n, &a, &sa);
  const auto second = run_device_fill<int>(
      [](int* d, int m, xs64ss_state* s) { return qr::dbuff_randint(d, m, 0, 10, s); }, n, &b, &sb);
  EXPECT_EQ(first, second);
  EXPECT_EQ(a, b);
  for (int e = 0; e < n; ++e) ASSERT_TRUE(first[e] >= 0 && first[e] <= 9);
}

TEST(DeviceFill, NullStateDrawsFromAndAdvancesTheGlobalState) {
  const int n = 300000;
  qr::rand_seed(4);
  int status = 0;
  xs64ss_state* null_state = nullptr;
  const auto got = run_device_fill<float>(int_count_fill<float>(qr::dbuff_randf), n, null_state, &status);
  ASSERT_EQ(status, qelcuda::qelcu_success);
  xs64ss_state after(4u);
  qr::rand_state_increment(threads_for(n), &after);
  EXPECT_EQ(qr::global_randstate, after);
  xs64ss_state explicit_state(4u);
  const auto again = run_device_fill<float>(int_count_fill<float>(qr::dbuff_randf), n, &explicit_state, &status);
  EXPECT_EQ(got, again);
}

// ---- runtime failures (CPU runtime fault injection) --------------------------------------

#if !defined(QELCUDA_BACKEND_CUDA)

// The five launchers over untyped device memory.
struct launcher {
  const char* name;
  int element_size;
  std::function<int(void*, int, xs64ss_state*)> fill;
};

std::vector<launcher> launchers() {
  return {
      {"dbuff_randf", 4, [](void* b, int n, xs64ss_state* s) { return qr::dbuff_randf(static_cast<float*>(b), n, s); }},
      {"dbuff_rand", 8, [](void* b, int n, xs64ss_state* s) { return qr::dbuff_rand(static_cast<double*>(b), n, s); }},
      {"dbuff_randnf", 4, [](void* b, int n, xs64ss_state* s) { return qr::dbuff_randnf(static_cast<float*>(b), n, s); }},
      {"dbuff_randn", 8, [](void* b, int n, xs64ss_state* s) { return qr::dbuff_randn(static_cast<double*>(b), n, s); }},
      {"dbuff_randint", 4, [](void* b, int n, xs64ss_state* s) { return qr::dbuff_randint(static_cast<int*>(b), n, 0, 10, s); }},
  };
}

struct failure_case {
  const char* name;
  cpurt::test::op kind;  // which runtime call fails (the first of its kind in the fill)
  cudaError_t error;
  bool launches;         // whether the fill still reaches its launch
};

const failure_case kFailures[] = {
    {"state allocation", cpurt::test::op::alloc, cudaErrorMemoryAllocation, false},
    {"state copy", cpurt::test::op::copy, cudaErrorInvalidValue, false},
    {"launch", cpurt::test::op::launch, cudaErrorLaunchFailure, true},
};

TEST(DeviceFillFailure, EachRuntimeFailureIsPrintedReportedAndReleased) {
  const int n = 200000;
  for (const launcher& l : launchers()) {
    for (const failure_case& f : kFailures) {
      SCOPED_TRACE(std::string(l.name) + ", failing " + f.name);
      void* d = nullptr;
      ASSERT_EQ(cudaMalloc(&d, static_cast<std::size_t>(n) * l.element_size), cudaSuccess);
      const std::size_t blocks_before = cpurt::test::live_blocks();
      const std::size_t launches_before = cpurt::test::op_count(cpurt::test::op::launch);
      xs64ss_state st(12u);
      int status = 0;
      cpurt::test::inject_failure(f.kind, 1, f.error);
      const std::string out = qelcuda_test::capture_stdout([&] { status = l.fill(d, n, &st); });
      cpurt::test::clear_failures();

      EXPECT_EQ(status, qelcuda::qelcu_failure);
      EXPECT_EQ(out, std::string("dbuff_randf: cuda error ") + cudaGetErrorString(f.error) + "\n");
      EXPECT_EQ(cpurt::test::live_blocks(), blocks_before);  // the state array is gone
      EXPECT_EQ(cpurt::test::op_count(cpurt::test::op::launch) - launches_before,
                f.launches ? 1u : 0u);
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the error was fetched
      xs64ss_state after(12u);
      qr::rand_state_increment(threads_for(n), &after);
      EXPECT_EQ(st, after);
      EXPECT_EQ(cudaFree(d), cudaSuccess);
    }
  }
}

TEST(DeviceFillFailure, HostBufferFailsTheLaunch) {
  std::vector<double> host(1000);
  for (const launcher& l : launchers()) {
    SCOPED_TRACE(l.name);
    xs64ss_state st(1u);
    int status = 0;
    const std::string out = qelcuda_test::capture_stdout([&] { status = l.fill(host.data(), 1000, &st); });
    EXPECT_EQ(status, qelcuda::qelcu_failure);
    EXPECT_EQ(out, std::string("dbuff_randf: cuda error ") + cudaGetErrorString(cudaErrorIllegalAddress) + "\n");
    EXPECT_EQ(cpurt::test::live_blocks(), 0u);
  }
}

TEST(DeviceFillFailure, NullBufferIsRefusedWithoutALaunch) {
  for (const launcher& l : launchers()) {
    SCOPED_TRACE(l.name);
    const std::size_t launches_before = cpurt::test::op_count(cpurt::test::op::launch);
    xs64ss_state st(1u);
    int status = 0;
    const std::string out = qelcuda_test::capture_stdout([&] { status = l.fill(nullptr, 1000, &st); });
    EXPECT_EQ(status, qelcuda::qelcu_failure);
    EXPECT_EQ(out, std::string("dbuff_randf: cuda error ") + cudaGetErrorString(cudaErrorInvalidValue) + "\n");
    EXPECT_EQ(cpurt::test::op_count(cpurt::test::op::launch), launches_before);
    EXPECT_EQ(cpurt::test::live_blocks(), 0u);
    // The caller's state, or global_randstate for a null one, is not stepped.
    EXPECT_EQ(st, xs64ss_state(1u));
    qr::rand_seed(5);
    EXPECT_EQ(qelcuda_test::capture_stdout([&] { status = l.fill(nullptr, 1000, nullptr); }), out);
    EXPECT_EQ(status, qelcuda::qelcu_failure);
    EXPECT_EQ(qr::global_randstate, xs64ss_state(5u));
    // With nothing to write a null buffer is fine.
    EXPECT_EQ(l.fill(nullptr, 0, &st), qelcuda::qelcu_success);
  }
}

#endif  // !QELCUDA_BACKEND_CUDA

}  // namespace
