// Device fills of counter-based draws: equal to the element-wise draws, the same buffer for
// every grid, pieces equal to slices of longer fills, and the launchers' error reporting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device_apply.hpp"
#include <qelcuda/qelcurandom2.hpp>
#include "random2_cases.hpp"
#include "test_support.hpp"

namespace {

using namespace random2_test;

constexpr unsigned char kPoison = 0xA5;

// A device buffer of n elements, prefilled with a byte pattern so that an element nothing
// wrote shows; freed on scope exit.
template <typename T>
struct device_buffer {
  T* ptr = nullptr;
  int64_t n = 0;
  explicit device_buffer(int64_t count) : n(count) {
    EXPECT_EQ(cudaMalloc(&ptr, sizeof(T) * static_cast<std::size_t>(n)), cudaSuccess);
    poison();
  }
  ~device_buffer() { cudaFree(ptr); }
  device_buffer(const device_buffer&) = delete;
  device_buffer& operator=(const device_buffer&) = delete;
  void poison() {
    EXPECT_EQ(cudaMemset(ptr, kPoison, sizeof(T) * static_cast<std::size_t>(n)), cudaSuccess);
  }
  std::vector<T> to_host() const {
    std::vector<T> out(static_cast<std::size_t>(n));
    EXPECT_EQ(cudaMemcpy(out.data(), ptr, sizeof(T) * out.size(), cudaMemcpyDeviceToHost),
              cudaSuccess);
    return out;
  }
};

template <typename T>
std::vector<T> poisoned(int64_t n) {
  std::vector<T> v(static_cast<std::size_t>(n));
  if (!v.empty()) std::memset(v.data(), kPoison, sizeof(T) * v.size());
  return v;
}

// The element-wise draw of CASE at index `first + i` for input i, as a device functor.
template <typename Case>
struct draw_from {
  uint64_t key;
  uint64_t first;
  QELCU_HD typename Case::T operator()(const int64_t& i) const {
    return Case{}(key, first + static_cast<uint64_t>(i));
  }
};

template <typename Case>
class Random2DeviceFill : public ::testing::Test {};
TYPED_TEST_SUITE(Random2DeviceFill, all_cases);

TYPED_TEST(Random2DeviceFill, MatchesElementwiseDraws) {
  using Case = TypeParam;
  using T = typename Case::T;
  // More elements than the largest grid has threads, so threads loop.
  const int64_t n = 300007;
  std::vector<int64_t> indices(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) indices[i] = i;
  for (const start_point& p : start_points()) {
    SCOPED_TRACE(::testing::Message() << std::hex << "key 0x" << p.key << " first 0x" << p.first);
    device_buffer<T> buf(n);
    ASSERT_EQ(Case::dfill(buf.ptr, n, p.key, p.first), qelcuda::qelcu_success);
    const std::vector<T> got = buf.to_host();

    // Bit-identical to the same draws computed one per element inside a kernel.
    const std::vector<T> device_draws =
        qelcuda_test::apply_on_device<T>(indices, draw_from<Case>{p.key, p.first});
    EXPECT_EQ(first_difference(got, device_draws), -1);

    // Equal to the host's draws: bit for bit, or up to the math library's last bits.
    const std::vector<T> host = host_draws<Case>(n, p.key, p.first);
    if (Case::exact_across_sides) {
      EXPECT_EQ(first_difference(got, host), -1);
    } else {
      for (int64_t i = 0; i < n; ++i)
        ASSERT_NEAR(got[i], host[i], 1e-5 * (1.0 + std::fabs(static_cast<double>(host[i])))) << i;
    }
  }
}

TYPED_TEST(Random2DeviceFill, AnyGridGivesTheSameBuffer) {
  using Case = TypeParam;
  using T = typename Case::T;
  const int64_t n = 5003;
  const uint64_t key = 0x0123456789ABCDEFULL, first = (1ULL << 40) + 11;
  device_buffer<T> buf(n);
  ASSERT_EQ(Case::dfill(buf.ptr, n, key, first), qelcuda::qelcu_success);
  const std::vector<T> reference = buf.to_host();

  struct grid {
    int blocks;
    int threads;
  };
  for (const grid g : {grid{1, 1}, grid{1, 32}, grid{3, 7}, grid{7, 128}, grid{40, 128},
                       grid{256, 512}, grid{1000, 64}}) {
    SCOPED_TRACE(::testing::Message() << g.blocks << " x " << g.threads);
    buf.poison();
    Case::launch(g.blocks, g.threads, buf.ptr, n, key, first);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(first_difference(buf.to_host(), reference), -1);
  }
}

TYPED_TEST(Random2DeviceFill, PieceEqualsSliceOfLongerFill) {
  using Case = TypeParam;
  using T = typename Case::T;
  const uint64_t key = 99, k = ~0ULL - 2000;  // the long fill wraps past 2^64
  device_buffer<T> whole(4000);
  ASSERT_EQ(Case::dfill(whole.ptr, 4000, key, k), qelcuda::qelcu_success);
  device_buffer<T> piece(1234);
  ASSERT_EQ(Case::dfill(piece.ptr, 1234, key, k + 777), qelcuda::qelcu_success);
  const std::vector<T> w = whole.to_host();
  const std::vector<T> slice(w.begin() + 777, w.begin() + 777 + 1234);
  EXPECT_EQ(first_difference(piece.to_host(), slice), -1);
}

TYPED_TEST(Random2DeviceFill, NothingToFillWritesNothing) {
  using Case = TypeParam;
  using T = typename Case::T;
  device_buffer<T> buf(64);
  const std::string out = qelcuda_test::capture_stdout([&] {
    EXPECT_EQ(Case::dfill(buf.ptr, 0, 1, 0), qelcuda::qelcu_success);
    EXPECT_EQ(Case::dfill(buf.ptr, -5, 1, 0), qelcuda::qelcu_success);
    EXPECT_EQ(Case::dfill(nullptr, 0, 1, 0), qelcuda::qelcu_success);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(first_difference(buf.to_host(), poisoned<T>(64)), -1);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TYPED_TEST(Random2DeviceFill, NullBufferIsRefusedWithoutLaunch) {
  using Case = TypeParam;
  const std::string out = qelcuda_test::capture_stdout(
      [&] { EXPECT_EQ(Case::dfill(nullptr, 10, 1, 0), qelcuda::qelcu_failure); });
  EXPECT_EQ(out, std::string(Case::name) + ": cuda error " +
                     cudaGetErrorString(cudaErrorInvalidValue) + "\n");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Random2DeviceFillInt, EmptyRangeFillsLow) {
  device_buffer<int> buf(3000);
  EXPECT_EQ(qelcuda::random::dbuff_randint_at(buf.ptr, 3000, 42, 42, 1, 0), qelcuda::qelcu_success);
  EXPECT_EQ(buf.to_host(), std::vector<int>(3000, 42));
  buf.poison();
  EXPECT_EQ(qelcuda::random::dbuff_randint_at(buf.ptr, 3000, 42, -42, 1, 0), qelcuda::qelcu_success);
  EXPECT_EQ(buf.to_host(), std::vector<int>(3000, 42));
}

#if !defined(QELCUDA_BACKEND_CUDA)

TYPED_TEST(Random2DeviceFill, NoLaunchWhenNothingToFill) {
  using Case = TypeParam;
  const std::size_t launches = cpurt::test::op_count(cpurt::test::op::launch);
  Case::dfill(nullptr, 0, 1, 0);
  Case::dfill(nullptr, -1, 1, 0);
  qelcuda_test::capture_stdout([] { Case::dfill(nullptr, 10, 1, 0); });
  EXPECT_EQ(cpurt::test::op_count(cpurt::test::op::launch), launches);
}

TYPED_TEST(Random2DeviceFill, FailedLaunchIsReported) {
  using Case = TypeParam;
  using T = typename Case::T;
  device_buffer<T> buf(1000);
  cpurt::test::inject_failure(cpurt::test::op::launch, 1, cudaErrorLaunchFailure);
  int status = 0;
  const std::string out =
      qelcuda_test::capture_stdout([&] { status = Case::dfill(buf.ptr, 1000, 5, 0); });
  EXPECT_EQ(status, qelcuda::qelcu_failure);
  EXPECT_EQ(out, std::string(Case::name) + ": cuda error " +
                     cudaGetErrorString(cudaErrorLaunchFailure) + "\n");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // fetched and cleared by the launcher
  EXPECT_EQ(first_difference(buf.to_host(), poisoned<T>(1000)), -1);

  // The next fill works again.
  EXPECT_EQ(Case::dfill(buf.ptr, 1000, 5, 0), qelcuda::qelcu_success);
  EXPECT_EQ(first_difference(buf.to_host(), host_draws<Case>(1000, 5, 0)), -1);
}

TYPED_TEST(Random2DeviceFill, HostBufferIsRefusedByTheLaunch) {
  using Case = TypeParam;
  using T = typename Case::T;
  std::vector<T> host = poisoned<T>(100);
  int status = 0;
  const std::string out =
      qelcuda_test::capture_stdout([&] { status = Case::dfill(host.data(), 100, 5, 0); });
  EXPECT_EQ(status, qelcuda::qelcu_failure);
  EXPECT_EQ(out, std::string(Case::name) + ": cuda error " +
                     cudaGetErrorString(cudaErrorIllegalAddress) + "\n");
  EXPECT_EQ(first_difference(host, poisoned<T>(100)), -1);
}

#endif

}  // namespace
