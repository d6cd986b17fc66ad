// cuarray<T>: resizing, the device copy and its transfer statuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "array_test_util.hpp"
#include <qelcuda/qelcuarray.hpp>

namespace {

using qelcuda::cuarray;

// The bytes of a device header, read without ever holding a device address in a cuarray.
struct raw_header {
  std::int32_t length;
  std::int32_t pad;
  void* data;
};
static_assert(sizeof(raw_header) == sizeof(cuarray<float>), "header images must match");

template <typename T>
raw_header read_header(const cuarray<T>* device_copy) {
  raw_header h{-1, 0, nullptr};
  EXPECT_EQ(cudaMemcpy(&h, device_copy, sizeof h, cudaMemcpyDeviceToHost), cudaSuccess);
  return h;
}

template <typename T>
std::vector<T> host_values(const cuarray<T>& a) {
  return std::vector<T>(a.data, a.data + a.length);
}

template <typename T>
void assign(cuarray<T>& a, const std::vector<T>& values) {
  a.resize(static_cast<int>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) a.data[i] = values[i];
}

// ---- layout and ownership -------------------------------------------------------------

static_assert(sizeof(cuarray<int>) == 16 && sizeof(cuarray<float>) == 16, "16-byte header");
static_assert(!std::is_copy_constructible<cuarray<float>>::value, "copying would double free");
static_assert(!std::is_copy_assignable<cuarray<float>>::value, "copying would double free");
static_assert(std::is_nothrow_move_constructible<cuarray<float>>::value, "movable");
static_assert(std::is_nothrow_move_assignable<cuarray<float>>::value, "movable");

TEST(Cuarray, DefaultIsEmpty) {
  cuarray<float> a;
  EXPECT_EQ(a.length, 0);
  EXPECT_EQ(a.data, nullptr);
}

static_assert(!std::is_convertible<int, cuarray<float>>::value,
              "the sized constructor is explicit: no int turns into an array by accident");

TEST(Cuarray, SizedConstructorAndElementAccess) {
  cuarray<float> a(5);
  ASSERT_EQ(a.length, 5);
  ASSERT_NE(a.data, nullptr);
  EXPECT_EQ(a.size(), 5u);
  for (float v : a) EXPECT_EQ(v, 0.0f);
  a[2] = 3.5f;
  EXPECT_EQ(a.data[2], 3.5f);
  const cuarray<float>& ca = a;
  EXPECT_EQ(ca[2], 3.5f);
  EXPECT_EQ(ca.end() - ca.begin(), 5);

  for (int n : {0, -1}) {
    const cuarray<int> empty(n);
    EXPECT_EQ(empty.length, 0) << n;
    EXPECT_EQ(empty.data, nullptr) << n;
    EXPECT_EQ(empty.begin(), empty.end()) << n;
  }
}

TEST(Cuarray, MoveTransfersOwnership) {
  cuarray<int> a;
  assign(a, {1, 2, 3});
  int* storage = a.data;
  cuarray<int> b(std::move(a));
  EXPECT_EQ(a.length, 0);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(b.data, storage);
  cuarray<int> c;
  assign(c, {9});
  c = std::move(b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(c.data, storage);
  EXPECT_EQ(host_values(c), (std::vector<int>{1, 2, 3}));
}

// ---- resize -------------------------------------------------------------------------

struct resize_case {
  const char* name;
  std::vector<int> before;  // empty: a default-constructed array
  int n;
  std::vector<int> after;
};

TEST(CuarrayResize, Table) {
  const std::vector<resize_case> cases = {
      {"empty to 4", {}, 4, {0, 0, 0, 0}},
      {"shrink 7 to 5", {1, 2, 3, 4, 5, 6, 7}, 5, {1, 2, 3, 4, 5}},
      {"grow 5 to 8", {1, 2, 3, 4, 5}, 8, {1, 2, 3, 4, 5, 0, 0, 0}},
      {"same length", {4, 5, 6}, 3, {4, 5, 6}},
      {"to zero", {1, 2, 3}, 0, {}},
      {"to negative", {1, 2, 3}, -3, {}},
      {"empty to zero", {}, 0, {}},
      {"empty to negative", {}, -1, {}},
  };
  for (const resize_case& c : cases) {
    SCOPED_TRACE(c.name);
    cuarray<int> a;
    if (!c.before.empty()) assign(a, c.before);
    a.resize(c.n);
    EXPECT_EQ(a.length, static_cast<int>(c.after.size()));
    if (c.after.empty()) {
      EXPECT_EQ(a.data, nullptr);
    } else {
      EXPECT_EQ(host_values(a), c.after);
    }
  }
}

TEST(CuarrayResize, FloatArrayOf100IsAllZero) {
  cuarray<float> a;
  a.resize(100);
  ASSERT_EQ(a.length, 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(arrays_test::bits_of(a.data[i]), 0u) << i;
}

TEST(CuarrayResize, SameLengthKeepsTheStorage) {
  cuarray<int> a;
  assign(a, {4, 5, 6});
  int* storage = a.data;
  a.resize(3);
  EXPECT_EQ(a.data, storage);
}

// A state-like element without a constructor of its own: the fill is the all-zero value.
struct two_words {
  std::uint32_t a, b;
};

TEST(CuarrayResize, AggregateElementsAreZeroed) {
  cuarray<two_words> a;
  a.resize(3);
  a.data[1] = {7u, 8u};
  a.resize(6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(a.data[i].a, i == 1 ? 7u : 0u) << i;
    EXPECT_EQ(a.data[i].b, i == 1 ? 8u : 0u) << i;
  }
}

// ---- device copy --------------------------------------------------------------------

QELCU_KERNEL void read_copy_kf(const cuarray<float>* a, int* length, float* last) {
  *length = a->length;
  *last = a->length > 0 ? a->data[a->length - 1] : -1.0f;
}

TEST(CuarrayDevice, OverwriteBuildsACompleteCopy) {
  cuarray<float> a;
  a.resize(100);
  for (int i = 0; i < 100; ++i) a.data[i] = static_cast<float>(i);
  cuarray<float>* d = nullptr;
  ASSERT_EQ(a._device_send_overwrite(&d), 1);
  ASSERT_NE(d, nullptr);
  const raw_header h = read_header(d);
  EXPECT_EQ(h.length, 100);
  ASSERT_NE(h.data, nullptr);
  EXPECT_EQ(arrays_test::read_device(static_cast<float*>(h.data), 100), host_values(a));

  arrays_test::device_buffer<int> length(1);
  arrays_test::device_buffer<float> last(1);
  qelcuda::launch_kernel(1, 1, read_copy_kf, d, length.get(), last.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(length.read()[0], 100);
  EXPECT_EQ(last.read()[0], 99.0f);
  EXPECT_EQ(qelcuda::test_cuarray_sum(&a), 4950.0f);

  a.device_free(&d);
  EXPECT_EQ(d, nullptr);
}

TEST(CuarrayDevice, EmptyArrayGivesAHeaderWithoutStorage) {
  cuarray<float> a;
  cuarray<float>* d = nullptr;
  ASSERT_EQ(a._device_send_overwrite(&d), 1);
  ASSERT_NE(d, nullptr);
  const raw_header h = read_header(d);
  EXPECT_EQ(h.length, 0);
  EXPECT_EQ(h.data, nullptr);
  a.device_free(&d);
  EXPECT_EQ(d, nullptr);
}

TEST(CuarrayDevice, FreeOfANullPointerDoesNothing) {
  cuarray<int> a;
  cuarray<int>* d = nullptr;
  a.device_free(&d);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(CuarrayDevice, SendRefreshesInPlaceWhenTheLengthMatches) {
  cuarray<int> a;
  assign(a, {1, 2, 3, 4});
  cuarray<int>* d = nullptr;
  ASSERT_EQ(a.device_send(&d), 1);
  const raw_header first = read_header(d);
  cuarray<int>* const header = d;
  for (int i = 0; i < 4; ++i) a.data[i] *= 10;
  ASSERT_EQ(a.device_send(&d), 1);
  EXPECT_EQ(d, header);
  const raw_header second = read_header(d);
  EXPECT_EQ(second.data, first.data);
  EXPECT_EQ(second.length, 4);
  EXPECT_EQ(arrays_test::read_device(static_cast<int*>(second.data), 4),
            (std::vector<int>{10, 20, 30, 40}));
  a.device_free(&d);
}

TEST(CuarrayDevice, SendRebuildsWhenTheLengthDiffers) {
  struct row {
    const char* name;
    std::vector<int> first, second;
  };
  const std::vector<row> rows = {
      {"grow", {1, 2}, {5, 6, 7}},
      {"shrink", {1, 2, 3}, {8}},
      {"empty to full", {}, {4, 4}},
      {"full to empty", {1, 2}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cuarray<int> a;
    if (!r.first.empty()) assign(a, r.first);
    cuarray<int>* d = nullptr;
    ASSERT_EQ(a.device_send(&d), 1);
    a.resize(0);
    if (!r.second.empty()) assign(a, r.second);
    ASSERT_EQ(a.device_send(&d), 1);
    const raw_header h = read_header(d);
    EXPECT_EQ(h.length, static_cast<int>(r.second.size()));
    if (r.second.empty()) {
      EXPECT_EQ(h.data, nullptr);
    } else {
      EXPECT_EQ(arrays_test::read_device(static_cast<int*>(h.data), r.second.size()), r.second);
    }
    a.device_free(&d);
    EXPECT_EQ(d, nullptr);
  }
}

#if !defined(QELCUDA_BACKEND_CUDA)
// ---- failure statuses (cpu runtime fault injection) ---------------------------------

using cpurt::test::inject_failure;
using cpurt::test::live_blocks;
using cpurt::test::op;

TEST(CuarrayDevice, CopyAndSecondOverwriteHoldTwoBlocks) {
  cuarray<float> a;
  a.resize(10);
  cuarray<float>* d = nullptr;
  ASSERT_EQ(a._device_send_overwrite(&d), 1);
  EXPECT_EQ(live_blocks(), 2u);
  ASSERT_EQ(a._device_send_overwrite(&d), 1);  // the first copy is released first
  EXPECT_EQ(live_blocks(), 2u);
  a.device_free(&d);
  EXPECT_EQ(live_blocks(), 0u);

  cuarray<float> empty;
  ASSERT_EQ(empty._device_send_overwrite(&d), 1);
  EXPECT_EQ(live_blocks(), 1u);
  empty.device_free(&d);
  EXPECT_EQ(live_blocks(), 0u);
}

struct failure_case {
  const char* name;
  bool with_storage;
  op kind;
  std::size_t k;  // which call of that kind fails
  int status;
};

TEST(CuarrayDevice, EveryFailureStatusLeavesNothingBehind) {
  const std::vector<failure_case> cases = {
      {"header allocation", true, op::alloc, 1, -1},
      {"element allocation", true, op::alloc, 2, -2},
      {"header copy", true, op::copy, 1, -3},
      {"element copy", true, op::copy, 2, -3},
      {"empty header allocation", false, op::alloc, 1, -4},
      {"empty header copy", false, op::copy, 1, -4},
  };
  for (const failure_case& c : cases) {
    for (bool replace_existing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (replace_existing ? ", replacing a copy" : ""));
      cpurt::test::reset();
      cpurt::test::set_fill_byte(0xAB);
      cuarray<float> a;
      if (c.with_storage) a.resize(8);
      cuarray<float>* d = nullptr;
      if (replace_existing) {
        ASSERT_EQ(a._device_send_overwrite(&d), 1);
      }
      // Releasing the existing copy costs one header read; count it.
      const std::size_t shift = (replace_existing && c.kind == op::copy) ? 1 : 0;
      inject_failure(c.kind, c.k + shift, cudaErrorMemoryAllocation);
      EXPECT_EQ(a._device_send_overwrite(&d), c.status);
      EXPECT_EQ(d, nullptr);
      EXPECT_EQ(live_blocks(), 0u);
      cpurt::test::clear_failures();
      cudaGetLastError();
    }
  }
}

TEST(CuarrayDevice, FailedInPlaceRefreshReturnsMinusOne) {
  cuarray<int> a;
  assign(a, {1, 2, 3});
  cuarray<int>* d = nullptr;
  ASSERT_EQ(a.device_send(&d), 1);
  inject_failure(op::copy, 2, cudaErrorInvalidValue);  // header read, then the element copy
  EXPECT_EQ(a.device_send(&d), -1);
  EXPECT_NE(d, nullptr);  // the existing copy stays the caller's to release
  cudaGetLastError();
  a.device_free(&d);
  EXPECT_EQ(live_blocks(), 0u);
}

TEST(CuarrayDevice, SendOfAnUnreadableHeaderRebuilds) {
  cuarray<int> a;
  assign(a, {1, 2, 3});
  cuarray<int>* d = nullptr;
  ASSERT_EQ(a.device_send(&d), 1);
  inject_failure(op::copy, 1, cudaErrorInvalidValue);
  EXPECT_EQ(a.device_send(&d), 1);
  cudaGetLastError();
  const raw_header h = read_header(d);
  EXPECT_EQ(arrays_test::read_device(static_cast<int*>(h.data), 3), (std::vector<int>{1, 2, 3}));
  a.device_free(&d);
}
#endif

}  // namespace
