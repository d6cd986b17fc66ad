// The library's device structures hold device addresses only. On cpurt a kernel is host
// code, so one that follows a host address stored in device memory reads and writes host
// memory where a GPU would fault; these tests are where such an address shows instead:
// every pointer in a device copy of a cuarray, and in a curarray mirror's header and
// tables, must name a live device block large enough for what it points to (checked
// through cpurt's registry), and the elements behind it must be the host's.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "cpurt_test_util.hpp"
#include <qelcuda/qelcu_backend.hpp>
#include <qelcuda/qelcuarray.hpp>
#include <qelcuda/qelcurarray.hpp>

namespace {

using cpurt::test::is_device_pointer;
using cpurt::test::live_blocks;

// Copies N values of type T from device address P.
template <typename T>
std::vector<T> read_device(const void* p, std::size_t n) {
  std::vector<T> h(n);
  if (n > 0) {
    EXPECT_EQ(cudaMemcpy(h.data(), p, sizeof(T) * n, cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return h;
}

// Adds a failure (and returns false) unless [P, P + BYTES) lies inside one live device
// block.
bool expect_device_block(const void* p, std::size_t bytes, const char* what) {
  if (is_device_pointer(p, bytes)) return true;
  ADD_FAILURE() << what << " " << p << " is not a device block of " << bytes << " bytes";
  return false;
}

// The byte images of the two device headers (their layouts are pinned by the library's
// static assertions).
struct cuarray_image {
  std::int32_t length;
  std::int32_t pad;
  const void* data;
};
static_assert(sizeof(cuarray_image) == sizeof(qelcuda::cuarray<float>), "cuarray layout");

struct curarray_image {
  std::int32_t device;
  std::int32_t pad0;
  const void* devptr;
  std::int32_t N;
  std::int32_t pad1;
  const void* Narr;
  const void* hostarrayptr;
  const void* devarrayptr;
};
static_assert(sizeof(curarray_image) == sizeof(qelcuda::curarray<int>), "curarray layout");

// The device copy at D of HOST: a device header whose data names a device block holding
// HOST's elements (or null for an array without elements).
template <typename T>
void expect_device_copy(const qelcuda::cuarray<T>* d, const qelcuda::cuarray<T>& host) {
  if (!expect_device_block(d, sizeof(cuarray_image), "the header")) return;
  const cuarray_image h = read_device<cuarray_image>(d, 1)[0];
  EXPECT_EQ(h.length, host.length);
  if (host.length <= 0) {
    EXPECT_TRUE(h.data == nullptr || is_device_pointer(h.data)) << "data " << h.data;
    return;
  }
  const std::size_t n = static_cast<std::size_t>(host.length);
  if (!expect_device_block(h.data, sizeof(T) * n, "data")) return;
  EXPECT_EQ(read_device<T>(h.data, n), std::vector<T>(host.data, host.data + n));
}

template <typename T>
void fill(qelcuda::cuarray<T>& a, int n, int salt) {
  a.resize(n);
  for (int i = 0; i < n; ++i) a.data[i] = static_cast<T>(i * 3 + salt);
}

// One step of a cuarray's life: a new length (and fresh elements), then a send.
struct send_step {
  int length;
  bool overwrite;  // _device_send_overwrite, else device_send
};

struct send_case {
  const char* name;
  std::vector<send_step> steps;
};

void PrintTo(const send_case& c, std::ostream* os) { *os << c.name; }

const send_case kSends[] = {
    {"one_send", {{100, false}}},
    {"one_element", {{1, false}}},
    {"empty", {{0, false}}},
    {"refresh_in_place", {{64, false}, {64, false}}},
    {"grow_then_shrink", {{8, false}, {5000, false}, {3, false}}},
    {"emptied", {{16, false}, {0, false}, {16, false}}},
    {"overwrite", {{32, true}, {32, true}, {7, true}}},
};

template <typename T>
void run_sends(const send_case& c) {
  const std::size_t before = live_blocks();
  {
    qelcuda::cuarray<T> host;
    qelcuda::cuarray<T>* d = nullptr;
    int salt = 0;
    for (const send_step& s : c.steps) {
      SCOPED_TRACE(s.length);
      fill(host, s.length, ++salt);
      const int status = s.overwrite ? host._device_send_overwrite(&d) : host.device_send(&d);
      ASSERT_EQ(status, 1);
      expect_device_copy(d, host);
    }
    host.device_free(&d);
    EXPECT_EQ(d, nullptr);
  }
  EXPECT_EQ(live_blocks(), before);
}

class DeviceCopyAddresses : public ::testing::TestWithParam<send_case> {};

TEST_P(DeviceCopyAddresses, HoldOnlyDeviceBlocksOfTheirLength) {
  run_sends<float>(GetParam());
  run_sends<int>(GetParam());
  run_sends<double>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Sends, DeviceCopyAddresses, ::testing::ValuesIn(kSends));

// The check itself catches a header that names host memory, or too small a device block.
TEST(DeviceCopyAddressesCheck, RefusesAHostAddressOrAShortBlock) {
  qelcuda::cuarray<float> host;
  fill(host, 10, 1);
  cpurt_test::device_buffer<cuarray_image> header(1);
  cpurt_test::device_buffer<float> short_block(9);
  auto* d = reinterpret_cast<qelcuda::cuarray<float>*>(header.get());
  header.write({cuarray_image{10, 0, host.data}});
  EXPECT_NONFATAL_FAILURE(expect_device_copy(d, host), "is not a device block");
  header.write({cuarray_image{10, 0, short_block.get()}});
  EXPECT_NONFATAL_FAILURE(expect_device_copy(d, host), "is not a device block");
}

// The mirror of A: a device header (no devptr, no host table) whose length table and
// address table are device blocks of N entries, each address null for an empty sub-array
// or a device block of its length holding the host's elements, the same the host's table
// names.
template <typename T>
void expect_mirror(const qelcuda::curarray<T>& a) {
  if (!expect_device_block(a.devptr, sizeof(curarray_image), "the header")) return;
  const curarray_image h = read_device<curarray_image>(a.devptr, 1)[0];
  EXPECT_EQ(h.devptr, nullptr);
  EXPECT_EQ(h.hostarrayptr, nullptr) << "no host table in device memory";
  EXPECT_EQ(h.device, a.device);
  ASSERT_EQ(h.N, a.N);
  if (a.N <= 0) return;
  const auto n = static_cast<std::size_t>(a.N);
  if (!expect_device_block(h.Narr, sizeof(std::int32_t) * n, "the length table") ||
      !expect_device_block(h.devarrayptr, sizeof(T*) * n, "the address table")) {
    return;
  }
  const std::vector<std::int32_t> lengths = read_device<std::int32_t>(h.Narr, n);
  const std::vector<T*> addresses = read_device<T*>(h.devarrayptr, n);
  for (std::size_t j = 0; j < n; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(lengths[j], a.Narr[j]);
    EXPECT_FALSE(is_device_pointer(a.hostarrayptr[j]));
    if (a.Narr[j] <= 0) {
      EXPECT_EQ(addresses[j], nullptr);
      continue;
    }
    const auto len = static_cast<std::size_t>(a.Narr[j]);
    if (!expect_device_block(addresses[j], sizeof(T) * len, "a sub-array")) continue;
    EXPECT_EQ(addresses[j], a.devarrayptr[j]) << "the host's table names the same block";
    EXPECT_EQ(read_device<T>(addresses[j], len),
              std::vector<T>(a.hostarrayptr[j], a.hostarrayptr[j] + len));
  }
}

template <typename T>
void set_sub_array(qelcuda::curarray<T>& a, int j, int n, int salt) {
  a.resize_array(j, n);
  for (int k = 0; k < n; ++k) a.hostarrayptr[j][k] = static_cast<T>(salt * 100 + k);
}

template <typename T>
void run_mirror() {
  const std::size_t before = live_blocks();
  {
    qelcuda::curarray<T> a;
    a.resize(6);
    const int lengths[] = {3, 0, 7, 1, 64, 0};
    for (int j = 0; j < 6; ++j) set_sub_array(a, j, lengths[j], j);
    ASSERT_EQ(qelcuda::curarray_device_new(&a), qelcuda::qelcu_success);
    {
      SCOPED_TRACE("built");
      expect_mirror(a);
    }
    set_sub_array(a, 0, 10, 7);  // grows
    set_sub_array(a, 2, 0, 8);   // emptied
    set_sub_array(a, 1, 4, 9);   // filled
    set_sub_array(a, 4, 64, 5);  // same length, new elements
    ASSERT_EQ(qelcuda::curarray_push(&a), qelcuda::qelcu_success);
    {
      SCOPED_TRACE("pushed");
      expect_mirror(a);
    }
    ASSERT_EQ(qelcuda::curarray_pull(&a), qelcuda::qelcu_success);
    {
      SCOPED_TRACE("pulled");
      expect_mirror(a);
    }
    ASSERT_EQ(qelcuda::curarray_device_delete(&a), qelcuda::qelcu_success);
    EXPECT_EQ(a.devptr, nullptr);
    a.resize(0);
    ASSERT_EQ(qelcuda::curarray_device_new(&a), qelcuda::qelcu_success);
    {
      SCOPED_TRACE("no sub-arrays");
      expect_mirror(a);
    }
  }
  EXPECT_EQ(live_blocks(), before);
}

TEST(MirrorAddresses, HeaderAndTablesHoldOnlyDeviceBlocks) {
  run_mirror<float>();
  run_mirror<int>();
  run_mirror<double>();
}

TEST(MirrorAddresses, TheMirrorOfAnotherDeviceHoldsItsBlocks) {
  cpurt::test::set_device_count(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  {
    qelcuda::curarray<float> a;
    a.resize(3);
    for (int j = 0; j < 3; ++j) set_sub_array(a, j, 5 + j, j);
    ASSERT_EQ(qelcuda::curarray_device_new(&a), qelcuda::qelcu_success);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(a.device, 1);
    expect_mirror(a);
    EXPECT_EQ(cpurt::test::live_blocks(1), 3u + 3u) << "header, two tables, three sub-arrays";
  }
  EXPECT_EQ(live_blocks(), 0u);
  cpurt::test::reset();
}

// The check itself catches a table entry that names host memory.
TEST(MirrorAddressesCheck, RefusesAHostAddressInTheTable) {
  qelcuda::curarray<int> a;
  a.resize(2);
  set_sub_array(a, 0, 4, 1);
  set_sub_array(a, 1, 4, 2);
  ASSERT_EQ(qelcuda::curarray_device_new(&a), qelcuda::qelcu_success);
  const curarray_image h = read_device<curarray_image>(a.devptr, 1)[0];
  int* const host_addresses[2] = {a.hostarrayptr[0], a.devarrayptr[1]};
  ASSERT_EQ(cudaMemcpy(const_cast<void*>(h.devarrayptr), host_addresses, sizeof host_addresses,
                       cudaMemcpyHostToDevice),
            cudaSuccess);
  EXPECT_NONFATAL_FAILURE(expect_mirror(a), "is not a device block");
  // Put the device address back, so the mirror's release frees what it allocated.
  int* const restored[2] = {a.devarrayptr[0], a.devarrayptr[1]};
  ASSERT_EQ(cudaMemcpy(const_cast<void*>(h.devarrayptr), restored, sizeof restored,
                       cudaMemcpyHostToDevice),
            cudaSuccess);
}

}  // namespace
