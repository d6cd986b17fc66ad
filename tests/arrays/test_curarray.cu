// curarray<T>: host resizing, the mirror and its transfers, device switching, and the error
// labels of the transfers.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "array_test_util.hpp"
#include <qelcuda/qelcurarray.hpp>
#include "test_support.hpp"

namespace {

using qelcuda::curarray;

using device_images::raw_mirror;
using device_images::read_mirror;

std::vector<int> host_sub(const curarray<int>& a, int j) {
  if (a.hostarrayptr[j] == nullptr) return {};
  return std::vector<int>(a.hostarrayptr[j], a.hostarrayptr[j] + a.Narr[j]);
}

void set_sub(curarray<int>& a, int j, const std::vector<int>& v) {
  a.resize_array(j, static_cast<int>(v.size()));
  for (std::size_t k = 0; k < v.size(); ++k) a.hostarrayptr[j][k] = v[k];
}

int current_device() {
  int d = -1;
  EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
  return d;
}

// Checks that the mirror's tables agree with the host: lengths, addresses, and elements.
void expect_mirror_matches(const curarray<int>& a) {
  const raw_mirror m = read_mirror(a);
  EXPECT_EQ(m.device, a.device);
  EXPECT_EQ(m.devptr, nullptr);
  EXPECT_EQ(m.N, a.N);
  EXPECT_EQ(m.hostarrayptr, nullptr);
  const auto lengths = arrays_test::read_device(m.Narr, static_cast<std::size_t>(a.N));
  const auto addresses = arrays_test::read_device(m.devarrayptr, static_cast<std::size_t>(a.N));
  for (int j = 0; j < a.N; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(lengths[j], a.Narr[j]);
    EXPECT_EQ(addresses[j], a.devarrayptr[j]);
    if (a.Narr[j] > 0) {
      ASSERT_NE(addresses[j], nullptr);
      EXPECT_EQ(arrays_test::read_device(addresses[j], static_cast<std::size_t>(a.Narr[j])),
                host_sub(a, j));
    }
  }
}

TEST(Curarray, DefaultAndResized) {
  curarray<int> a;
  EXPECT_EQ(a.device, -1);
  EXPECT_EQ(a.devptr, nullptr);
  EXPECT_EQ(a.N, 0);
  EXPECT_EQ(a.Narr, nullptr);
  a.resize(100);
  ASSERT_EQ(a.N, 100);
  for (int j = 0; j < 100; ++j) {
    EXPECT_EQ(a.Narr[j], 0);
    EXPECT_EQ(a.hostarrayptr[j], nullptr);
    EXPECT_EQ(a.devarrayptr[j], nullptr);
  }
  EXPECT_EQ(a.devptr, nullptr);
}

TEST(Curarray, ResizeArrayTable) {
  struct row {
    const char* name;
    std::vector<int> before;
    int j, n;
    std::vector<int> after;
  };
  const std::vector<row> rows = {
      {"empty to 5", {}, 0, 5, {0, 0, 0, 0, 0}},
      {"shrink 5 to 3", {1, 2, 3, 4, 5}, 0, 3, {1, 2, 3}},
      {"grow 3 to 6", {1, 2, 3}, 0, 6, {1, 2, 3, 0, 0, 0}},
      {"release", {1, 2, 3}, 0, 0, {}},
      {"release by negative", {1, 2, 3}, 0, -2, {}},
      {"index past N", {1, 2}, 4, 7, {1, 2}},
      {"negative index", {1, 2}, -1, 7, {1, 2}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    curarray<int> a;
    a.resize(4);
    set_sub(a, 0, r.before);
    a.resize_array(r.j, r.n);
    EXPECT_EQ(a.Narr[0], static_cast<int>(r.after.size()));
    EXPECT_EQ(host_sub(a, 0), r.after);
    if (r.after.empty()) {
      EXPECT_EQ(a.hostarrayptr[0], nullptr);
    }
  }
}

TEST(Curarray, ResizeArrayToTheSameLengthKeepsTheBlock) {
  curarray<int> a;
  a.resize(2);
  set_sub(a, 1, {7, 8});
  int* block = a.hostarrayptr[1];
  a.resize_array(1, 2);
  EXPECT_EQ(a.hostarrayptr[1], block);
}

TEST(Curarray, MirrorRoundTrip) {
  curarray<int> a;
  a.resize(10);
  for (int j = 0; j < 10; ++j) {
    std::vector<int> v;
    for (int k = 0; k < j % 4; ++k) v.push_back(100 * j + k);
    set_sub(a, j, v);
  }
  ASSERT_EQ(qelcuda::curarray_device_new(&a), qelcuda::qelcu_success);
  EXPECT_EQ(a.device, current_device());
  ASSERT_NE(a.devptr, nullptr);
  expect_mirror_matches(a);

  std::vector<std::vector<int>> before;
  for (int j = 0; j < 10; ++j) before.push_back(host_sub(a, j));
  qelcuda::curarray_push(&a);
  qelcuda::curarray_pull(&a);
  for (int j = 0; j < 10; ++j) EXPECT_EQ(host_sub(a, j), before[j]) << j;
  expect_mirror_matches(a);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Curarray, KernelWritesThroughTheMirror) {
  curarray<int> a;
  a.resize(100);
  for (int j = 0; j < 100; ++j) a.resize_array(j, j % 5);
  qelcuda::curarray_device_new(&a);
  qelcuda::curarray_push(&a);
  qelcuda::launch_kernel(128, 1, qelcuda::test_qelcurarray1_kf1, a.devptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  qelcuda::curarray_pull(&a);
  for (int j = 0; j < 100; ++j) {
    std::vector<int> expected;
    for (int k = 0; k < j % 5; ++k) expected.push_back(k);
    EXPECT_EQ(host_sub(a, j), expected) << j;
  }
}

#if !defined(QELCUDA_BACKEND_CUDA)
using cpurt::test::live_blocks;
using cpurt::test::live_bytes;

TEST(Curarray, PushReplacesChangedBlocks) {
  curarray<int> a;
  a.resize(3);
  for (int j = 0; j < 3; ++j) set_sub(a, j, {1, 2, 3, 4, 5});
  qelcuda::curarray_device_new(&a);
  EXPECT_EQ(live_blocks(), 3u + 3u);  // header, two tables, three sub-arrays
  const std::size_t bytes = live_bytes(0);

  a.resize_array(0, 2);  // 5 -> 2
  a.resize_array(1, 0);  // 5 -> 0
  qelcuda::curarray_push(&a);
  EXPECT_EQ(live_blocks(), 3u + 2u);
  EXPECT_EQ(live_bytes(0), bytes - 3 * sizeof(int) - 5 * sizeof(int));
  EXPECT_EQ(a.devarrayptr[1], nullptr);
  EXPECT_EQ(arrays_test::read_device(read_mirror(a).devarrayptr, 3)[1], nullptr);
  expect_mirror_matches(a);
  EXPECT_EQ(arrays_test::read_device(a.devarrayptr[0], 2), (std::vector<int>{1, 2}));
}

// Rewrites the mirror's length table: sub-array i gets length lengths[i] (not larger).
QELCU_KERNEL void shrink_lengths_kf(curarray<int>* a, const int* lengths) {
  for (int i = 0; i < a->N; ++i) a->Narr[i] = lengths[i];
}

TEST(Curarray, PullFollowsLengthsChangedOnTheDevice) {
  curarray<int> a;
  a.resize(3);
  for (int j = 0; j < 3; ++j) set_sub(a, j, {10 * j, 10 * j + 1, 10 * j + 2});
  qelcuda::curarray_device_new(&a);
  arrays_test::device_buffer<int> lengths(std::vector<int>{3, 1, 0});
  qelcuda::launch_kernel(1, 1, shrink_lengths_kf, a.devptr, static_cast<const int*>(lengths.get()));
  qelcuda::curarray_pull(&a);
  EXPECT_EQ(host_sub(a, 0), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(host_sub(a, 1), (std::vector<int>{10}));
  EXPECT_EQ(a.Narr[2], 0);
  EXPECT_EQ(a.hostarrayptr[2], nullptr);
  // The host adopted the mirror's addresses, so the next push keeps every block (sub-array
  // 2's block stays listed under length 0 until the mirror is released).
  EXPECT_NE(a.devarrayptr[2], nullptr);
  qelcuda::curarray_push(&a);
  expect_mirror_matches(a);
  EXPECT_EQ(live_blocks(), 3u + 3u + 1u);  // and the test's length buffer
}

TEST(Curarray, DeviceDeleteReleasesTheMirrorOnce) {
  curarray<int> a;
  a.resize(4);
  set_sub(a, 2, {1, 2});
  qelcuda::curarray_device_new(&a);
  ASSERT_GT(live_blocks(), 0u);
  qelcuda::curarray_device_delete(&a);
  EXPECT_EQ(a.device, -1);
  EXPECT_EQ(a.devptr, nullptr);
  EXPECT_EQ(live_blocks(), 0u);
  EXPECT_EQ(a.devarrayptr[2], nullptr);
  EXPECT_EQ(host_sub(a, 2), (std::vector<int>{1, 2}));
  qelcuda::curarray_device_delete(&a);
  EXPECT_EQ(live_blocks(), 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Curarray, DestructorReleasesTheMirror) {
  {
    auto a = std::make_unique<curarray<int>>();
    a->resize(5);
    set_sub(*a, 0, {4});
    qelcuda::curarray_device_new(a.get());
    ASSERT_GT(live_blocks(), 0u);
  }
  EXPECT_EQ(live_blocks(), 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Curarray, ResizeReleasesAnExistingMirror) {
  curarray<int> a;
  a.resize(3);
  set_sub(a, 0, {1});
  qelcuda::curarray_device_new(&a);
  a.resize(7);
  EXPECT_EQ(live_blocks(), 0u);
  EXPECT_EQ(a.devptr, nullptr);
  EXPECT_EQ(a.N, 7);
  EXPECT_EQ(a.Narr[0], 0);
}

// With no mirror and device -1 nothing may try to select device -1 (a pending
// "invalid device ordinal" would surface at the next error check).
TEST(Curarray, UnmirroredArrayTouchesNoDevice) {
  ASSERT_NE(cudaSetDevice(-1), cudaSuccess);  // the call the array must never make
  cudaGetLastError();
  {
    curarray<int> a;
    a.resize(3);
    set_sub(a, 1, {1, 2});
    qelcuda::curarray_push(&a);
    qelcuda::curarray_pull(&a);
    qelcuda::curarray_device_delete(&a);
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(CurarrayDevices, MirrorLivesOnTheBuildDeviceAndTransfersRestoreTheCaller) {
  cpurt::test::set_device_count(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  auto a = std::make_unique<curarray<int>>();
  a->resize(20);
  for (int j = 0; j < 20; ++j) a->resize_array(j, j % 5);
  ASSERT_EQ(qelcuda::curarray_device_new(a.get()), qelcuda::qelcu_success);
  EXPECT_EQ(a->device, 1);
  EXPECT_EQ(live_blocks(0), 0u);
  EXPECT_GT(live_blocks(1), 0u);

  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  std::string printed = qelcuda_test::capture_stdout([&] {
    qelcuda::curarray_push(a.get());
    EXPECT_EQ(current_device(), 0);
    qelcuda::curarray_pull(a.get());
    EXPECT_EQ(current_device(), 0);
  });
  EXPECT_EQ(printed, "");

  // A push that replaces blocks allocates them on the mirror's device, not the caller's.
  for (int j = 0; j < 20; ++j) a->resize_array(j, j % 5 + 2);
  qelcuda::curarray_push(a.get());
  EXPECT_EQ(current_device(), 0);
  EXPECT_EQ(live_blocks(0), 0u);
  EXPECT_EQ(live_blocks(1), 3u + 20u);
  for (int j = 0; j < 20; ++j) a->resize_array(j, j % 5);
  qelcuda::curarray_push(a.get());
  EXPECT_EQ(live_blocks(0), 0u);

  // The kernel runs on the mirror's device; the caller switches for it.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  qelcuda::launch_kernel(128, 1, qelcuda::test_qelcurarray1_kf1, a->devptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  printed = qelcuda_test::capture_stdout([&] { qelcuda::curarray_pull(a.get()); });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(current_device(), 0);
  EXPECT_EQ(host_sub(*a, 9), (std::vector<int>{0, 1, 2, 3}));

  qelcuda::curarray_device_delete(a.get());
  EXPECT_EQ(current_device(), 0);
  EXPECT_EQ(live_blocks(1), 0u);

  qelcuda::curarray_device_new(a.get());  // now built on device 0
  EXPECT_EQ(a->device, 0);
  EXPECT_GT(live_blocks(0), 0u);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  a.reset();  // the destructor switches to device 0 and back
  EXPECT_EQ(current_device(), 1);
  EXPECT_EQ(live_blocks(), 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(CurarrayDevices, DestructorRestoresTheCallerWithAMirrorElsewhere) {
  cpurt::test::set_device_count(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  auto a = std::make_unique<curarray<int>>();
  a->resize(2);
  a->resize_array(0, 3);
  qelcuda::curarray_device_new(a.get());
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  a.reset();
  EXPECT_EQ(current_device(), 0);
  EXPECT_EQ(live_blocks(), 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

using cpurt::test::inject_failure;
using cpurt::test::op;

std::string trap_line(const std::string& label, cudaError_t e) {
  return label + " :" + cudaGetErrorString(e) + "\n";
}

TEST(CurarrayErrors, PushReportsUnderItsLabel) {
  curarray<int> a;
  a.resize(2);
  a.resize_array(0, 3);
  qelcuda::curarray_device_new(&a);
  inject_failure(op::copy, 4, cudaErrorInvalidValue);  // the sub-array copy
  const std::string printed = qelcuda_test::capture_stdout([&] { qelcuda::curarray_push(&a); });
  EXPECT_EQ(printed, trap_line("curarray_push cuda error:", cudaErrorInvalidValue));
}

TEST(CurarrayErrors, PullReportsUnderItsLabels) {
  curarray<int> a;
  a.resize(4);
  for (int j = 0; j < 4; ++j) a.resize_array(j, 5);
  qelcuda::curarray_device_new(&a);

  // An error pending before the pull shows at the first checkpoint.
  cudaSetDevice(7);
  std::string printed = qelcuda_test::capture_stdout([&] { qelcuda::curarray_pull(&a); });
  EXPECT_EQ(printed, trap_line("dbg1", cudaErrorInvalidDevice));

  // The header copy fails: seen at the second checkpoint.
  inject_failure(op::copy, 1, cudaErrorInvalidValue);
  printed = qelcuda_test::capture_stdout([&] { qelcuda::curarray_pull(&a); });
  EXPECT_EQ(printed, trap_line("dbg2", cudaErrorInvalidValue));
  EXPECT_EQ(a.Narr[0], 5);  // the host was left alone
  EXPECT_NE(a.hostarrayptr[0], nullptr);

  // A table copy fails: seen at the third checkpoint.
  inject_failure(op::copy, 2, cudaErrorInvalidValue);
  printed = qelcuda_test::capture_stdout([&] { qelcuda::curarray_pull(&a); });
  EXPECT_EQ(printed, trap_line("dbg3", cudaErrorInvalidValue));
  EXPECT_EQ(a.Narr[3], 5);

  // The copy of sub-array 2: header, two tables, sub-arrays 0, 1, 2.
  inject_failure(op::copy, 6, cudaErrorInvalidValue);
  printed = qelcuda_test::capture_stdout([&] { qelcuda::curarray_pull(&a); });
  EXPECT_EQ(printed, trap_line("2 dbg 5", cudaErrorInvalidValue));
}

TEST(CurarrayErrors, FailedMirrorBuildLeavesNothing) {
  // Allocations: length table, three sub-arrays, address table, header.
  for (std::size_t k = 1; k <= 6; ++k) {
    SCOPED_TRACE(k);
    curarray<int> a;
    a.resize(3);
    for (int j = 0; j < 3; ++j) a.resize_array(j, 2);
    inject_failure(op::alloc, k, cudaErrorMemoryAllocation);
    EXPECT_EQ(qelcuda::curarray_device_new(&a), qelcuda::qelcu_failure);
    EXPECT_EQ(a.devptr, nullptr);
    EXPECT_EQ(live_blocks(), 0u);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(a.devarrayptr[j], nullptr);
    cudaGetLastError();
  }
  for (std::size_t k = 1; k <= 6; ++k) {
    SCOPED_TRACE(k);
    curarray<int> a;
    a.resize(3);
    for (int j = 0; j < 3; ++j) a.resize_array(j, 2);
    inject_failure(op::copy, k, cudaErrorInvalidValue);
    EXPECT_EQ(qelcuda::curarray_device_new(&a), qelcuda::qelcu_failure);
    EXPECT_EQ(a.devptr, nullptr);
    EXPECT_EQ(live_blocks(), 0u);
    cudaGetLastError();
  }
}

TEST(CurarrayErrors, FailedBlockAllocationInPushMirrorsLengthZero) {
  curarray<int> a;
  a.resize(2);
  a.resize_array(0, 3);
  qelcuda::curarray_device_new(&a);
  a.resize_array(1, 4);
  inject_failure(op::alloc, 1, cudaErrorMemoryAllocation);
  int status = 0;
  const std::string printed =
      qelcuda_test::capture_stdout([&] { status = qelcuda::curarray_push(&a); });
  EXPECT_EQ(printed, trap_line("curarray_push cuda error:", cudaErrorMemoryAllocation));
  EXPECT_EQ(status, qelcuda::qelcu_failure) << "an incomplete push is not a success";
  const raw_mirror m = read_mirror(a);
  const auto lengths = arrays_test::read_device(m.Narr, 2);
  const auto addresses = arrays_test::read_device(m.devarrayptr, 2);
  EXPECT_EQ(lengths[1], 0);
  EXPECT_EQ(addresses[1], nullptr);
  EXPECT_EQ(lengths[0], 3);
}
// More sub-arrays than the system lets a process hold mappings (vm.max_map_count is 65,530
// by default): the mirror is built where the runtime can keep every block apart in a few
// mappings, and otherwise fails with the documented status, leaving nothing behind; the
// runtime goes on working either way.
TEST(CurarrayLimits, AMirrorOf70000SubArraysIsBuiltOrFailsCleanly) {
  constexpr int kN = 70000;
  for (const bool regions : {true, false}) {
    SCOPED_TRACE(regions ? "guard regions" : "PROT_NONE gaps");
    if (regions && !cpurt::test::guard_regions_available()) continue;
    cpurt::test::use_guard_regions(regions);
    {
      curarray<int> a;
      a.resize(kN);
      for (int j = 0; j < kN; ++j) {
        a.resize_array(j, 1);
        a.hostarrayptr[j][0] = j;
      }
      const int status = qelcuda::curarray_device_new(&a);
      EXPECT_EQ(cudaGetLastError(), status == qelcuda::qelcu_success ? cudaSuccess
                                                                     : cudaErrorMemoryAllocation);
      if (regions) {
        EXPECT_EQ(status, qelcuda::qelcu_success);
      }
      if (status == qelcuda::qelcu_success) {
        EXPECT_EQ(live_blocks(), static_cast<std::size_t>(kN) + 3);
        for (int j = 0; j < kN; ++j) a.hostarrayptr[j][0] = -1;
        ASSERT_EQ(qelcuda::curarray_pull(&a), qelcuda::qelcu_success);
        for (int j = 0; j < kN; j += 997) EXPECT_EQ(a.hostarrayptr[j][0], j) << j;
        EXPECT_EQ(a.hostarrayptr[kN - 1][0], kN - 1);
        qelcuda::launch_kernel(128, 1, qelcuda::test_qelcurarray1_kf1, a.devptr);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        ASSERT_EQ(qelcuda::curarray_pull(&a), qelcuda::qelcu_success);
        int written = 0;
        for (int j = 0; j < kN; ++j) written += a.hostarrayptr[j][0] == 0 ? 1 : 0;
        EXPECT_EQ(written, kN) << "the kernel reached every sub-array";
      } else {
        EXPECT_EQ(status, qelcuda::qelcu_failure);
        EXPECT_EQ(a.devptr, nullptr);
        EXPECT_EQ(live_blocks(), 0u);
      }
      EXPECT_EQ(qelcuda::curarray_device_delete(&a), qelcuda::qelcu_success);
      EXPECT_EQ(live_blocks(), 0u);
    }
    // Copies and kernels still run.
    curarray<int> b;
    b.resize(2);
    b.resize_array(0, 4);
    b.resize_array(1, 4);
    ASSERT_EQ(qelcuda::curarray_device_new(&b), qelcuda::qelcu_success);
    qelcuda::launch_kernel(128, 1, qelcuda::test_qelcurarray1_kf1, b.devptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(qelcuda::curarray_pull(&b), qelcuda::qelcu_success);
    EXPECT_EQ(host_sub(b, 1), (std::vector<int>{0, 1, 2, 3}));
  }
}
#endif

}  // namespace
