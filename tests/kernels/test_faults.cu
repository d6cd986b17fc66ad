// Kernel faults cpurt reports: a barrier that not every thread of the block reaches, warp
// functions whose lanes do not all arrive or break the rules, shared memory read or written
// outside its bounds (the AddressSanitizer build), device memory overrun or used after it
// was freed from inside kernels that wait at barriers, and an exception that escapes a
// thread while others wait. On a GPU the first ones hang or are undefined, so these run on
// the cpu backend only.
#include <gtest/gtest.h>

#include "kernel_test_util.hpp"
#include <qelcuda/qelcu_backend.hpp>

#if defined(QELCUDA_BACKEND_CUDA)

TEST(KernelFaults, AreCheckedByTheCpuStandInOnly) {
  GTEST_SKIP() << "a GPU hangs or gives undefined results where cpurt reports a fault";
}

#else

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kernel_test::device_buffer;
using kernel_test::expect_ran;
using kernel_test::kAsan;

class KernelFaults : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The first words of every barrier fault.
std::string barrier_fault(const std::string& block, const std::string& kernel) {
  return "cpurt: barrier not reached by every thread in block \\(" + block + "\\) of kernel " +
         ".*" + kernel + ".*: ";
}

// Thread 5 of block 1 returns before the barrier the others wait at.
QELCU_KERNEL void early_return_kf(int* out) {
  if (blockIdx.x == 1 && threadIdx.x == 5) return;
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

TEST_F(KernelFaults, AThreadThatExitsBeforeABarrierIsReported) {
  device_buffer<int> d(3 * 64);
  int* p = d.get();
  EXPECT_DEATH(qelcuda::launch_kernel(dim3(3), dim3(64), 0, nullptr, early_return_kf, p),
               barrier_fault("1, 0, 0", "early_return_kf") +
                   "thread \\(5, 0, 0\\) exited while 63 wait at .*test_faults.cu:[0-9]+");
}

// The first thread to meet a barrier is not thread 0: the threads before it have exited.
QELCU_KERNEL void late_barrier_kf(int* out) {
  if (threadIdx.x >= 3) __syncthreads();
  out[threadIdx.x] = 1;
}

TEST_F(KernelFaults, ABarrierOnlyLaterThreadsMeetIsReported) {
  device_buffer<int> d(32);
  int* p = d.get();
  EXPECT_DEATH(qelcuda::launch_kernel(dim3(1), dim3(32), 0, nullptr, late_barrier_kf, p),
               barrier_fault("0, 0, 0", "late_barrier_kf") + "thread \\(0, 0, 0\\) exited");
}

// Two halves of a block at two different barriers.
QELCU_KERNEL void two_barriers_kf(int* out) {
  if (threadIdx.y == 0) {
    __syncthreads();
  } else {
    __syncthreads();
  }
  out[threadIdx.x] = 1;
}

TEST_F(KernelFaults, ThreadsAtDifferentBarriersAreReported) {
  device_buffer<int> d(8);
  int* p = d.get();
  EXPECT_DEATH(qelcuda::launch_kernel(dim3(1), dim3(4, 2), 0, nullptr, two_barriers_kf, p),
               barrier_fault("0, 0, 0", "two_barriers_kf") +
                   "thread \\(0, 1, 0\\) waits at the barrier at .*test_faults.cu:[0-9]+, the "
                   "others at .*test_faults.cu:[0-9]+");
}

// Lane 3 waits at a barrier while the rest of its warp waits for it in a shuffle.
QELCU_KERNEL void shuffle_against_barrier_kf(int* out) {
  int v = static_cast<int>(threadIdx.x);
  if (threadIdx.x == 3) {
    __syncthreads();
  } else {
    v = __shfl_sync(0xffffffffu, v, 0);
  }
  out[threadIdx.x] = v;
}

TEST_F(KernelFaults, AShuffleALaneNeverJoinsIsReported) {
  device_buffer<int> d(32);
  int* p = d.get();
  EXPECT_DEATH(qelcuda::launch_kernel(dim3(1), dim3(32), 0, nullptr, shuffle_against_barrier_kf, p),
               "cpurt: barrier not reached by every thread in block \\(0, 0, 0\\) of kernel "
               ".*shuffle_against_barrier_kf.*: thread \\(0, 0, 0\\) waits in __shfl_sync");
}

// Lanes of one warp in a vote with two different masks that overlap.
QELCU_KERNEL void mixed_masks_kf(unsigned* out) {
  const unsigned mask = threadIdx.x < 8 ? 0xffffffffu : 0xffffff00u;
  out[threadIdx.x] = __ballot_sync(mask, 1);
}

// A lane whose mask does not name itself.
QELCU_KERNEL void foreign_mask_kf(unsigned* out) { out[threadIdx.x] = __ballot_sync(0x1u, 1); }

TEST_F(KernelFaults, WarpFunctionsAgainstTheirRulesAreReported) {
  device_buffer<unsigned> d(32);
  unsigned* p = d.get();
  EXPECT_DEATH(qelcuda::launch_kernel(dim3(1), dim3(32), 0, nullptr, mixed_masks_kf, p),
               "cpurt: warp function called against its rules in block \\(0, 0, 0\\) of kernel "
               ".*mixed_masks_kf.*: thread \\(8, 0, 0\\) calls __ballot_sync \\(mask 0xffffff00\\)"
               " at .* while lane 0 of its warp waits in __ballot_sync \\(mask 0xffffffff\\)");
  EXPECT_DEATH(qelcuda::launch_kernel(dim3(1), dim3(2), 0, nullptr, foreign_mask_kf, p),
               "cpurt: warp function called against its rules .*: thread \\(1, 0, 0\\) calls "
               "__ballot_sync at .* with a mask that does not name its own lane");
}

// ---------------------------------------------------------------------------------------
// Shared memory out of bounds (AddressSanitizer build).

QELCU_KERNEL void static_shared_overrun_kf(int* out, int past) {
  __shared__ int tile[64];
  tile[threadIdx.x] = static_cast<int>(threadIdx.x);
  __syncthreads();
  out[threadIdx.x] = tile[threadIdx.x + static_cast<unsigned>(past)];
}

// The same through a pointer, which only the redzone can catch.
QELCU_KERNEL void static_shared_through_pointer_kf(int* out, int past) {
  __shared__ int tile[64];
  int* volatile row = tile;
  row[threadIdx.x] = static_cast<int>(threadIdx.x);
  __syncthreads();
  out[threadIdx.x] = row[threadIdx.x + static_cast<unsigned>(past)];
}

QELCU_KERNEL void dynamic_shared_overrun_kf(int* out, int past) {
  QELCU_DYNAMIC_SHARED(int, area);
  area[threadIdx.x] = static_cast<int>(threadIdx.x);
  __syncthreads();
  out[threadIdx.x] = area[threadIdx.x + static_cast<unsigned>(past)];
}

TEST_F(KernelFaults, SharedMemoryOutOfBoundsIsCaughtBySanitizer) {
  if (!kAsan) GTEST_SKIP() << "shared memory bounds are checked in the AddressSanitizer build";
  device_buffer<int> d(64);
  int* p = d.get();
  // In bounds, both run.
  qelcuda::launch_kernel(dim3(2), dim3(64), 0, nullptr, static_shared_overrun_kf, p, 0);
  expect_ran();
  qelcuda::launch_kernel(dim3(2), dim3(64), 0, nullptr, static_shared_through_pointer_kf, p, 0);
  expect_ran();
  qelcuda::launch_kernel(dim3(2), dim3(64), 64 * sizeof(int), nullptr, dynamic_shared_overrun_kf, p, 0);
  expect_ran();
  // One element past the end: the bounds check of UndefinedBehaviorSanitizer sees the index
  // into the array, AddressSanitizer the redzone after it.
  EXPECT_DEATH(qelcuda::launch_kernel(dim3(2), dim3(64), 0, nullptr, static_shared_overrun_kf, p, 1),
               "index 64 out of bounds for type 'int \\[64\\]'|AddressSanitizer: global-buffer-overflow");
  EXPECT_DEATH(qelcuda::launch_kernel(dim3(2), dim3(64), 0, nullptr, static_shared_through_pointer_kf, p, 1),
               "AddressSanitizer: global-buffer-overflow");
  EXPECT_DEATH(qelcuda::launch_kernel(dim3(2), dim3(64), 64 * sizeof(int), nullptr,
                                      dynamic_shared_overrun_kf, p, 1),
               "AddressSanitizer: use-after-poison");
}

// ---------------------------------------------------------------------------------------
// The memory checker's faults from inside a kernel whose threads run as fibers.

// Stages P[0 .. blockDim) through shared memory, then thread 0 writes P[at].
QELCU_KERNEL void staged_write_kf(int* p, int at) {
  __shared__ int stage[256];
  stage[threadIdx.x] = p[threadIdx.x];
  __syncthreads();
  p[threadIdx.x] = stage[blockDim.x - 1 - threadIdx.x];
  __syncthreads();
  if (threadIdx.x == 0) p[at] = 1;
}

TEST_F(KernelFaults, AnOverrunAfterABarrierDiesWithTheCheckersLine) {
  device_buffer<int> d(64);  // 256 bytes: the guard begins at element 64
  int* p = d.get();
  qelcuda::launch_kernel(dim3(1), dim3(64), 0, nullptr, staged_write_kf, p, 63);
  expect_ran();
  EXPECT_DEATH(qelcuda::launch_kernel(dim3(1), dim3(64), 0, nullptr, staged_write_kf, p, 64),
               "cpurt: illegal address 0x[0-9a-f]+: past the end of a device block \\(offset 256 "
               "in a block of 256 bytes at 0x[0-9a-f]+\\), in a kernel");
}

// Reads a block through a table after a barrier.
QELCU_KERNEL void staged_read_kf(int* const* table, int* out) {
  __shared__ int first;
  if (threadIdx.x == 0) first = table[0][0];
  __syncthreads();
  out[threadIdx.x] = first;
}

TEST_F(KernelFaults, AFreedBlockReadAfterABarrierDiesWithTheCheckersLine) {
  int* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 64 * sizeof(int)), cudaSuccess);
  device_buffer<int*> table(1);
  table.write({freed});
  device_buffer<int> out(32);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  int* const* t = table.get();
  int* o = out.get();
  EXPECT_DEATH(qelcuda::launch_kernel(dim3(1), dim3(32), 0, nullptr, staged_read_kf, t, o),
               "cpurt: illegal address 0x[0-9a-f]+: a freed device block \\(offset 0 in a block "
               "of 256 bytes");
}

// ---------------------------------------------------------------------------------------
// An exception that escapes one thread while the others wait becomes a launch failure.

QELCU_KERNEL void throw_at_barrier_kf(int* out, unsigned thrower) {
  __syncthreads();
  if (blockIdx.x == 2 && threadIdx.x == thrower) throw std::runtime_error("from a kernel");
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

TEST_F(KernelFaults, AnExceptionWhileOthersWaitIsALaunchFailure) {
  // Thread 0 runs on the host thread's own stack, thread 7 on a fiber's.
  for (unsigned thrower : {0u, 7u}) {
    SCOPED_TRACE(thrower);
    device_buffer<int> d(std::vector<int>(4 * 32, 0));
    qelcuda::launch_kernel(dim3(4), dim3(32), 0, nullptr, throw_at_barrier_kf, d.get(), thrower);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the launch itself succeeds";
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << "the synchronising call records it";
    const std::vector<int> got = d.read();
    for (unsigned t = 0; t < 32; ++t) EXPECT_EQ(got[2 * 32 + t], 0) << "block 2 went on, thread " << t;
    // The next grid runs as usual.
    qelcuda::launch_kernel(dim3(4), dim3(32), 0, nullptr, throw_at_barrier_kf, d.get(), 99u);
    expect_ran();
    EXPECT_EQ(d.read(), std::vector<int>(4 * 32, 1));
  }
}

}  // namespace

#endif
