// cpurt with several host threads: the current device and the last error belong to each
// thread, and threads may allocate, copy, launch and free at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "cpurt_test_util.hpp"
#include <qelcuda/qelcu_backend.hpp>

namespace {

using cpurt::test::guard;
using cpurt_test::device_buffer;

// Runs BODY(i) on N new host threads that start together, and joins them.
template <typename Body>
void on_threads(int n, Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      body(i);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(CpurtThreads, TheCurrentDeviceBelongsToEachHostThread) {
  cpurt::test::set_device_count(4);
  ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
  std::vector<int> started(3, -1), after(3, -1);
  std::vector<std::size_t> blocks_on_own(3, 0);
  on_threads(3, [&](int i) {
    cudaGetDevice(&started[static_cast<std::size_t>(i)]);
    const int mine = i == 2 ? 3 : i;  // 0, 1, 3
    cudaSetDevice(mine);
    void* p = nullptr;
    cudaMalloc(&p, 64);
    blocks_on_own[static_cast<std::size_t>(i)] = cpurt::test::live_blocks(mine);
    cudaGetDevice(&after[static_cast<std::size_t>(i)]);
    cudaFree(p);
  });
  EXPECT_EQ(started, (std::vector<int>{0, 0, 0})) << "a new thread starts on device 0";
  EXPECT_EQ(after, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(blocks_on_own, (std::vector<std::size_t>{1, 1, 1}));
  int current = -1;
  ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
  EXPECT_EQ(current, 2) << "the other threads did not move this one";
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST(CpurtThreads, TheLastErrorBelongsToEachHostThread) {
  ASSERT_EQ(cudaSetDevice(7), cudaErrorInvalidDevice);
  std::vector<cudaError_t> seen_first(2), seen_own(2);
  on_threads(2, [&](int i) {
    seen_first[static_cast<std::size_t>(i)] = cudaPeekAtLastError();
    if (i == 1) cudaFree(reinterpret_cast<void*>(&seen_first));
    seen_own[static_cast<std::size_t>(i)] = cudaGetLastError();
  });
  EXPECT_EQ(seen_first, (std::vector<cudaError_t>{cudaSuccess, cudaSuccess}));
  EXPECT_EQ(seen_own, (std::vector<cudaError_t>{cudaSuccess, cudaErrorInvalidValue}));
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice) << "still this thread's own error";
}

QELCU_KERNEL void scale_add_kf(int* p, int n, int a, int b) {
  int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  for (; i < n; i += static_cast<int>(blockDim.x * gridDim.x)) p[i] = p[i] * a + b;
}

struct guard_case {
  guard mode;
  const char* name;
};

void PrintTo(const guard_case& g, std::ostream* os) { *os << g.name; }

const guard_case kGuards[] = {{guard::keys, "keys"}, {guard::pages, "pages"}};

class CpurtThreadsGuard : public ::testing::TestWithParam<guard_case> {
 protected:
  void SetUp() override {
    if (GetParam().mode == guard::keys && !cpurt::test::guard_keys_available()) {
      GTEST_SKIP() << "this machine has no memory protection keys; the page guard is in use";
    }
    ASSERT_TRUE(cpurt::test::set_guard_mode(GetParam().mode));
  }
};

TEST_P(CpurtThreadsGuard, SeveralHostThreadsAllocateCopyLaunchAndFreeAtOnce) {
  cpurt::test::set_device_count(2);
  const int nthreads = 4;
  const int rounds = 25;
  std::vector<int> failures(nthreads, 0);
  on_threads(nthreads, [&](int t) {
    int& failed = failures[static_cast<std::size_t>(t)];
    if (cudaSetDevice(t % 2) != cudaSuccess) ++failed;
    for (int r = 0; r < rounds; ++r) {
      const int n = 1000 + 37 * t + r;
      std::vector<int> h(static_cast<std::size_t>(n));
      std::iota(h.begin(), h.end(), r);
      int* d = nullptr;
      if (cudaMalloc(&d, h.size() * sizeof(int)) != cudaSuccess) {
        ++failed;
        continue;
      }
      failed += cudaMemcpy(d, h.data(), h.size() * sizeof(int), cudaMemcpyHostToDevice) != cudaSuccess;
      const int blocks = 1 + (r % 5) * 3;  // from one block to a grid that spans the pool
      qelcuda::launch_kernel(blocks, 64, scale_add_kf, d, n, 3, t);
      failed += cudaDeviceSynchronize() != cudaSuccess;
      failed += cudaGetLastError() != cudaSuccess;
      std::vector<int> back(h.size(), -1);
      failed += cudaMemcpy(back.data(), d, back.size() * sizeof(int), cudaMemcpyDeviceToHost) != cudaSuccess;
      for (int i = 0; i < n; ++i) {
        failed += back[static_cast<std::size_t>(i)] != (i + r) * 3 + t;
      }
      failed += cudaFree(d) != cudaSuccess;
    }
  });
  EXPECT_EQ(failures, std::vector<int>(nthreads, 0));
  EXPECT_EQ(cpurt::test::live_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CpurtThreadsGuard, ::testing::ValuesIn(kGuards));

QELCU_KERNEL void fail_kf(int* p) {
  if (p != nullptr) throw 1;
}

TEST(CpurtThreads, ALaunchFailureIsReportedToTheNextSynchronisationOnItsDevice) {
  device_buffer<int> d(1);
  int* p = d.get();
  std::thread([p] { qelcuda::launch_kernel(1, 1, fail_kf, p); }).join();
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  cudaGetLastError();
}

TEST(CpurtThreads, InjectionCountsTheCallsOfEveryThread) {
  cpurt::test::inject_failure(cpurt::test::op::alloc, 5, cudaErrorMemoryAllocation);
  std::atomic<int> failed{0}, succeeded{0};
  on_threads(4, [&](int) {
    for (int k = 0; k < 3; ++k) {
      void* p = nullptr;
      if (cudaMalloc(&p, 16) == cudaSuccess) {
        succeeded.fetch_add(1);
        cudaFree(p);
      } else {
        failed.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(failed.load(), 1);
  EXPECT_EQ(succeeded.load(), 11);
}

TEST(CpurtThreads, GridsFromSeveralThreadsRunWhole) {
  const int n = 64 * 128;
  std::vector<device_buffer<int>*> buffers;
  for (int t = 0; t < 3; ++t) buffers.push_back(new device_buffer<int>(n));
  std::vector<int> failures(3, 0);
  on_threads(3, [&](int t) {
    for (int r = 0; r < 20; ++r) {
      qelcuda::launch_kernel(64, 128, scale_add_kf, buffers[static_cast<std::size_t>(t)]->get(), n, 1, 1);
      failures[static_cast<std::size_t>(t)] += cudaGetLastError() != cudaSuccess;
    }
  });
  EXPECT_EQ(failures, std::vector<int>(3, 0));
  for (auto* b : buffers) {
    EXPECT_EQ(b->read(), std::vector<int>(n, 20));
    delete b;
  }
}

}  // namespace
