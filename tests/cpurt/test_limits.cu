// cpurt under resource limits: the memory size of each device (refused allocations,
// cudaMemGetInfo, the environment variable), and the bound on kernel mappings, at which an
// allocation fails cleanly while frees, copies and launches go on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "cpurt_test_util.hpp"
#include <qelcuda/qelcu_backend.hpp>

namespace {

using cpurt::test::guard;
using cpurt::test::live_blocks;
using cpurt_test::device_buffer;

constexpr std::size_t KiB = std::size_t{1} << 10;
constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t GiB = std::size_t{1} << 30;
constexpr std::size_t TiB = std::size_t{1} << 40;

std::size_t total_memory() {
  std::size_t free = 0;
  std::size_t total = 0;
  EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  return total;
}

std::size_t free_memory() {
  std::size_t free = 0;
  std::size_t total = 0;
  EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  return free;
}

std::size_t default_memory() {
  const auto physical = static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return std::min(16 * GiB, physical);
}

// ---------------------------------------------------------------------------------------
// Device memory size

TEST(CpurtDeviceMemory, RequestsPastTheDeviceMemoryAreRefused) {
  const std::size_t memory = total_memory();
  EXPECT_EQ(memory, default_memory());
  struct row {
    const char* name;
    std::size_t bytes;
  };
  const row rows[] = {{"1 TiB", TiB},
                      {"32 TiB", 32 * TiB},
                      {"64 TiB", 64 * TiB},
                      {"one byte past the memory", memory + 1},
                      {"half the address space", std::numeric_limits<std::size_t>::max() / 2}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    int marker = 0;
    void* p = &marker;
    EXPECT_EQ(cudaMalloc(&p, r.bytes), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(p, &marker) << "a refused allocation leaves the pointer alone";
    EXPECT_EQ(live_blocks(), 0u);
    EXPECT_EQ(free_memory(), memory);
  }
}

TEST(CpurtDeviceMemory, MemGetInfoReportsTheSizeAndWhatIsNotLive) {
  cpurt::test::set_device_count(2);
  cpurt::test::set_capacity(0, 1 * MiB);
  cpurt::test::set_capacity(1, 3 * MiB);
  EXPECT_EQ(total_memory(), 1 * MiB);
  EXPECT_EQ(free_memory(), 1 * MiB);
  void* a = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 600 * KiB), cudaSuccess);
  EXPECT_EQ(free_memory(), 1 * MiB - 600 * KiB);
  void* b = nullptr;
  EXPECT_EQ(cudaMalloc(&b, 500 * KiB), cudaErrorMemoryAllocation);
  ASSERT_EQ(cudaMalloc(&b, 424 * KiB), cudaSuccess) << "up to the size exactly";
  EXPECT_EQ(free_memory(), 0u);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(total_memory(), 3 * MiB) << "each device has its own size";
  EXPECT_EQ(free_memory(), 3 * MiB);
  void* c = nullptr;
  ASSERT_EQ(cudaMalloc(&c, 2 * MiB), cudaSuccess);
  EXPECT_EQ(free_memory(), 1 * MiB);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(free_memory(), 600 * KiB) << "a freed block counts as free at once";
  EXPECT_EQ(cudaFree(b), cudaSuccess);
  EXPECT_EQ(cudaFree(c), cudaSuccess);
  EXPECT_EQ(free_memory(), 1 * MiB);

  std::size_t out = 0;
  EXPECT_EQ(cudaMemGetInfo(nullptr, &out), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemGetInfo(&out, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

  cpurt::test::reset();
  EXPECT_EQ(total_memory(), default_memory()) << "reset() restores the default size";
}

// Sets CPURT_DEVICE_MEMORY (or unsets it, for null) for the life of the object.
class scoped_env {
 public:
  explicit scoped_env(const char* value) {
    if (value != nullptr) {
      setenv("CPURT_DEVICE_MEMORY", value, 1);
    } else {
      unsetenv("CPURT_DEVICE_MEMORY");
    }
  }
  ~scoped_env() {
    unsetenv("CPURT_DEVICE_MEMORY");
    cpurt::test::reset();
  }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;
};

TEST(CpurtDeviceMemory, TheEnvironmentSetsTheSizeOfEveryDevice) {
  struct row {
    const char* value;
    std::size_t bytes;  // 0: not a size, the default holds
  };
  const row rows[] = {{"1048576", 1 * MiB}, {"64K", 64 * KiB}, {"3M", 3 * MiB},
                      {"2g", 2 * GiB},      {"1T", TiB},       {"100", 100},
                      {"", 0},              {"abc", 0},        {"12Q", 0},
                      {"-5", 0},            {"0", 0},          {"5MB", 0},
                      {" 5M", 0},           {"99999999999999999999999", 0},
                      {"20000000T", 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("CPURT_DEVICE_MEMORY=\"") + r.value + "\"");
    scoped_env env(r.value);
    cpurt::test::reset();
    cpurt::test::set_device_count(2);
    const std::size_t expected = r.bytes == 0 ? default_memory() : r.bytes;
    for (int d = 0; d < 2; ++d) {
      ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
      EXPECT_EQ(total_memory(), expected) << "device " << d;
    }
    if (r.bytes != 0 && r.bytes <= 64 * MiB) {
      void* p = nullptr;
      EXPECT_EQ(cudaMalloc(&p, r.bytes + 1), cudaErrorMemoryAllocation);
      ASSERT_EQ(cudaMalloc(&p, r.bytes), cudaSuccess);
      EXPECT_EQ(cudaFree(p), cudaSuccess);
    }
    cudaGetLastError();
  }
}

// ---------------------------------------------------------------------------------------
// The bound on kernel mappings

// Lines of /proc/self/maps: the kernel's mappings of this process.
std::size_t process_maps() {
  std::ifstream in("/proc/self/maps");
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

class CpurtMappings : public cpurt_test::guard_layout_test {};

// Each logical thread i adds i + 1 to element 0 of block i of the table.
QELCU_KERNEL void bump_each_kf(int* const* table, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) table[i][0] += i + 1;
}

// Allocates blocks of 64 bytes until one fails or MAX are live.
std::vector<int*> allocate_until_refused(std::size_t max, cudaError_t* last) {
  std::vector<int*> blocks;
  *last = cudaSuccess;
  while (blocks.size() < max) {
    int* p = nullptr;
    *last = cudaMalloc(&p, 16 * sizeof(int));
    if (*last != cudaSuccess) {
      EXPECT_EQ(p, nullptr) << "a refused allocation leaves the pointer alone";
      break;
    }
    blocks.push_back(p);
  }
  return blocks;
}

// Writes through every block in one launch and reads each back.
void expect_usable(const std::vector<int*>& blocks, device_buffer<int*>& table) {
  ASSERT_LE(blocks.size(), table.size());
  std::vector<int*> entries(table.size(), nullptr);
  std::copy(blocks.begin(), blocks.end(), entries.begin());
  table.write(entries);
  const int n = static_cast<int>(blocks.size());
  qelcuda::launch_kernel((n + 127) / 128, 128, bump_each_kf, static_cast<int* const*>(table.get()),
                         n);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (std::size_t i = 0; i < blocks.size(); i += 1 + blocks.size() / 64) {
    int v = 0;
    ASSERT_EQ(cudaMemcpy(&v, blocks[i], sizeof v, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(v, static_cast<int>(i) + 1) << "block " << i;
  }
}

TEST_P(CpurtMappings, AtTheBoundAllocationsFailWhileFreesCopiesAndLaunchesComplete) {
  const std::size_t kWanted = 3000;
  device_buffer<int*> table(kWanted);
  const std::size_t before = cpurt::test::mappings();
  // Room for a region and 20 blocks with PROT_NONE gaps (each takes two mappings).
  cpurt::test::set_mapping_limit(before + 41);
  cudaError_t last = cudaSuccess;
  std::vector<int*> blocks = allocate_until_refused(kWanted, &last);
  EXPECT_LE(cpurt::test::mappings(), before + 41);
  if (GetParam().regions) {
    EXPECT_EQ(blocks.size(), kWanted) << "with guard regions blocks take no mapping of their own";
    EXPECT_EQ(last, cudaSuccess);
  } else {
    EXPECT_GE(blocks.size(), 19u);
    EXPECT_LE(blocks.size(), 20u);
    EXPECT_EQ(last, cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  }
  expect_usable(blocks, table);
  // A copy whose block cannot be opened on its own still copies, and the guard is back.
  cpurt::test::set_mapping_limit(cpurt::test::mappings());
  const int value = 77;
  ASSERT_EQ(cudaMemcpy(blocks.back() + 3, &value, sizeof value, cudaMemcpyHostToDevice),
            cudaSuccess);
  int back = 0;
  ASSERT_EQ(cudaMemcpy(&back, blocks.back() + 3, sizeof back, cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(back, 77);
  int* last_block = blocks.back();
  EXPECT_DEATH(
      {
        volatile int x = last_block[3];
        (void)x;
      },
      "a device block reached outside a copy or a kernel");
  for (int* p : blocks) ASSERT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_LE(cpurt::test::mappings(), before + 41);
  cpurt::test::set_mapping_limit(before + 41);
  std::vector<int*> again = allocate_until_refused(blocks.size(), &last);
  EXPECT_EQ(again.size(), blocks.size()) << "freed blocks give their mappings back";
  for (int* p : again) ASSERT_EQ(cudaFree(p), cudaSuccess);
  cudaGetLastError();
}

TEST_P(CpurtMappings, TheProcessHoldsNoMoreMappingsThanCounted) {
  // The pool's threads (their stacks are mappings too) start with the first grid.
  qelcuda::launch_kernel(64, 1, bump_each_kf, static_cast<int* const*>(nullptr), 0);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::size_t maps_before = process_maps();
  const std::size_t counted_before = cpurt::test::mappings();
  std::vector<void*> blocks;
  blocks.reserve(2000);
  for (std::size_t i = 0; i < 2000; ++i) {
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 1 + (i * 797) % 20000), cudaSuccess);
    blocks.push_back(p);
  }
  // Copies open blocks one by one, a launch opens them all.
  for (std::size_t i = 0; i < blocks.size(); i += 7) {
    ASSERT_EQ(cudaMemset(blocks[i], 1, 1), cudaSuccess);
  }
  qelcuda::launch_kernel(1, 1, bump_each_kf, static_cast<int* const*>(nullptr), 0);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (std::size_t i = 0; i < blocks.size(); i += 2) ASSERT_EQ(cudaFree(blocks[i]), cudaSuccess);
  const std::size_t grown = process_maps() - maps_before;
  const std::size_t counted = cpurt::test::mappings() - counted_before;
  // Some more for the heap of the test and of cpurt's registry (a sanitizer's allocator
  // maps a range per size class); a mapping per block would be 2000 more.
  constexpr std::size_t kHeap = 64;
  EXPECT_LE(grown, counted + kHeap) << "counted " << counted;
  if (GetParam().regions) {
    EXPECT_LE(grown, kHeap) << "the blocks share a few regions";
  }
  for (std::size_t i = 1; i < blocks.size(); i += 2) ASSERT_EQ(cudaFree(blocks[i]), cudaSuccess);
}

// The machine's own limit (vm.max_map_count), not a lowered bound: blocks that each take
// mappings of their own run out cleanly before the process does.
TEST_P(CpurtMappings, TheSystemLimitIsNeverReached) {
  std::size_t system_limit = 0;
  std::ifstream("/proc/sys/vm/max_map_count") >> system_limit;
  if (system_limit == 0 || system_limit > 300000) {
    GTEST_SKIP() << "vm.max_map_count is " << system_limit << ": too many blocks to try";
  }
  if (GetParam().regions) {
    GTEST_SKIP() << "with guard regions blocks take no mapping of their own";
  }
  device_buffer<int*> table(system_limit);
  cudaError_t last = cudaSuccess;
  std::vector<int*> blocks = allocate_until_refused(system_limit, &last);
  EXPECT_EQ(last, cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_LT(blocks.size(), system_limit / 2);
  EXPECT_LT(process_maps(), system_limit);
  expect_usable(blocks, table);
  for (int* p : blocks) ASSERT_EQ(cudaFree(p), cudaSuccess);
  cudaGetLastError();
}

INSTANTIATE_TEST_SUITE_P(Layouts, CpurtMappings,
                         ::testing::ValuesIn(cpurt_test::kGuardLayouts));

}  // namespace
