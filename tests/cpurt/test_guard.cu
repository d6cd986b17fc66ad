// The guard: host code that reads or writes device memory outside a copy or a kernel dies,
// as on a GPU, with either form of the guard; copies and kernels reach the same memory.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cpurt_test_util.hpp"
#include <qelcuda/qelcu_backend.hpp>

namespace {

using cpurt::test::guard;
using cpurt_test::device_buffer;

struct guard_case {
  guard mode;
  const char* name;
};

void PrintTo(const guard_case& g, std::ostream* os) { *os << g.name; }

const guard_case kGuards[] = {{guard::keys, "keys"}, {guard::pages, "pages"}};

// What cpurt prints as host code dies on device memory.
constexpr const char* kHostAccess =
    "cpurt: illegal address 0x[0-9a-f]+: a device block reached outside a copy or a kernel "
    "\\(offset [0-9]+ in a block of [0-9]+ bytes at 0x[0-9a-f]+\\), in host code";

class CpurtGuard : public ::testing::TestWithParam<guard_case> {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (GetParam().mode == guard::keys && !cpurt::test::guard_keys_available()) {
      GTEST_SKIP() << "this machine has no memory protection keys; the page guard is in use";
    }
    ASSERT_TRUE(cpurt::test::set_guard_mode(GetParam().mode));
    ASSERT_EQ(cpurt::test::guard_mode(), GetParam().mode);
  }
};

TEST_P(CpurtGuard, AHostReadOfDeviceMemoryDies) {
  device_buffer<int> d(1024);
  int* p = d.get();
  EXPECT_DEATH(
      {
        volatile int x = p[0];
        (void)x;
      },
      kHostAccess);
  EXPECT_DEATH(
      {
        volatile int x = p[1023];
        (void)x;
      },
      kHostAccess);
}

TEST_P(CpurtGuard, AHostWriteOfDeviceMemoryDies) {
  device_buffer<int> d(1024);
  int* p = d.get();
  EXPECT_DEATH({ *static_cast<volatile int*>(p + 100) = 1; }, kHostAccess);
}

QELCU_KERNEL void add_kf(int* p, int n, int v) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) p[i] += v;
}

TEST_P(CpurtGuard, IsBackAfterEveryKindOfCopy) {
  device_buffer<int> a(4096);
  device_buffer<int> b(4096);
  a.write(std::vector<int>(4096, 1));
  ASSERT_EQ(cudaMemcpy(b.get(), a.get(), a.bytes(), cudaMemcpyDeviceToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemset(b.get(), 0, 16), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(a.get() + 1, a.get(), 16, cudaMemcpyDefault), cudaSuccess);
  EXPECT_EQ(b.read()[5], 1);
  int* pa = a.get();
  int* pb = b.get();
  EXPECT_DEATH(
      {
        volatile int x = pa[0];
        (void)x;
      },
      kHostAccess);
  EXPECT_DEATH({ *static_cast<volatile int*>(pb + 4095) = 1; }, kHostAccess);
}

TEST_P(CpurtGuard, IsBackAfterEveryKernel) {
  device_buffer<int> d(4096);
  d.write(std::vector<int>(4096, 1));
  qelcuda::launch_kernel(32, 128, add_kf, d.get(), 4096, 2);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  qelcuda::launch_kernel(1, 1, add_kf, d.get(), 4096, 0);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(d.read(), std::vector<int>(4096, 3));
  int* p = d.get();
  EXPECT_DEATH(
      {
        volatile int x = p[2000];
        (void)x;
      },
      kHostAccess);
}

// Reaches blocks that are not arguments, through a table of pointers in device memory.
QELCU_KERNEL void through_table_kf(int* const* table, int n) {
  const int i = static_cast<int>(blockIdx.x);
  if (i < n) table[i][threadIdx.x] = i * 1000 + static_cast<int>(threadIdx.x);
}

TEST_P(CpurtGuard, KernelsOnEveryPoolThreadReachEveryBlock) {
  const int n = 24;
  std::vector<int*> blocks(n);
  for (int*& b : blocks) ASSERT_EQ(cudaMalloc(&b, 64 * sizeof(int)), cudaSuccess);
  device_buffer<int*> table(blocks.size());
  table.write(blocks);
  qelcuda::launch_kernel(n, 64, through_table_kf, static_cast<int* const*>(table.get()), n);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int i = 0; i < n; ++i) {
    std::vector<int> h(64);
    ASSERT_EQ(cudaMemcpy(h.data(), blocks[static_cast<std::size_t>(i)], 64 * sizeof(int),
                         cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (int t = 0; t < 64; ++t) EXPECT_EQ(h[static_cast<std::size_t>(t)], i * 1000 + t);
  }
  for (int* b : blocks) EXPECT_EQ(cudaFree(b), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Modes, CpurtGuard, ::testing::ValuesIn(kGuards));

// With keys, access is per host thread: a kernel running on one thread opens nothing for
// another.
std::atomic<int> g_phase{0};

QELCU_KERNEL void hold_kf(int* p) {
  p[0] = 1;
  g_phase.store(1);
  while (g_phase.load() != 2) std::this_thread::yield();
}

TEST(CpurtGuardKeys, AnotherThreadsHostAccessDiesWhileAKernelRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (cpurt::test::guard_mode() != guard::keys) {
    GTEST_SKIP() << "this machine has no memory protection keys; with the page guard a kernel "
                    "that runs opens device memory to every host thread";
  }
  device_buffer<int> d(16);
  int* p = d.get();
  EXPECT_DEATH(
      {
        std::thread kernel([p] { qelcuda::launch_kernel(1, 1, hold_kf, p); });
        while (g_phase.load() != 1) std::this_thread::yield();
        volatile int x = p[0];
        (void)x;
        g_phase.store(2);
        kernel.join();
      },
      kHostAccess);
}

TEST(CpurtGuardMode, ChangesOnlyWhileNoDeviceMemoryIsLive) {
  {
    device_buffer<int> d(4);
    EXPECT_FALSE(cpurt::test::set_guard_mode(guard::pages));
  }
  EXPECT_TRUE(cpurt::test::set_guard_mode(guard::pages));
  EXPECT_EQ(cpurt::test::guard_mode(), guard::pages);
  EXPECT_EQ(cpurt::test::set_guard_mode(guard::keys), cpurt::test::guard_keys_available());
  cpurt::test::reset();
  EXPECT_EQ(cpurt::test::guard_mode(),
            cpurt::test::guard_keys_available() ? guard::keys : guard::pages);
}

}  // namespace
