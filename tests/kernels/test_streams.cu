// A kernel fed and drained through two streams: asynchronous copies and sets on each
// stream, the kernel between them, events timing each half and one stream waiting on the
// other's event; the result checked against the host and the times for order and sanity.
// The streams are blocking ones, so the kernel (on the null stream) is ordered with both.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include <qelcuda/qelcu_backend.hpp>

namespace {

// y[i] = 3 x[i] + i over [first, first + n).
QELCU_KERNEL void triple_plus_index_kf(const int* x, int* y, int first, int n) {
  const int stride = static_cast<int>(blockDim.x * gridDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
    y[first + i] = 3 * x[first + i] + first + i;
  }
}

TEST(KernelStreams, TwoStreamsWithCopiesAndEventsGiveTheHostResult) {
  constexpr int n = 1 << 16;
  constexpr int half = n / 2;
  constexpr std::size_t half_bytes = sizeof(int) * half;
  std::vector<int> x(n);
  for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = (i * 7919) % 10007 - 5000;
  std::vector<int> out(n, -1);

  int* dx = nullptr;
  int* dy = nullptr;
  ASSERT_EQ(cudaMalloc(&dx, sizeof(int) * n), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dy, sizeof(int) * n), cudaSuccess);
  cudaStream_t s[2] = {};
  cudaEvent_t start[2] = {}, stop[2] = {};
  for (int h = 0; h < 2; ++h) {
    ASSERT_EQ(cudaStreamCreateWithFlags(&s[h], cudaStreamDefault), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&start[h]), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&stop[h]), cudaSuccess);
  }

  for (int h = 0; h < 2; ++h) {
    const int first = h * half;
    EXPECT_EQ(cudaMemsetAsync(dy + first, 0xff, half_bytes, s[h]), cudaSuccess);
    EXPECT_EQ(cudaMemcpyAsync(dx + first, x.data() + first, half_bytes, cudaMemcpyHostToDevice,
                              s[h]),
              cudaSuccess);
    EXPECT_EQ(cudaEventRecord(start[h], s[h]), cudaSuccess);
    qelcuda::launch_kernel(64, 128, triple_plus_index_kf, dx, dy, first, half);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(stop[h], s[h]), cudaSuccess);
    EXPECT_EQ(cudaMemcpyAsync(out.data() + first, dy + first, half_bytes, cudaMemcpyDeviceToHost,
                              s[h]),
              cudaSuccess);
  }
  // Stream 0 also waits for stream 1's kernel; after it, both halves are home.
  EXPECT_EQ(cudaStreamWaitEvent(s[0], stop[1], 0), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s[0]), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(s[1]), cudaSuccess);
  for (int h = 0; h < 2; ++h) {
    EXPECT_EQ(cudaStreamQuery(s[h]), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(stop[h]), cudaSuccess);
  }

  std::vector<int> want(n);
  for (int i = 0; i < n; ++i) want[static_cast<std::size_t>(i)] = 3 * x[static_cast<std::size_t>(i)] + i;
  EXPECT_EQ(out, want);

  float t[2] = {-1.0f, -1.0f};
  for (int h = 0; h < 2; ++h) {
    ASSERT_EQ(cudaEventElapsedTime(&t[h], start[h], stop[h]), cudaSuccess);
    EXPECT_TRUE(std::isfinite(t[h])) << "half " << h;
    EXPECT_GE(t[h], 0.0f) << "half " << h;
  }
  float whole = -1.0f;
  ASSERT_EQ(cudaEventElapsedTime(&whole, start[0], stop[1]), cudaSuccess);
  EXPECT_TRUE(std::isfinite(whole));
  EXPECT_GE(whole, t[0]) << "the second half ended after the first";

  for (int h = 0; h < 2; ++h) {
    EXPECT_EQ(cudaEventDestroy(start[h]), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(stop[h]), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s[h]), cudaSuccess);
  }
  EXPECT_EQ(cudaFree(dx), cudaSuccess);
  EXPECT_EQ(cudaFree(dy), cudaSuccess);
}

TEST(KernelStreams, EventsAroundKernelsAreInOrder) {
  constexpr int n = 1 << 14;
  int* dx = nullptr;
  int* dy = nullptr;
  ASSERT_EQ(cudaMalloc(&dx, sizeof(int) * n), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&dy, sizeof(int) * n), cudaSuccess);
  ASSERT_EQ(cudaMemset(dx, 0, sizeof(int) * n), cudaSuccess);
  cudaEvent_t e[3] = {};
  for (cudaEvent_t& ev : e) ASSERT_EQ(cudaEventCreate(&ev), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(e[0]), cudaSuccess);
  qelcuda::launch_kernel(16, 64, triple_plus_index_kf, dx, dy, 0, n);
  ASSERT_EQ(cudaEventRecord(e[1]), cudaSuccess);
  qelcuda::launch_kernel(16, 64, triple_plus_index_kf, dx, dy, 0, n);
  ASSERT_EQ(cudaEventRecord(e[2]), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(e[2]), cudaSuccess);
  float first = -1.0f, both = -1.0f, second = -1.0f;
  ASSERT_EQ(cudaEventElapsedTime(&first, e[0], e[1]), cudaSuccess);
  ASSERT_EQ(cudaEventElapsedTime(&second, e[1], e[2]), cudaSuccess);
  ASSERT_EQ(cudaEventElapsedTime(&both, e[0], e[2]), cudaSuccess);
  for (float v : {first, second, both}) {
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_GE(v, 0.0f);
  }
  EXPECT_GE(both, first);
  EXPECT_GE(both, second);
  for (cudaEvent_t ev : e) EXPECT_EQ(cudaEventDestroy(ev), cudaSuccess);
  EXPECT_EQ(cudaFree(dx), cudaSuccess);
  EXPECT_EQ(cudaFree(dy), cudaSuccess);
}

}  // namespace
