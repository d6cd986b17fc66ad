// Kernel launches on cpurt: validation of the configuration, the built-ins of every logical
// thread under each schedule, the pool's size, pointer arguments, argument copies, and
// exceptions escaping a kernel.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <ostream>
#include <vector>

#include "cpurt_test_util.hpp"
#include "device_apply.hpp"
#include <qelcuda/qelcu_backend.hpp>

namespace {

using cpurt::test::schedule;
using cpurt_test::device_buffer;

// What one logical thread saw.
struct seen {
  unsigned hits;
  uint3 block;
  uint3 thread;
  uint3 block_dim;
  uint3 grid_dim;
  unsigned order;  // position in the run, recorded when a clock is given
};

// Records the built-ins of every logical thread in the slot of its linear index; an index
// outside the N slots lands in slot N. With a CLOCK (single-threaded schedules only) it also
// records the order in which the logical threads ran.
QELCU_KERNEL void record_kf(seen* out, unsigned n, unsigned* clock) {
  const unsigned b = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  const unsigned t = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  unsigned i = b * (blockDim.x * blockDim.y * blockDim.z) + t;
  if (i > n) i = n;
  seen& s = out[i];
  s.hits += 1;
  s.block = blockIdx;
  s.thread = threadIdx;
  s.block_dim = blockDim;
  s.grid_dim = gridDim;
  if (clock != nullptr) s.order = (*clock)++;
}

std::size_t volume(dim3 d) { return std::size_t{d.x} * d.y * d.z; }

bool same(uint3 a, dim3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

std::string text(dim3 d) {
  return std::to_string(d.x) + "x" + std::to_string(d.y) + "x" + std::to_string(d.z);
}

const char* name_of(schedule s) {
  switch (s) {
    case schedule::pool: return "pool";
    case schedule::serial: return "serial";
    case schedule::shuffled: return "shuffled";
  }
  return "?";
}

// Runs record_kf on GRID x BLOCK under the current schedule and returns the slots (the
// last one counts logical threads whose built-ins pointed outside the grid).
std::vector<seen> record_grid(dim3 grid, dim3 block, bool with_clock) {
  const unsigned n = static_cast<unsigned>(volume(grid) * volume(block));
  device_buffer<seen> out(n + 1);
  device_buffer<unsigned> clock(1);
  EXPECT_EQ(cudaMemset(out.get(), 0, out.bytes()), cudaSuccess);
  EXPECT_EQ(cudaMemset(clock.get(), 0, clock.bytes()), cudaSuccess);
  EXPECT_EQ(cpurt::launch(grid, block, record_kf, out.get(), n, with_clock ? clock.get() : nullptr),
            cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return out.read();
}

// ---------------------------------------------------------------------------------------
// Configuration validation

struct config_case {
  const char* name;
  dim3 grid;
  dim3 block;
  bool valid;
};

const config_case kConfigs[] = {
    {"zero_blocks", dim3(0), dim3(128), false},
    {"zero_grid_y", dim3(4, 0, 1), dim3(32), false},
    {"zero_grid_z", dim3(4, 1, 0), dim3(32), false},
    {"zero_threads", dim3(4), dim3(0), false},
    {"zero_block_y", dim3(4), dim3(8, 0, 1), false},
    {"zero_block_z", dim3(4), dim3(8, 1, 0), false},
    {"threads_1025", dim3(1), dim3(1025), false},
    {"block_y_1025", dim3(1), dim3(1, 1025, 1), false},
    {"block_z_65", dim3(1), dim3(1, 1, 65), false},
    {"block_33x32", dim3(1), dim3(33, 32, 1), false},
    {"block_16x8x9", dim3(1), dim3(16, 8, 9), false},
    {"grid_x_2pow31", dim3(2147483648u), dim3(1), false},
    {"grid_y_65536", dim3(1, 65536, 1), dim3(1), false},
    {"grid_z_65536", dim3(1, 1, 65536), dim3(1), false},
    {"threads_1024", dim3(2), dim3(1024), true},
    {"block_y_1024", dim3(2), dim3(1, 1024, 1), true},
    {"block_z_64", dim3(2), dim3(1, 1, 64), true},
    {"block_32x32", dim3(2), dim3(32, 32, 1), true},
    {"block_16x8x8", dim3(2), dim3(16, 8, 8), true},
    {"grid_y_65535", dim3(1, 65535, 1), dim3(1), true},
    {"grid_z_65535", dim3(1, 1, 65535), dim3(1), true},
    {"one_by_one", dim3(1), dim3(1), true},
};

void PrintTo(const config_case& c, std::ostream* os) { *os << c.name; }

class CpurtLaunchConfig : public ::testing::TestWithParam<config_case> {};

// Marks slot 0; a launch that runs nothing leaves it at 0.
QELCU_KERNEL void mark_kf(unsigned* hits) { hits[0] += 1; }

TEST_P(CpurtLaunchConfig, ValidatedAsTheRuntimeDoes) {
  const config_case& c = GetParam();
  cpurt::test::set_schedule(schedule::serial);  // the marking kernel is single-threaded
  device_buffer<unsigned> hits(1);
  ASSERT_EQ(cudaMemset(hits.get(), 0, hits.bytes()), cudaSuccess);
  const cudaError_t e = cpurt::launch(c.grid, c.block, mark_kf, hits.get());
  const unsigned expected_runs = c.valid ? static_cast<unsigned>(volume(c.grid) * volume(c.block)) : 0;
  EXPECT_EQ(hits.read()[0], expected_runs);
  if (c.valid) {
    EXPECT_EQ(e, cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  } else {
    EXPECT_EQ(e, cudaErrorInvalidConfiguration);
    const cudaError_t last = cudaGetLastError();
    EXPECT_EQ(last, cudaErrorInvalidConfiguration);
    EXPECT_STREQ(cudaGetErrorString(last), "invalid configuration argument");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "cudaGetLastError resets the error";
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "a refused launch leaves nothing behind";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CpurtLaunchConfig, ::testing::ValuesIn(kConfigs));

// The seam's one-dimensional launch reports the same errors through cudaGetLastError.
TEST(CpurtLaunchSeam, BadSizesFailWithInvalidConfigurationAndRunNothing) {
  const int sizes[][2] = {{0, 128}, {1, 1025}, {-1, 32}, {4, 0}, {4, -5}};
  device_buffer<unsigned> hits(1);
  ASSERT_EQ(cudaMemset(hits.get(), 0, hits.bytes()), cudaSuccess);
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s[0]) + " blocks of " + std::to_string(s[1]));
    qelcuda::launch_kernel(s[0], s[1], mark_kf, hits.get());
    const cudaError_t last = cudaGetLastError();
    EXPECT_EQ(last, cudaErrorInvalidConfiguration);
    EXPECT_STREQ(cudaGetErrorString(last), "invalid configuration argument");
  }
  EXPECT_EQ(hits.read()[0], 0u);
  qelcuda::launch_kernel(1, 1, mark_kf, hits.get());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(hits.read()[0], 1u);
}

// ---------------------------------------------------------------------------------------
// Every (block, thread) pair runs once with the right built-ins, under every schedule

struct grid_case {
  dim3 grid;
  dim3 block;
  schedule mode;
};

void PrintTo(const grid_case& g, std::ostream* os) {
  *os << name_of(g.mode) << "_" << text(g.grid) << "_by_" << text(g.block);
}

// Every grid under every schedule.
std::vector<grid_case> grid_cases() {
  const dim3 shapes[][2] = {
      {dim3(1), dim3(1)},       {dim3(7), dim3(128)},       {dim3(129), dim3(128)},
      {dim3(3, 2, 2), dim3(4, 3, 2)}, {dim3(2, 3), dim3(32, 32)}, {dim3(1, 1, 3), dim3(1, 1, 64)},
      {dim3(40), dim3(5)},
  };
  std::vector<grid_case> all;
  for (schedule s : {schedule::pool, schedule::serial, schedule::shuffled}) {
    for (const auto& shape : shapes) all.push_back(grid_case{shape[0], shape[1], s});
  }
  return all;
}

class CpurtGrid : public ::testing::TestWithParam<grid_case> {};

TEST_P(CpurtGrid, EveryLogicalThreadRunsOnceWithItsBuiltins) {
  const grid_case g = GetParam();
  const schedule mode = g.mode;
  cpurt::test::set_schedule(mode, 12345);
  const bool with_clock = mode != schedule::pool;
  const std::vector<seen> out = record_grid(g.grid, g.block, with_clock);
  const std::size_t threads = volume(g.block);
  const std::size_t n = volume(g.grid) * threads;
  ASSERT_EQ(out.size(), n + 1);
  EXPECT_EQ(out[n].hits, 0u) << "built-ins outside the grid";
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < n && wrong < 5; ++i) {
    const seen& s = out[i];
    const std::size_t b = i / threads, t = i % threads;
    const uint3 block{static_cast<unsigned>(b % g.grid.x),
                      static_cast<unsigned>(b / g.grid.x % g.grid.y),
                      static_cast<unsigned>(b / (std::size_t{g.grid.x} * g.grid.y))};
    const uint3 thread{static_cast<unsigned>(t % g.block.x),
                       static_cast<unsigned>(t / g.block.x % g.block.y),
                       static_cast<unsigned>(t / (std::size_t{g.block.x} * g.block.y))};
    const bool ok = s.hits == 1 && same(s.block, block) && same(s.thread, thread) &&
                    same(s.block_dim, g.block) && same(s.grid_dim, g.grid);
    if (!ok) {
      ++wrong;
      ADD_FAILURE() << "logical thread " << i << ": hits " << s.hits << ", block (" << s.block.x
                    << "," << s.block.y << "," << s.block.z << "), thread (" << s.thread.x << ","
                    << s.thread.y << "," << s.thread.z << ")";
    }
  }
  if (!with_clock) return;
  // Within a block the logical threads run in turn, x fastest, then y, then z.
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(out[i].order % threads, i % threads) << "logical thread " << i;
    ASSERT_EQ(out[i].order - out[i - i % threads].order, i % threads) << "logical thread " << i;
  }
  if (mode == schedule::serial) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i].order, i) << "blocks run in order";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CpurtGrid, ::testing::ValuesIn(grid_cases()));

// The order in which blocks started, under the shuffled schedule with SEED.
std::vector<unsigned> shuffled_block_order(dim3 grid, unsigned seed) {
  cpurt::test::set_schedule(schedule::shuffled, seed);
  const std::vector<seen> out = record_grid(grid, dim3(1), true);
  std::vector<unsigned> order(volume(grid));
  for (std::size_t b = 0; b < order.size(); ++b) order.at(out[b].order) = static_cast<unsigned>(b);
  return order;
}

TEST(CpurtSchedule, ShuffledRunsEveryBlockOnceInAnOrderDrawnFromTheSeed) {
  const dim3 grid(8, 4, 2);
  const std::vector<unsigned> a = shuffled_block_order(grid, 1);
  const std::vector<unsigned> a_again = shuffled_block_order(grid, 1);
  const std::vector<unsigned> b = shuffled_block_order(grid, 2);
  std::vector<unsigned> in_order(a.size());
  for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = static_cast<unsigned>(i);
  EXPECT_EQ(std::set<unsigned>(a.begin(), a.end()).size(), a.size());
  EXPECT_NE(a, in_order);
  EXPECT_EQ(a, a_again);
  EXPECT_NE(a, b);
}

// ---------------------------------------------------------------------------------------
// The host threads a grid runs on

QELCU_KERNEL void thread_id_kf(std::size_t* out) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = std::hash<std::thread::id>{}(std::this_thread::get_id());
}

std::set<std::size_t> host_threads_of(dim3 grid, dim3 block) {
  device_buffer<std::size_t> out(volume(grid) * volume(block));
  EXPECT_EQ(cpurt::launch(grid, block, thread_id_kf, out.get()), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<std::size_t> ids = out.read();
  return std::set<std::size_t>(ids.begin(), ids.end());
}

const std::size_t kThisThread = std::hash<std::thread::id>{}(std::this_thread::get_id());

TEST(CpurtPool, SixteenThousandLogicalThreadsRunOnAtMostThePoolsThreads) {
  ASSERT_GE(cpurt::test::pool_threads(), 1);
  const std::set<std::size_t> ids = host_threads_of(dim3(129), dim3(128));  // 16,512
  EXPECT_GE(ids.size(), 1u);
  EXPECT_LE(ids.size(), static_cast<std::size_t>(cpurt::test::pool_threads()));
}

TEST(CpurtPool, OneBlockRunsOnTheLaunchingThreadAlone) {
  EXPECT_EQ(host_threads_of(dim3(1), dim3(1024)), std::set<std::size_t>{kThisThread});
}

TEST(CpurtPool, SingleThreadedSchedulesRunOnTheLaunchingThread) {
  for (schedule s : {schedule::serial, schedule::shuffled}) {
    cpurt::test::set_schedule(s, 7);
    EXPECT_EQ(host_threads_of(dim3(64), dim3(32)), std::set<std::size_t>{kThisThread}) << name_of(s);
  }
}

// A forked child has none of the pool's threads; its grids still run, on its one thread.
QELCU_KERNEL void fill_index_kf(int* out, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) out[i] = i;
}

bool filled_by_index(int blocks) {
  const int n = blocks * 32;
  device_buffer<int> out(static_cast<std::size_t>(n));
  qelcuda::launch_kernel(blocks, 32, fill_index_kf, out.get(), n);
  if (cudaGetLastError() != cudaSuccess) return false;
  const std::vector<int> h = out.read();
  for (int i = 0; i < n; ++i) {
    if (h[static_cast<std::size_t>(i)] != i) return false;
  }
  return true;
}

TEST(CpurtPool, AForkedChildRunsGridsOnTheLaunchingThread) {
  GTEST_FLAG_SET(death_test_style, "fast");  // fork without exec
  ASSERT_TRUE(filled_by_index(64));           // the pool exists before the fork
  EXPECT_EXIT(std::exit(filled_by_index(64) ? 3 : 4), ::testing::ExitedWithCode(3), "");
  EXPECT_TRUE(filled_by_index(64)) << "the parent keeps its pool";
}

// ---------------------------------------------------------------------------------------
// Arguments

QELCU_KERNEL void own_copy_kf(int* out, int v, float f) {
  v += static_cast<int>(threadIdx.x);  // changes this logical thread's copy only
  out[threadIdx.x] = v + static_cast<int>(f);
}

TEST(CpurtArguments, EveryLogicalThreadGetsItsOwnCopyConvertedToTheParameterType) {
  device_buffer<int> out(64);
  qelcuda::launch_kernel(1, 64, own_copy_kf, out.get(), 100, 2.9);  // 2.9 becomes 2.9f
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<int> h = out.read();
  for (int i = 0; i < 64; ++i) EXPECT_EQ(h[static_cast<std::size_t>(i)], 102 + i);
}

QELCU_KERNEL void touch_kf(unsigned* hits, const char* p) {
  (void)p;
  hits[0] += 1;
}

TEST(CpurtArguments, PointersMustBeNullOrDeviceMemoryOfTheCurrentDevice) {
  cpurt::test::set_device_count(2);
  cpurt::test::set_schedule(schedule::serial);
  device_buffer<unsigned> hits(1);
  ASSERT_EQ(cudaMemset(hits.get(), 0, hits.bytes()), cudaSuccess);
  device_buffer<char> block(100);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  device_buffer<char> other(100);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  char* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 100), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  char on_stack[16] = {};
  std::vector<char> on_heap(16);

  struct row {
    const char* name;
    const char* p;
    bool ok;
  };
  const row rows[] = {
      {"null", nullptr, true},
      {"start of a block", block.get(), true},
      {"inside a block", block.get() + 57, true},
      {"one past the end", block.get() + 100, true},
      {"beyond the end", block.get() + 101, false},
      {"host stack", on_stack, false},
      {"host heap", on_heap.data(), false},
      {"freed block", freed, false},
      {"block of another device", other.get(), false},
  };
  unsigned expected = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const cudaError_t e = cpurt::launch(dim3(1), dim3(1), touch_kf, hits.get(), r.p);
    EXPECT_EQ(e, r.ok ? cudaSuccess : cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), e);
    if (r.ok) ++expected;
    EXPECT_EQ(hits.read()[0], expected) << "a refused launch runs nothing";
  }
  // On the other device its block is fine and ours is not.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  device_buffer<unsigned> hits1(1);
  ASSERT_EQ(cudaMemset(hits1.get(), 0, hits1.bytes()), cudaSuccess);
  EXPECT_EQ(cpurt::launch(dim3(1), dim3(1), touch_kf, hits1.get(), static_cast<const char*>(other.get())),
            cudaSuccess);
  EXPECT_EQ(cpurt::launch(dim3(1), dim3(1), touch_kf, hits1.get(), static_cast<const char*>(block.get())),
            cudaErrorIllegalAddress);
  EXPECT_EQ(cpurt::launch(dim3(1), dim3(1), touch_kf, hits.get(), static_cast<const char*>(nullptr)),
            cudaErrorIllegalAddress)
      << "a block of device 0 is refused on device 1";
  EXPECT_EQ(hits1.read()[0], 1u);
  cudaGetLastError();
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

QELCU_KERNEL void nested_kf(int* status) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    status[0] = cpurt::launch(dim3(1), dim3(1), nested_kf, status);
  }
}

TEST(CpurtArguments, ALaunchFromInsideAKernelIsRefused) {
  device_buffer<int> status(1);
  ASSERT_EQ(cudaMemset(status.get(), 0, status.bytes()), cudaSuccess);
  ASSERT_EQ(cpurt::launch(dim3(2), dim3(2), nested_kf, status.get()), cudaSuccess);
  EXPECT_EQ(status.read()[0], cudaErrorNotSupported);
}

// ---------------------------------------------------------------------------------------
// Exceptions escaping a kernel

QELCU_KERNEL void throw_in_block_kf(unsigned* ran, unsigned bad_block) {
  if (blockIdx.x == bad_block) throw std::runtime_error("kernel failure");
  ran[blockIdx.x] = 1;
}

TEST(CpurtKernelFailure, AnEscapingExceptionIsALaunchFailureAtTheNextSynchronisation) {
  for (schedule s : {schedule::serial, schedule::pool}) {
    SCOPED_TRACE(name_of(s));
    cpurt::test::set_schedule(s);
    device_buffer<unsigned> ran(64);
    ASSERT_EQ(cudaMemset(ran.get(), 0, ran.bytes()), cudaSuccess);
    EXPECT_EQ(cpurt::launch(dim3(64), dim3(1), throw_in_block_kf, ran.get(), 3u), cudaSuccess)
        << "the launch itself succeeds";
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchFailure), "unspecified launch failure");
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "reported once";
    const std::vector<unsigned> h = ran.read();
    EXPECT_EQ(h[3], 0u);
    if (s == schedule::serial) {
      EXPECT_EQ(h[2], 1u);
      EXPECT_EQ(h[4], 0u) << "blocks after the failed one do not start";
    }
  }
}

TEST(CpurtKernelFailure, ACopyReportsTheFailureAndCopiesNothing) {
  device_buffer<unsigned> ran(4);
  ASSERT_EQ(cudaMemset(ran.get(), 0xFF, ran.bytes()), cudaSuccess);
  ASSERT_EQ(cpurt::launch(dim3(4), dim3(1), throw_in_block_kf, ran.get(), 0u), cudaSuccess);
  std::vector<unsigned> h(4, 7u);
  EXPECT_EQ(cudaMemcpy(h.data(), ran.get(), ran.bytes(), cudaMemcpyDeviceToHost),
            cudaErrorLaunchFailure);
  EXPECT_EQ(h, std::vector<unsigned>(4, 7u));
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaMemcpy(h.data(), ran.get(), ran.bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
}

TEST(CpurtKernelFailure, TheFailureStaysWithTheDeviceItHappenedOn) {
  cpurt::test::set_device_count(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  {
    device_buffer<unsigned> ran(1);
    ASSERT_EQ(cpurt::launch(dim3(1), dim3(1), throw_in_block_kf, ran.get(), 0u), cudaSuccess);
  }
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// The shared helper that runs one functor on the host and inside a kernel works here.
struct twice {
  QELCU_HD double operator()(const double& x) const { return 2 * x; }
};

TEST(CpurtSupport, ApplyOnDeviceMatchesApplyOnHost) {
  const std::vector<double> in{1.0, -2.5, 1e300, 0.0};
  EXPECT_EQ(qelcuda_test::apply_on_device<double>(in, twice{}),
            qelcuda_test::apply_on_host<double>(in, twice{}));
}

}  // namespace
