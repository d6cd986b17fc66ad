#include <gtest/gtest.h>

#include <vector>

#include "qelcu_backend.hpp"

namespace {

QELCU_KERNEL void write_index_kf(int* out, int n) {
  int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  while (i < n) {
    out[i] = i;
    i += static_cast<int>(blockDim.x * gridDim.x);
  }
}

TEST(Launch, GridStrideKernelWritesEveryElement) {
  const int n = 100000;
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, n * sizeof(int)), cudaSuccess);
  qelcuda::launch_kernel(7, 128, write_index_kf, d, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<int> h(n, -1);
  ASSERT_EQ(cudaMemcpy(h.data(), d, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < n; ++i) ASSERT_EQ(h[i], i);
  ASSERT_EQ(cudaFree(d), cudaSuccess);
}

}  // namespace

#include "device_apply.hpp"

namespace {
struct twice {
  QELCU_HD double operator()(const double& x) const { return 2 * x; }
};

TEST(Launch, ApplyOnDeviceMatchesHost) {
  std::vector<double> in{1.0, -2.5, 1e300};
  EXPECT_EQ(qelcuda_test::apply_on_device<double>(in, twice{}),
            qelcuda_test::apply_on_host<double>(in, twice{}));
}
}  // namespace
