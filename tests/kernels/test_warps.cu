// Warp functions: a block reduction through dynamic shared memory and shuffles (float and
// double), every shuffle against its documented result for each width, votes and
// __syncwarp with partial masks, and __activemask in a partial warp.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "kernel_test_util.hpp"
#include <qelcuda/qelcu_backend.hpp>

namespace {

using kernel_test::ceil_div;
using kernel_test::device_buffer;
using kernel_test::expect_ran;

constexpr unsigned kFull = 0xffffffffu;

// ---------------------------------------------------------------------------------------
// Block reduction: a grid-stride sum per thread, a shuffle-down sum per warp, the warps'
// sums through dynamic shared memory (one slot per warp), a last shuffle in warp 0, and
// one partial sum per block. Blocks are whole warps.

template <typename T>
QELCU_KERNEL void block_sum_kf(const T* in, T* partial, int n) {
  QELCU_DYNAMIC_SHARED(T, warp_sums);
  const unsigned t = threadIdx.x, lane = t % warpSize, warp = t / warpSize;
  T sum = 0;
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + t); i < n;
       i += static_cast<int>(gridDim.x * blockDim.x)) {
    sum += in[i];
  }
  for (int offset = warpSize / 2; offset > 0; offset /= 2) sum += __shfl_down_sync(kFull, sum, offset);
  if (lane == 0) warp_sums[warp] = sum;
  __syncthreads();
  if (warp == 0) {
    const unsigned warps = blockDim.x / warpSize;
    sum = lane < warps ? warp_sums[lane] : T(0);
    // The butterfly leaves the total in every lane of warp 0.
    for (int mask = warpSize / 2; mask > 0; mask /= 2) sum += __shfl_xor_sync(kFull, sum, mask);
    if (lane == 0) partial[blockIdx.x] = sum;
  }
}

struct reduce_case {
  int n;
  unsigned blocks, threads;
};

void PrintTo(const reduce_case& c, std::ostream* os) {
  *os << c.n << " over " << c.blocks << "x" << c.threads;
}

template <typename T>
class KernelReduce : public ::testing::Test {};
using Reals = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KernelReduce, Reals);

TYPED_TEST(KernelReduce, EqualsTheHostSumForEveryShape) {
  using T = TypeParam;
  const reduce_case cases[] = {{1, 1, 32}, {1000, 4, 256}, {12345, 7, 96}, {70001, 3, 1024},
                               {5, 9, 64}};
  for (const reduce_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    // Multiples of 1/4 of modest size: every partial sum is exact in float.
    std::vector<T> in(static_cast<std::size_t>(c.n));
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<T>(static_cast<int>(i % 29) - 14) / T(4);
    std::vector<T> want(c.blocks, T(0));
    const std::size_t stride = std::size_t{c.blocks} * c.threads;
    for (std::size_t i = 0; i < in.size(); ++i) want[(i % stride) / c.threads] += in[i];
    device_buffer<T> din(in), dpartial(c.blocks);
    qelcuda::launch_kernel(dim3(c.blocks), dim3(c.threads), (c.threads / 32) * sizeof(T), nullptr,
                           block_sum_kf<T>, static_cast<const T*>(din.get()), dpartial.get(), c.n);
    expect_ran();
    EXPECT_EQ(dpartial.read(), want);
  }
}

// ---------------------------------------------------------------------------------------
// Every shuffle, width and offset of one full warp against the documented rules.

enum class shfl { idx, up, down, xr };

struct shfl_case {
  shfl kind;
  int arg;
  int width;
};

void PrintTo(const shfl_case& c, std::ostream* os) {
  const char* names[] = {"shfl", "up", "down", "xor"};
  *os << names[static_cast<int>(c.kind)] << "(" << c.arg << ", width " << c.width << ")";
}

QELCU_KERNEL void shuffle_kf(shfl kind, int arg, int width, long long* out) {
  const long long mine = 1000 + 7 * static_cast<long long>(threadIdx.x);
  long long got = 0;
  switch (kind) {
    case shfl::idx: got = __shfl_sync(kFull, mine, arg, width); break;
    case shfl::up: got = __shfl_up_sync(kFull, mine, static_cast<unsigned>(arg), width); break;
    case shfl::down: got = __shfl_down_sync(kFull, mine, static_cast<unsigned>(arg), width); break;
    case shfl::xr: got = __shfl_xor_sync(kFull, mine, arg, width); break;
  }
  out[threadIdx.x] = got;
}

// The source lane of LANE, from the rules: segments of WIDTH lanes; an index taken modulo
// the width; up and down stay in the segment (else the lane's own value); xor may reach an
// earlier segment but not a later one.
int source_lane(const shfl_case& c, int lane) {
  const int seg = lane / c.width * c.width;
  switch (c.kind) {
    case shfl::idx: return seg + ((c.arg % c.width) + c.width) % c.width;
    case shfl::up: return lane - c.arg >= seg ? lane - c.arg : lane;
    case shfl::down: return lane + c.arg < seg + c.width ? lane + c.arg : lane;
    case shfl::xr: {
      const int s = lane ^ c.arg;
      return s >= seg + c.width ? lane : s;
    }
  }
  return lane;
}

TEST(KernelShuffle, EveryKindWidthAndOffsetGivesTheDocumentedLane) {
  std::vector<shfl_case> cases;
  for (int width : {32, 16, 8, 4, 2, 1}) {
    for (int arg : {0, 1, 2, 3, 5, 8, 16, 31, 33}) {
      cases.push_back({shfl::idx, arg, width});
      cases.push_back({shfl::up, arg, width});
      cases.push_back({shfl::down, arg, width});
      if (arg < 32) cases.push_back({shfl::xr, arg, width});
    }
  }
  device_buffer<long long> d(32);
  for (const shfl_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    qelcuda::launch_kernel(dim3(1), dim3(32), 0, nullptr, shuffle_kf, c.kind, c.arg, c.width, d.get());
    expect_ran();
    std::vector<long long> want(32);
    for (int lane = 0; lane < 32; ++lane) want[static_cast<std::size_t>(lane)] = 1000 + 7 * source_lane(c, lane);
    ASSERT_EQ(d.read(), want);
  }
  // A few by hand, for the rules themselves.
  EXPECT_EQ(source_lane({shfl::up, 1, 8}, 8), 8);
  EXPECT_EQ(source_lane({shfl::down, 3, 8}, 5), 5);
  EXPECT_EQ(source_lane({shfl::idx, 9, 8}, 17), 17);
  EXPECT_EQ(source_lane({shfl::xr, 16, 16}, 20), 4);
  EXPECT_EQ(source_lane({shfl::xr, 16, 16}, 4), 4);
}

// ---------------------------------------------------------------------------------------
// Votes with partial masks: the lanes named by a rule call the vote (with that mask), the
// others do not call it at all.

struct vote_case {
  const char* name;
  unsigned mask;
  unsigned pred;  // lanes whose predicate is true
};

void PrintTo(const vote_case& c, std::ostream* os) { *os << c.name; }

QELCU_KERNEL void votes_kf(unsigned mask, unsigned pred, unsigned* out) {
  const unsigned lane = threadIdx.x % 32;
  unsigned* o = out + 3 * threadIdx.x;
  o[0] = o[1] = o[2] = 0xdeadbeefu;
  if ((mask >> lane) & 1u) {
    const bool p = (pred >> lane) & 1u;
    o[0] = __ballot_sync(mask, p);
    o[1] = static_cast<unsigned>(__any_sync(mask, p));
    o[2] = static_cast<unsigned>(__all_sync(mask, p));
  }
}

class KernelVotes : public ::testing::TestWithParam<vote_case> {};

TEST_P(KernelVotes, OnlyTheLanesOfTheMaskTakePart) {
  const vote_case& c = GetParam();
  device_buffer<unsigned> d(3 * 64);
  qelcuda::launch_kernel(dim3(1), dim3(64), 0, nullptr, votes_kf, c.mask, c.pred, d.get());
  expect_ran();
  const std::vector<unsigned> got = d.read();
  for (unsigned t = 0; t < 64; ++t) {
    const unsigned lane = t % 32;
    SCOPED_TRACE(t);
    if (((c.mask >> lane) & 1u) == 0) {
      EXPECT_EQ(got[3 * t], 0xdeadbeefu);
      continue;
    }
    EXPECT_EQ(got[3 * t], c.mask & c.pred);
    EXPECT_EQ(got[3 * t + 1], (c.mask & c.pred) != 0 ? 1u : 0u);
    EXPECT_EQ(got[3 * t + 2], (c.mask & c.pred) == c.mask ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KernelVotes,
    ::testing::Values(vote_case{"full_some", kFull, 0x00f0f00fu}, vote_case{"full_all", kFull, kFull},
                      vote_case{"full_none", kFull, 0u}, vote_case{"even_lanes", 0x55555555u, 0x11111111u},
                      vote_case{"even_lanes_all_true", 0x55555555u, 0x55555555u},
                      vote_case{"one_lane", 0x00000100u, 0x00000100u},
                      vote_case{"upper_half_odd_true", 0xffff0000u, 0xaaaaaaaau},
                      vote_case{"lane_31_false", 0x80000000u, 0x7fffffffu}),
    [](const ::testing::TestParamInfo<vote_case>& i) { return std::string(i.param.name); });

// Two halves of a warp exchange through shared memory, each with __syncwarp of its own
// half, then a shuffle inside each half with width 16 and that half's mask.
QELCU_KERNEL void halves_kf(int* out) {
  __shared__ int slot[32];
  const unsigned lane = threadIdx.x;
  const unsigned half = lane < 16 ? 0x0000ffffu : 0xffff0000u;
  slot[lane] = static_cast<int>(lane * lane);
  __syncwarp(half);
  const int mirrored = slot[(lane & 16u) | (15u - (lane & 15u))];
  __syncwarp(half);
  out[lane] = mirrored + 1000 * __shfl_sync(half, static_cast<int>(lane), 0, 16);
}

TEST(KernelWarp, HalvesOfAWarpSynchroniseApart) {
  device_buffer<int> d(32);
  qelcuda::launch_kernel(dim3(1), dim3(32), 0, nullptr, halves_kf, d.get());
  expect_ran();
  std::vector<int> want(32);
  for (int lane = 0; lane < 32; ++lane) {
    const int m = (lane & 16) | (15 - (lane & 15));
    want[static_cast<std::size_t>(lane)] = m * m + 1000 * (lane & 16);
  }
  EXPECT_EQ(d.read(), want);
}

// In a block of 48 threads the second warp has 16 lanes: __activemask names them, a vote
// with the full mask counts only those, and a shuffle inside them works.
QELCU_KERNEL void partial_warp_kf(unsigned* out) {
  const unsigned lane = threadIdx.x % 32;
  const unsigned active = __activemask();
  const unsigned ballot = __ballot_sync(kFull, lane % 2 == 0);
  const unsigned next = __shfl_down_sync(active, threadIdx.x, 1, 16);
  out[3 * threadIdx.x] = active;
  out[3 * threadIdx.x + 1] = ballot;
  out[3 * threadIdx.x + 2] = next;
}

TEST(KernelWarp, APartialWarpHasOnlyItsLanes) {
  device_buffer<unsigned> d(3 * 48);
  qelcuda::launch_kernel(dim3(1), dim3(48), 0, nullptr, partial_warp_kf, d.get());
  expect_ran();
  const std::vector<unsigned> got = d.read();
  for (unsigned t = 0; t < 48; ++t) {
    SCOPED_TRACE(t);
    const unsigned lanes = t < 32 ? kFull : 0x0000ffffu;
    EXPECT_EQ(got[3 * t], lanes);
    EXPECT_EQ(got[3 * t + 1], lanes & 0x55555555u);
    EXPECT_EQ(got[3 * t + 2], t % 16 == 15 ? t : t + 1);
  }
}

}  // namespace
