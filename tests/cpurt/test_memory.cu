// Device memory on cpurt: allocation (alignment, zero bytes, fill byte, capacity), several
// devices, copies that check both sides and the direction, frees, memset, fault injection
// and the live counts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cpurt_test_util.hpp"
#include <qelcuda/qelcu_backend.hpp>

namespace {

using cpurt::test::live_blocks;
using cpurt::test::live_bytes;
using cpurt::test::op;
using cpurt_test::device_buffer;

// ---------------------------------------------------------------------------------------
// Allocation

TEST(CpurtMalloc, PointersAre256ByteAlignedAndCountedWithTheirSize) {
  const std::size_t sizes[] = {1, 3, 255, 256, 257, 4095, 4096, 4097, 1 << 20, (3 << 20) + 5};
  std::vector<void*> blocks;
  std::size_t bytes = 0;
  for (std::size_t size : sizes) {
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, size), cudaSuccess) << size;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u) << size;
    blocks.push_back(p);
    bytes += size;
    EXPECT_EQ(live_blocks(0), blocks.size());
    EXPECT_EQ(live_bytes(0), bytes);
  }
  for (void* p : blocks) EXPECT_EQ(cudaFree(p), cudaSuccess);
  EXPECT_EQ(live_blocks(0), 0u);
  EXPECT_EQ(live_bytes(0), 0u);
}

TEST(CpurtMalloc, ZeroBytesSucceedWithANullPointerAndRegisterNothing) {
  int marker = 0;
  void* p = &marker;
  EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(live_blocks(), 0u);
  EXPECT_EQ(cudaFree(p), cudaSuccess) << "freeing null is fine";
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(CpurtMalloc, ANullOutPointerIsAnInvalidValue) {
  EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 16), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(live_blocks(), 0u);
}

TEST(CpurtMalloc, FreshBlocksAreZeroedOrFilledWithTheFillByte) {
  struct row {
    int fill;
    unsigned char expected;
  };
  for (const row r : {row{-1, 0x00}, row{0xA5, 0xA5}, row{0x1FF, 0xFF}, row{-1, 0x00}}) {
    SCOPED_TRACE(r.fill);
    cpurt::test::set_fill_byte(r.fill);
    device_buffer<unsigned char> b(5000);
    const std::vector<unsigned char> h = b.read();
    EXPECT_EQ(h, std::vector<unsigned char>(5000, r.expected));
  }
}

TEST(CpurtMalloc, TheCapacityOfADeviceBoundsItsLiveBytes) {
  cpurt::test::set_device_count(2);
  cpurt::test::set_capacity(0, 1000);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 600), cudaSuccess);
  void* untouched = &b;
  b = untouched;
  EXPECT_EQ(cudaMalloc(&b, 401), cudaErrorMemoryAllocation);
  EXPECT_EQ(b, untouched) << "a failed allocation leaves the pointer alone";
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(live_blocks(0), 1u);
  ASSERT_EQ(cudaMalloc(&b, 400), cudaSuccess) << "up to the capacity exactly";
  EXPECT_EQ(live_bytes(0), 1000u);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  void* c = nullptr;
  EXPECT_EQ(cudaMalloc(&c, 5000), cudaSuccess) << "device 1 has no limit";
  EXPECT_EQ(cudaFree(c), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&a, 1000), cudaSuccess) << "freed bytes count again";
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&a, std::numeric_limits<std::size_t>::max()), cudaErrorMemoryAllocation);
  cudaGetLastError();
}

TEST(CpurtMalloc, AHugeRequestIsOutOfMemory) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, std::numeric_limits<std::size_t>::max()), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p, std::numeric_limits<std::size_t>::max() - 100), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(live_blocks(), 0u);
}

// ---------------------------------------------------------------------------------------
// Devices

TEST(CpurtDevices, EachDeviceHasItsOwnMemoryAndCounts) {
  cpurt::test::set_device_count(3);
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 3);
  std::vector<void*> blocks;
  for (int d = 0; d < 3; ++d) {
    ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
    int current = -1;
    ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, d);
    for (int k = 0; k <= d; ++k) {
      void* p = nullptr;
      ASSERT_EQ(cudaMalloc(&p, 100 + static_cast<std::size_t>(d)), cudaSuccess);
      blocks.push_back(p);
    }
  }
  for (int d = 0; d < 3; ++d) {
    EXPECT_EQ(live_blocks(d), static_cast<std::size_t>(d + 1)) << d;
    EXPECT_EQ(live_bytes(d), static_cast<std::size_t>((d + 1) * (100 + d))) << d;
  }
  EXPECT_EQ(live_blocks(), 6u);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  for (void* p : blocks) EXPECT_EQ(cudaFree(p), cudaSuccess) << "any device's block is freed";
  for (int d = 0; d < 3; ++d) EXPECT_EQ(live_blocks(d), 0u);
}

TEST(CpurtDevices, SetDeviceRefusesOrdinalsThatDoNotExist) {
  cpurt::test::set_device_count(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  for (int bad : {2, -1, 1000}) {
    EXPECT_EQ(cudaSetDevice(bad), cudaErrorInvalidDevice) << bad;
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    int current = -1;
    ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 1) << "the current device stays";
  }
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidDevice), "invalid device ordinal");
  EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetDeviceCount(nullptr), cudaErrorInvalidValue);
  cudaGetLastError();
}

// ---------------------------------------------------------------------------------------
// Copies check both sides and the direction; a failed copy copies nothing

enum class where { host, dev, dev2, freed, null, below_dev, dev_end };

struct copy_case {
  const char* name;
  where dst;
  std::size_t dst_off;
  where src;
  std::size_t src_off;
  std::size_t count;
  int kind;
  cudaError_t expected;
};

constexpr int H2H = cudaMemcpyHostToHost, H2D = cudaMemcpyHostToDevice,
              D2H = cudaMemcpyDeviceToHost, D2D = cudaMemcpyDeviceToDevice,
              DEF = cudaMemcpyDefault;
constexpr cudaError_t OK = cudaSuccess, BAD = cudaErrorInvalidValue;

const copy_case kCopies[] = {
    {"h2d_whole_block", where::dev, 0, where::host, 0, 256, H2D, OK},
    {"h2d_inside", where::dev, 128, where::host, 7, 128, H2D, OK},
    {"h2d_overruns_from_inside", where::dev, 128, where::host, 0, 129, H2D, BAD},
    {"h2d_overruns_the_block", where::dev, 0, where::host, 0, 257, H2D, BAD},
    {"h2d_to_host", where::host, 256, where::host, 0, 16, H2D, BAD},
    {"h2d_from_device", where::dev, 0, where::dev2, 0, 16, H2D, BAD},
    {"h2d_to_freed", where::freed, 0, where::host, 0, 16, H2D, BAD},
    {"h2d_host_side_reaches_a_block", where::dev2, 0, where::below_dev, 0, 16, H2D, BAD},
    {"d2h_whole_block", where::host, 0, where::dev, 0, 256, D2H, OK},
    {"d2h_inside", where::host, 3, where::dev, 100, 56, D2H, OK},
    {"d2h_swapped", where::dev, 0, where::host, 0, 16, D2H, BAD},
    {"d2h_overruns", where::host, 0, where::dev, 200, 57, D2H, BAD},
    {"d2h_from_freed", where::host, 0, where::freed, 0, 16, D2H, BAD},
    {"d2h_to_null", where::null, 0, where::dev, 0, 16, D2H, BAD},
    {"d2h_host_side_in_the_tail_of_a_mapping", where::dev_end, 0, where::dev2, 0, 16, D2H, BAD},
    {"d2d_between_blocks", where::dev2, 10, where::dev, 20, 100, D2D, OK},
    {"d2d_overlapping", where::dev, 1, where::dev, 0, 100, D2D, OK},
    {"d2d_from_host", where::dev2, 0, where::host, 0, 16, D2D, BAD},
    {"d2d_to_host", where::host, 0, where::dev, 0, 16, D2D, BAD},
    {"d2d_overruns", where::dev2, 250, where::dev, 0, 7, D2D, BAD},
    {"h2h", where::host, 300, where::host, 0, 100, H2H, OK},
    {"h2h_to_device", where::dev, 0, where::host, 0, 16, H2H, BAD},
    {"h2h_from_device", where::host, 0, where::dev, 0, 16, H2H, BAD},
    {"default_h2d", where::dev, 5, where::host, 0, 200, DEF, OK},
    {"default_d2h", where::host, 0, where::dev2, 0, 256, DEF, OK},
    {"default_d2d", where::dev, 0, where::dev2, 0, 256, DEF, OK},
    {"default_overruns", where::dev, 250, where::host, 0, 16, DEF, BAD},
    {"kind_out_of_range", where::dev, 0, where::host, 0, 16, 7, cudaErrorInvalidMemcpyDirection},
    {"negative_kind", where::host, 0, where::host, 16, 16, -1, cudaErrorInvalidMemcpyDirection},
    {"zero_bytes_null", where::null, 0, where::null, 0, 0, H2D, OK},
    // A freed block stays in quarantine: whatever the kind says, no copy reaches it.
    {"d2d_to_freed", where::freed, 0, where::dev, 0, 16, D2D, BAD},
    {"d2d_from_freed", where::dev, 0, where::freed, 8, 16, D2D, BAD},
    {"h2h_from_freed", where::host, 0, where::freed, 0, 16, H2H, BAD},
    {"h2h_to_freed", where::freed, 100, where::host, 0, 16, H2H, BAD},
    {"default_from_freed", where::host, 0, where::freed, 0, 16, DEF, BAD},
    {"default_to_freed", where::freed, 0, where::host, 0, 16, DEF, BAD},
};

void PrintTo(const copy_case& c, std::ostream* os) { *os << c.name; }

class CpurtCopy : public ::testing::TestWithParam<copy_case> {};

TEST_P(CpurtCopy, ChecksBothSidesAndTheDirection) {
  const copy_case& c = GetParam();
  // A model of every buffer the copy may touch, and the buffers themselves.
  std::map<where, std::vector<unsigned char>> model{
      {where::host, std::vector<unsigned char>(512, 0x11)},
      {where::dev, std::vector<unsigned char>(256, 0x22)},
      {where::dev2, std::vector<unsigned char>(256, 0x33)}};
  for (std::size_t i = 0; i < 512; ++i) model[where::host][i] = static_cast<unsigned char>(i * 7);
  std::vector<unsigned char> host = model[where::host];
  device_buffer<unsigned char> dev(256);
  device_buffer<unsigned char> dev2(256);
  dev.write(model[where::dev]);
  dev2.write(model[where::dev2]);
  void* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 256), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  auto address = [&](where w, std::size_t off) -> unsigned char* {
    switch (w) {
      case where::host: return host.data() + off;
      case where::dev: return dev.get() + off;
      case where::dev2: return dev2.get() + off;
      case where::freed: return static_cast<unsigned char*>(freed) + off;
      case where::null: return nullptr;
      case where::below_dev: return dev.get() - 8 + off;
      case where::dev_end: return dev.get() + 256 + off;
    }
    return nullptr;
  };

  const cudaError_t e = cudaMemcpy(address(c.dst, c.dst_off), address(c.src, c.src_off), c.count,
                                   static_cast<cudaMemcpyKind>(c.kind));
  EXPECT_EQ(e, c.expected);
  EXPECT_EQ(cudaGetLastError(), c.expected) << "a failed copy sets the last error";
  if (e == cudaSuccess && c.count > 0) {
    std::vector<unsigned char> from = model[c.src];
    std::memcpy(model[c.dst].data() + c.dst_off, from.data() + c.src_off, c.count);
  }
  EXPECT_EQ(host, model[where::host]);
  EXPECT_EQ(dev.read(), model[where::dev]);
  EXPECT_EQ(dev2.read(), model[where::dev2]);
}

INSTANTIATE_TEST_SUITE_P(Table, CpurtCopy, ::testing::ValuesIn(kCopies));

TEST(CpurtCopy, CopiesReachBlocksOfEveryDevice) {
  cpurt::test::set_device_count(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  device_buffer<int> other(4);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  other.write({1, 2, 3, 4});
  EXPECT_EQ(other.read(), (std::vector<int>{1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------------------
// Memset

TEST(CpurtMemset, SetsBytesInsideOneBlockOnly) {
  device_buffer<unsigned char> b(100);
  ASSERT_EQ(cudaMemset(b.get(), 0x5A, 100), cudaSuccess);
  ASSERT_EQ(cudaMemset(b.get() + 10, 0x01, 5), cudaSuccess);
  std::vector<unsigned char> expected(100, 0x5A);
  for (int i = 10; i < 15; ++i) expected[static_cast<std::size_t>(i)] = 0x01;
  EXPECT_EQ(b.read(), expected);
  std::vector<unsigned char> host(16, 9);
  EXPECT_EQ(cudaMemset(b.get() + 90, 0, 11), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset(host.data(), 0, 16), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset(nullptr, 0, 16), cudaErrorInvalidValue);
  void* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 64), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  EXPECT_EQ(cudaMemset(freed, 0, 16), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(b.read(), expected);
  EXPECT_EQ(host, std::vector<unsigned char>(16, 9));
}

// ---------------------------------------------------------------------------------------
// Free

TEST(CpurtFree, OnlyTheStartOfALiveBlockIsFreed) {
  device_buffer<char> b(256);
  char* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 64), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  std::vector<char> host(16);
  int on_stack = 0;
  struct row {
    const char* name;
    void* p;
  };
  const row rows[] = {{"interior", b.get() + 1},   {"last byte", b.get() + 255},
                      {"one past", b.get() + 256}, {"freed already", freed},
                      {"host heap", host.data()},  {"host stack", &on_stack}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(cudaFree(r.p), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(live_blocks(), 1u) << "nothing was freed";
  }
  b.write(std::vector<char>(256, 'x'));  // still a live, usable block
  EXPECT_EQ(b.read(), std::vector<char>(256, 'x'));
  EXPECT_EQ(b.release(), cudaSuccess);
  EXPECT_EQ(live_blocks(), 0u);
}

// ---------------------------------------------------------------------------------------
// Fault injection

QELCU_KERNEL void bump_kf(int* counter) { counter[0] += 1; }

TEST(CpurtInjection, AnInjectedAllocationFailureIsOutOfMemoryAndLeavesNothing) {
  const std::size_t before = cpurt::test::op_count(op::alloc);
  cpurt::test::inject_failure(op::alloc, 1, cudaErrorMemoryAllocation);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
  EXPECT_EQ(live_blocks(), 0u);
  EXPECT_EQ(cpurt::test::op_count(op::alloc), before + 1) << "a failed call is counted";
  ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess) << "one injection fails one call";
  EXPECT_EQ(cudaFree(p), cudaSuccess);
}

// One call of each kind; returns its status. The call's effect is checked by the caller.
struct op_case {
  const char* name;
  op kind;
};

void PrintTo(const op_case& c, std::ostream* os) { *os << c.name; }

class CpurtInjectionKth : public ::testing::TestWithParam<op_case> {};

TEST_P(CpurtInjectionKth, TheKthNextCallFailsAndOnlyIt) {
  const op kind = GetParam().kind;
  cpurt::test::set_schedule(cpurt::test::schedule::serial);
  device_buffer<int> slots(6);
  ASSERT_EQ(cudaMemset(slots.get(), 0, slots.bytes()), cudaSuccess);
  // Call I of KIND; a copy writes I + 1 into slot I, a launch adds one to slot 0.
  auto call = [&](int i) -> cudaError_t {
    switch (kind) {
      case op::alloc: {
        void* p = nullptr;
        const cudaError_t e = cudaMalloc(&p, 32);
        if (e == cudaSuccess) cudaFree(p);
        return e;
      }
      case op::copy: {
        const int v = i + 1;
        return cudaMemcpy(slots.get() + i, &v, sizeof v, cudaMemcpyHostToDevice);
      }
      case op::launch: return cpurt::launch(dim3(1), dim3(1), bump_kf, slots.get());
    }
    return cudaErrorUnknown;
  };
  const std::size_t before = cpurt::test::op_count(kind);
  cpurt::test::inject_failure(kind, 3, cudaErrorUnknown);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("call " + std::to_string(i + 1));
    const cudaError_t e = call(i);
    EXPECT_EQ(e, i == 2 ? cudaErrorUnknown : cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), e);
  }
  EXPECT_EQ(cpurt::test::op_count(kind), before + 6);
  const std::vector<int> h = slots.read();
  if (kind == op::copy) {
    EXPECT_EQ(h, (std::vector<int>{1, 2, 0, 4, 5, 6})) << "the failed copy wrote nothing";
  }
  if (kind == op::launch) {
    EXPECT_EQ(h[0], 5) << "the failed launch ran nothing";
  }
  EXPECT_EQ(live_blocks(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CpurtInjectionKth,
                         ::testing::Values(op_case{"alloc", op::alloc}, op_case{"copy", op::copy},
                                           op_case{"launch", op::launch}));

TEST(CpurtInjection, ZeroAndClearDisarm) {
  void* p = nullptr;
  cpurt::test::inject_failure(op::alloc, 1, cudaErrorMemoryAllocation);
  cpurt::test::inject_failure(op::alloc, 0, cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p, 8), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  cpurt::test::inject_failure(op::alloc, 1, cudaErrorMemoryAllocation);
  cpurt::test::clear_failures();
  EXPECT_EQ(cudaMalloc(&p, 8), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  cpurt::test::inject_failure(op::alloc, 2, cudaErrorMemoryAllocation);
  cpurt::test::inject_failure(op::alloc, 1, cudaErrorInvalidValue);  // replaces the first
  EXPECT_EQ(cudaMalloc(&p, 8), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMalloc(&p, 8), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
  cudaGetLastError();
}

// ---------------------------------------------------------------------------------------
// Live counts

TEST(CpurtLiveCounts, ReturnToTheirStartWhenEveryBlockIsFreed) {
  const std::size_t start = live_blocks();
  {
    device_buffer<float> a(10);
    device_buffer<float> b(1000);
    EXPECT_EQ(live_blocks(), start + 2);
    EXPECT_EQ(live_bytes(0), 4040u);
  }
  EXPECT_EQ(live_blocks(), start);
  EXPECT_EQ(live_bytes(0), 0u);
  EXPECT_EQ(live_blocks(5), 0u) << "a device that does not exist holds nothing";
}

TEST(CpurtRegistry, TellsWhichRangesAreInsideOneLiveBlock) {
  cpurt::test::set_device_count(2);
  device_buffer<unsigned char> a(100);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  device_buffer<unsigned char> b(4096);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  void* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 64), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  std::vector<unsigned char> host(64);
  struct row {
    const char* name;
    const void* p;
    std::size_t bytes;
    bool inside;
  };
  const row rows[] = {{"whole block", a.get(), 100, true},
                      {"last byte", a.get() + 99, 1, true},
                      {"zero bytes at the start", a.get(), 0, true},
                      {"another device's block", b.get() + 10, 4000, true},
                      {"one past the end", a.get() + 100, 1, false},
                      {"overruns the block", a.get() + 50, 51, false},
                      {"before the start", a.get() - 1, 1, false},
                      {"freed block", freed, 1, false},
                      {"host memory", host.data(), 1, false},
                      {"null", nullptr, 1, false}};
  for (const row& r : rows) {
    EXPECT_EQ(cpurt::test::is_device_pointer(r.p, r.bytes), r.inside) << r.name;
  }
}

}  // namespace
