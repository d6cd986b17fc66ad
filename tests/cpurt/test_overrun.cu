// Device memory as strict as a GPU's memory checker: a kernel that reads or writes past the
// end of its block, or uses a block after cudaFree, dies with a line that names the block;
// freed ranges stay out of reach (and out of reuse) for a bounded quarantine.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cpurt_test_util.hpp"
#include <qelcuda/qelcu_backend.hpp>

namespace {

using cpurt::test::guard;
using cpurt_test::device_buffer;
using cpurt_test::kAsan;

// One logical thread writes 1 to p[from .. to - 1].
QELCU_KERNEL void write_range_kf(unsigned char* p, std::ptrdiff_t from, std::ptrdiff_t to) {
  for (std::ptrdiff_t i = from; i < to; ++i) p[i] = 1;
}

// One logical thread copies p[at] to *out.
QELCU_KERNEL void read_at_kf(const unsigned char* p, std::ptrdiff_t at, unsigned char* out) {
  *out = p[at];
}

// Reads (or writes) element 0 of the block a device table names.
QELCU_KERNEL void read_through_kf(int* const* table, int* out) { *out = table[0][0]; }
QELCU_KERNEL void write_through_kf(int* const* table) { table[0][0] = 7; }

// cpurt's line for a kernel's access at OFFSET (a regular expression) past the end of a
// block of SIZE bytes.
std::string past_the_end(const std::string& offset, std::size_t size) {
  return "cpurt: illegal address 0x[0-9a-f]+: past the end of a device block \\(offset " +
         offset + " in a block of " + std::to_string(size) +
         " bytes at 0x[0-9a-f]+\\), in a kernel";
}

// Each logical thread i stores i into element i.
QELCU_KERNEL void store_index_kf(int* p) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  p[i] = i;
}

class CpurtStrict : public cpurt_test::guard_layout_test {};

// ---------------------------------------------------------------------------------------
// Overruns

struct overrun_case {
  const char* name;
  std::size_t size;       // bytes allocated
  bool write;             // write (else read) ...
  std::ptrdiff_t from;    // ... bytes from .. to - 1 (a read: byte from)
  std::ptrdiff_t to;
  std::ptrdiff_t guard_at;  // offset at which the guard catches it, -1: inside the bound
  bool poison_first;        // the sanitizer build reports the poisoned slack first
};

void PrintTo(const overrun_case& c, std::ostream* os) { *os << c.name; }

const overrun_case kOverruns[] = {
    {"write_4000_bytes_into_16", 16, true, 0, 4000, 256, true},
    {"write_first_byte_past_the_rounded_size", 16, true, 256, 257, 256, false},
    {"read_first_byte_past_the_rounded_size", 16, false, 256, 0, 256, false},
    {"read_past_1000_bytes", 1000, false, 1024, 0, 1024, false},
    {"write_past_a_whole_page", 4096, true, 4096, 4097, 4096, false},
    {"read_past_5000_bytes", 5000, false, 5120, 0, 5120, false},
    {"write_past_a_megabyte", (1u << 20) + 8, true, (1 << 20) + 256, (1 << 20) + 300,
     (1 << 20) + 256, false},
    {"write_first_byte_past_the_size", 16, true, 16, 17, -1, true},
    {"read_last_byte_of_the_slack", 16, false, 255, 0, -1, true},
    {"write_first_byte_past_1000_bytes", 1000, true, 1000, 1001, -1, true},
    {"read_a_byte_before_the_start", 16, false, -1, 0, -1, true},
};

class CpurtOverrun : public ::testing::TestWithParam<overrun_case> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(CpurtOverrun, AKernelThatLeavesItsBlockDies) {
  const overrun_case& c = GetParam();
  if (c.guard_at < 0 && !kAsan) {
    GTEST_SKIP() << "inside the 256-byte bound only the AddressSanitizer build sees it";
  }
  device_buffer<unsigned char> block(c.size);
  device_buffer<unsigned char> out(1);
  unsigned char* p = block.get();
  unsigned char* o = out.get();
  // cpurt's line shows in both builds (the sanitizer reports the fault after it).
  const std::string expected = kAsan && c.poison_first
                                   ? std::string("AddressSanitizer: use-after-poison")
                                   : past_the_end(std::to_string(c.guard_at), c.size);
  if (c.write) {
    EXPECT_DEATH(qelcuda::launch_kernel(1, 1, write_range_kf, p, c.from, c.to), expected);
  } else {
    EXPECT_DEATH(qelcuda::launch_kernel(1, 1, read_at_kf, static_cast<const unsigned char*>(p),
                                        c.from, o),
                 expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CpurtOverrun, ::testing::ValuesIn(kOverruns));

// The same bytes up to the block's last are a kernel's, and the block ends where its
// mapping's guard begins, in either form of the guard.
TEST_P(CpurtStrict, EveryByteOfABlockIsReachableAndTheRoundedEndFaults) {
  for (std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{255}, std::size_t{256},
                           std::size_t{257}, std::size_t{4095}, std::size_t{4096},
                           std::size_t{4097}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    device_buffer<unsigned char> block(size);
    qelcuda::launch_kernel(1, 1, write_range_kf, block.get(), std::ptrdiff_t{0},
                           static_cast<std::ptrdiff_t>(size));
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(block.read(), std::vector<unsigned char>(size, 1));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % 256, 0u);
  }
  device_buffer<unsigned char> block(256);
  unsigned char* p = block.get();
  EXPECT_DEATH(qelcuda::launch_kernel(1, 1, write_range_kf, p, std::ptrdiff_t{0},
                                      std::ptrdiff_t{100000}),
               past_the_end("256", 256));
}

TEST_P(CpurtStrict, AGridOnEveryPoolThreadThatOverrunsDies) {
  // 66 blocks of 32 threads store 2112 ints into a buffer of 2000 (8000 bytes, 8192 with
  // the rounding): the logical threads past 2047 write past the rounded end.
  device_buffer<int> d(2000);
  int* p = d.get();
  EXPECT_DEATH(qelcuda::launch_kernel(66, 32, store_index_kf, p),
               kAsan ? std::string("AddressSanitizer: use-after-poison")
                     : past_the_end("8[0-9]{3}", 8000));
}

// An access anywhere in the gaps around a block faults, however far it lands from the
// block's end (a row of 2-D data, a whole block's length) or start, and the line names the
// block it ran out of, not its neighbour.
struct gap_case {
  const char* name;
  std::size_t size;        // bytes of each of three neighbouring blocks
  std::ptrdiff_t offset;   // of the access, from the start of the middle one
  bool write;
  const char* what;        // as cpurt tells it
};

constexpr std::ptrdiff_t kMiB = std::ptrdiff_t{1} << 20;

const gap_case kGapAccesses[] = {
    {"write_a_page_past_4096_bytes", 4096, 8192, true, "past the end"},
    {"read_a_page_past_the_rounded_end", 16, 256 + 4096, false, "past the end"},
    {"write_64_KiB_less_one_past_the_rounded_end", 16, 256 + 65535, true, "past the end"},
    {"write_a_row_past_a_2d_block", 512 * 1024, 512 * 1024 + 1024 + 8, true, "past the end"},
    {"write_a_block_length_past_a_megabyte", 1 << 20, 2 * kMiB - 1, true, "past the end"},
    {"read_4_MiB_past_16_MiB", 16 << 20, 20 * kMiB - 1, false, "past the end"},
    {"read_a_byte_before_a_page_sized_block", 4096, -1, false, "before the start"},
    {"read_a_page_before_the_start", 16, -4096, false, "before the start"},
    {"write_64_KiB_before_the_start", 4096, -65536, true, "before the start"},
    {"read_a_row_before_a_2d_block", 512 * 1024, -1024, false, "before the start"},
    {"write_a_megabyte_before_a_megabyte", 1 << 20, -kMiB, true, "before the start"},
};

TEST_P(CpurtStrict, AnAccessAnywhereInTheGapsAroundABlockDiesNamingTheBlock) {
  for (const gap_case& c : kGapAccesses) {
    SCOPED_TRACE(c.name);
    device_buffer<unsigned char> before(c.size);
    device_buffer<unsigned char> block(c.size);
    device_buffer<unsigned char> after(c.size);
    device_buffer<unsigned char> out(1);
    unsigned char* p = block.get();
    unsigned char* o = out.get();
    // The offset in the line is counted from the block it names, so it is the offset of
    // the access only when that block is this one and not a neighbour.
    const std::string line = "cpurt: illegal address 0x[0-9a-f]+: " + std::string(c.what) +
                             " of a device block \\(offset " + std::to_string(c.offset) +
                             " in a block of " + std::to_string(c.size) +
                             " bytes at 0x[0-9a-f]+\\), in a kernel";
    if (c.write) {
      EXPECT_DEATH(qelcuda::launch_kernel(1, 1, write_range_kf, p, c.offset, c.offset + 1),
                   line);
    } else {
      EXPECT_DEATH(qelcuda::launch_kernel(1, 1, read_at_kf, static_cast<const unsigned char*>(p),
                                          c.offset, o),
                   line);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Use after free

TEST_P(CpurtStrict, AKernelThatReadsAFreedBlockDies) {
  int* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 64 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(freed, 0, 64 * sizeof(int)), cudaSuccess);
  device_buffer<int*> table(1);
  table.write({freed});
  device_buffer<int> out(1);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  // A new block of the same size must not take the freed one's place.
  device_buffer<int> fresh(64);
  ASSERT_NE(fresh.get(), freed);
  int* const* t = table.get();
  int* o = out.get();
  const std::string line =
      "cpurt: illegal address 0x[0-9a-f]+: a freed device block \\(offset 0 in a block of 256 "
      "bytes at 0x[0-9a-f]+\\), in a kernel";
  EXPECT_DEATH(qelcuda::launch_kernel(1, 1, read_through_kf, t, o), line);
  EXPECT_DEATH(qelcuda::launch_kernel(1, 1, write_through_kf, t), line);
}

TEST_P(CpurtStrict, AKernelThatFollowsAnAddressTheQuarantineReleasedDies) {
  device_buffer<int*> table(1);
  device_buffer<int> out(1);
  int* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 64 * sizeof(int)), cudaSuccess);
  table.write({freed});
  cpurt::test::set_quarantine_limit(0, 0);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  EXPECT_FALSE(cpurt::test::is_quarantined(freed));
  int* const* t = table.get();
  int* o = out.get();
  // Its range is free space of its region until a new block takes it: it never opens.
  EXPECT_DEATH(qelcuda::launch_kernel(1, 1, read_through_kf, t, o),
               "cpurt: illegal address 0x[0-9a-f]+: device memory that no block holds, in a "
               "kernel");
}

TEST_P(CpurtStrict, HostCodeThatReadsAFreedBlockDies) {
  void* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 100), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  volatile unsigned char* p = static_cast<unsigned char*>(freed);
  EXPECT_DEATH({ (void)p[99]; },
               "cpurt: illegal address 0x[0-9a-f]+: a freed device block \\(offset 99 in a "
               "block of 100 bytes at 0x[0-9a-f]+\\), in host code");
}

INSTANTIATE_TEST_SUITE_P(Modes, CpurtStrict, ::testing::ValuesIn(cpurt_test::kGuardLayouts));

// Whether any byte of [p, p + n) is mapped (mincore fails with ENOMEM on an unmapped page).
bool mapped(const void* p, std::size_t n) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto addr = reinterpret_cast<std::uintptr_t>(p) / page * page;
  unsigned char v[1];
  for (std::uintptr_t a = addr; a < reinterpret_cast<std::uintptr_t>(p) + n; a += page) {
    if (mincore(reinterpret_cast<void*>(a), page, v) == 0) return true;
    if (errno != ENOMEM) ADD_FAILURE() << "mincore: " << errno;
  }
  return false;
}

TEST(CpurtQuarantine, FreedRangesStayReservedAndAreNotReused) {
  cpurt::test::set_quarantine_limit(0, 0);  // empty, then the default bounds
  cpurt::test::reset();
  std::vector<std::pair<std::uintptr_t, std::size_t>> freed;
  for (std::size_t i = 0; i < 64; ++i) {
    const std::size_t size = 16 + 1000 * i;
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, size), cudaSuccess);
    ASSERT_EQ(cudaFree(p), cudaSuccess);
    freed.emplace_back(reinterpret_cast<std::uintptr_t>(p), size);
  }
  EXPECT_EQ(cpurt::test::live_blocks(), 0u) << "quarantined blocks are not live";
  EXPECT_EQ(cpurt::test::live_bytes(0), 0u);
  EXPECT_EQ(cpurt::test::quarantined_blocks(), 64u);
  std::vector<void*> fresh;
  for (std::size_t i = 0; i < 64; ++i) {
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 16 + 1000 * i), cudaSuccess);
    fresh.push_back(p);
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    for (const auto& [start, size] : freed) {
      EXPECT_FALSE(a < start + size && start < a + 16 + 1000 * i)
          << "a new block overlaps a freed one";
    }
  }
  for (const auto& [start, size] : freed) {
    EXPECT_TRUE(mapped(reinterpret_cast<void*>(start), size)) << "the range is held";
    EXPECT_FALSE(cpurt::test::is_device_pointer(reinterpret_cast<void*>(start)));
  }
  for (void* p : fresh) EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST(CpurtQuarantine, IsBoundedByBlocksAndBytesOldestFirst) {
  struct row {
    const char* name;
    std::size_t blocks;   // bound on blocks
    std::size_t bytes;    // bound on bytes
    std::size_t kept;     // freed blocks (of 8, each 64 KiB) the quarantine keeps
  };
  const row rows[] = {{"by_blocks", 3, std::size_t{1} << 30, 3},
                      {"by_bytes", 100, 5 * (65536 + 4096), 5},
                      {"off", 0, std::size_t{1} << 30, 0},
                      {"default", 4096, std::size_t{4} << 30, 8}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cpurt::test::set_quarantine_limit(0, 0);
    ASSERT_EQ(cpurt::test::quarantined_blocks(), 0u);
    cpurt::test::set_quarantine_limit(r.blocks, r.bytes);
    std::vector<void*> blocks(8);
    for (void*& p : blocks) ASSERT_EQ(cudaMalloc(&p, 65536), cudaSuccess);
    for (void* p : blocks) ASSERT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(cpurt::test::quarantined_blocks(), r.kept);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const bool kept = i >= blocks.size() - r.kept;
      EXPECT_EQ(cpurt::test::is_quarantined(blocks[i]), kept) << "block " << i;
      EXPECT_TRUE(mapped(blocks[i], 65536)) << "a released range is free space of its region";
    }
    EXPECT_EQ(cpurt::test::live_blocks(), 0u);
    // Released ranges may be reused; kept ones are not.
    std::vector<void*> fresh(8);
    for (void*& p : fresh) {
      ASSERT_EQ(cudaMalloc(&p, 65536), cudaSuccess);
      const auto a = reinterpret_cast<std::uintptr_t>(p);
      for (std::size_t i = blocks.size() - r.kept; i < blocks.size(); ++i) {
        const auto k = reinterpret_cast<std::uintptr_t>(blocks[i]);
        EXPECT_FALSE(a < k + 65536 && k < a + 65536) << "overlaps quarantined block " << i;
      }
    }
    for (void* p : fresh) ASSERT_EQ(cudaFree(p), cudaSuccess);
  }
  cpurt::test::reset();
  cpurt::test::set_quarantine_limit(2, std::size_t{1} << 30);
  EXPECT_EQ(cpurt::test::quarantined_blocks(), 2u) << "lowering the bound lets ranges go";
}

}  // namespace
