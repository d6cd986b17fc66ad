// The failures the fault sweep found, in the shape a program meets them: a kernel that dies
// before a release, and a push after a failed write of the mirror's address table.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include <qelcuda/qelcu_backend.hpp>
#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcuarray.hpp>
#include <qelcuda/qelcurarray.hpp>
#include "device_images.hpp"
#include "test_support.hpp"

#if !defined(QELCUDA_BACKEND_CUDA)

namespace {

using cpurt::test::op;
using qelcuda::cuarray;
using qelcuda::curarray;
using qelcuda::qelcu_success;
using namespace device_images;

// A kernel that dies: cpurt leaves cudaErrorLaunchFailure on the device, and the next
// synchronising call (a copy, say) returns it once, as a GPU reports an earlier kernel's
// fault to a later call.
QELCU_KERNEL void dying_kf(int die) {
  if (die != 0) throw 1;
}

void leave_kernel_failure_pending() {
  qelcuda::launch_kernel(1, 1, dying_kf, 1);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess) << "the launch itself succeeds";
}

// Releasing a device copy right after a kernel failed: the copy of the header, which tells
// where the element storage is, is the call that receives the kernel's error.
TEST(ReleaseAfterAKernelFailure, DeviceFreeReleasesTheElementStorage) {
  cuarray<float> a;
  fill_iota(a, 8, 0.0f);
  cuarray<float>* d = nullptr;
  const std::size_t before = cpurt::test::live_blocks();
  ASSERT_EQ(a._device_send_overwrite(&d), 1);
  ASSERT_EQ(cpurt::test::live_blocks(), before + 2);
  leave_kernel_failure_pending();
  a.device_free(&d);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(cpurt::test::live_blocks(), before) << "header and element storage are both released";
  cudaGetLastError();
}

TEST(ReleaseAfterAKernelFailure, CurarrayDeviceDeleteReleasesTheDeviceTables) {
  curarray<int> a;
  make_ragged(a);
  const std::size_t before = cpurt::test::live_blocks();
  ASSERT_EQ(qelcuda::curarray_device_new(&a), qelcu_success);
  ASSERT_EQ(cpurt::test::live_blocks(), before + 6);
  leave_kernel_failure_pending();
  qelcuda::curarray_device_delete(&a);
  EXPECT_EQ(a.devptr, nullptr);
  EXPECT_EQ(cpurt::test::live_blocks(), before) << "sub-arrays, both device tables and the header";
  cudaGetLastError();
}

// A push whose write of the mirror's address table fails leaves that table naming blocks the
// push has released. The next push must not release them again: by then the allocator may
// have handed the same address to someone else.
TEST(CurarrayPushAfterAFailedTableWrite, ReleasesOnlyItsOwnBlocks) {
  curarray<int> a;
  make_ragged(a);
  ASSERT_EQ(qelcuda::curarray_device_new(&a), qelcu_success);
  a.resize_array(1, 4);  // a new device block on the next push
  a.resize_array(2, 0);  // its device block released by the next push
  // The push's copies: mirror header, address table, length table (reads); sub-arrays 1 and
  // 3; length table, address table, header (writes). The 7th is the address table write.
  cpurt::test::inject_failure(op::copy, 7, cudaErrorInvalidValue);
  EXPECT_EQ(qelcuda_test::capture_stdout([&] { qelcuda::curarray_push(&a); }),
            std::string("curarray_push cuda error: :") + cudaGetErrorString(cudaErrorInvalidValue) +
                "\n");
  // Someone else allocates: an allocator is free to reuse the address just released.
  int* other = nullptr;
  ASSERT_EQ(cudaMalloc(&other, 8), cudaSuccess);
  const std::size_t live = cpurt::test::live_blocks();
  EXPECT_EQ(qelcuda_test::capture_stdout([&] { qelcuda::curarray_push(&a); }), "");
  EXPECT_EQ(cpurt::test::live_blocks(), live) << "the second push released a block not its own";
  const int x = 5;
  EXPECT_EQ(cudaMemcpy(other, &x, sizeof x, cudaMemcpyHostToDevice), cudaSuccess)
      << "the other owner's block is still live";
  EXPECT_EQ(cudaFree(other), cudaSuccess);
  EXPECT_EQ(mirror_contents(a), host_contents(a));
  cudaGetLastError();
}

}  // namespace

#endif  // !QELCUDA_BACKEND_CUDA
