// Kernels with static shared memory and block barriers, and three-dimensional launches:
// a tiled matrix product, an exclusive scan in two passes, a 7-point stencil on a 3-D grid,
// the built-in indices of every logical thread, the counting barriers, and the launch's
// limits on shape and shared memory.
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

// ---------------------------------------------------------------------------------------
// Tiled matrix product: C (m x n) = A (m x k) * B (k x n), row-major, one 16 x 16 tile of C
// per block, the tiles of A and B staged through shared memory.

constexpr int kTile = 16;

QELCU_KERNEL void matmul_tiled_kf(const float* a, const float* b, float* c, int m, int n, int k) {
  __shared__ float ta[kTile][kTile];
  __shared__ float tb[kTile][kTile];
  const int row = static_cast<int>(blockIdx.y * kTile + threadIdx.y);
  const int col = static_cast<int>(blockIdx.x * kTile + threadIdx.x);
  const int tx = static_cast<int>(threadIdx.x), ty = static_cast<int>(threadIdx.y);
  float sum = 0.0f;
  for (int t = 0; t < k; t += kTile) {
    ta[ty][tx] = row < m && t + tx < k ? a[row * k + t + tx] : 0.0f;
    tb[ty][tx] = col < n && t + ty < k ? b[(t + ty) * n + col] : 0.0f;
    __syncthreads();
    for (int j = 0; j < kTile; ++j) sum += ta[ty][j] * tb[j][tx];
    __syncthreads();
  }
  if (row < m && col < n) c[row * n + col] = sum;
}

struct matmul_case {
  int m, n, k;
};

void PrintTo(const matmul_case& c, std::ostream* os) { *os << c.m << "x" << c.k << "x" << c.n; }

class KernelMatmul : public ::testing::TestWithParam<matmul_case> {};

TEST_P(KernelMatmul, EqualsTheHostProduct) {
  const matmul_case c = GetParam();
  // Small integers: every sum is exact in float, whatever the order or fusing.
  std::vector<float> a(static_cast<std::size_t>(c.m * c.k)), b(static_cast<std::size_t>(c.k * c.n));
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(static_cast<int>(i * 7 % 11) - 5);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(static_cast<int>(i * 5 % 13) - 6);
  std::vector<float> want(static_cast<std::size_t>(c.m * c.n), 0.0f);
  for (int i = 0; i < c.m; ++i)
    for (int j = 0; j < c.n; ++j) {
      float s = 0.0f;
      for (int l = 0; l < c.k; ++l) s += a[static_cast<std::size_t>(i * c.k + l)] * b[static_cast<std::size_t>(l * c.n + j)];
      want[static_cast<std::size_t>(i * c.n + j)] = s;
    }
  device_buffer<float> da(a), db(b), dc(want.size());
  const dim3 grid(ceil_div(static_cast<unsigned>(c.n), kTile), ceil_div(static_cast<unsigned>(c.m), kTile));
  qelcuda::launch_kernel(grid, dim3(kTile, kTile), 0, nullptr, matmul_tiled_kf,
                         static_cast<const float*>(da.get()), static_cast<const float*>(db.get()),
                         dc.get(), c.m, c.n, c.k);
  expect_ran();
  EXPECT_EQ(dc.read(), want);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KernelMatmul,
                         ::testing::Values(matmul_case{16, 16, 16}, matmul_case{37, 29, 45},
                                           matmul_case{1, 1, 1}, matmul_case{50, 3, 70},
                                           matmul_case{3, 61, 17}));

// ---------------------------------------------------------------------------------------
// Exclusive scan of ints: each block of 256 scans its elements in shared memory (doubly
// buffered steps, a barrier after each) and writes its total; the totals are scanned by the
// same kernel in one block, and a second kernel adds each block's offset.

constexpr int kScanThreads = 256;

QELCU_KERNEL void scan_blocks_kf(const int* in, int* out, int* totals, int n) {
  __shared__ int buf[2][kScanThreads];
  const int t = static_cast<int>(threadIdx.x);
  const int i = static_cast<int>(blockIdx.x) * kScanThreads + t;
  int cur = 0;
  buf[cur][t] = t > 0 && i < n ? in[i - 1] : 0;
  __syncthreads();
  for (int offset = 1; offset < kScanThreads; offset *= 2) {
    const int next = 1 - cur;
    buf[next][t] = t >= offset ? buf[cur][t] + buf[cur][t - offset] : buf[cur][t];
    cur = next;
    __syncthreads();
  }
  if (i < n) out[i] = buf[cur][t];
  if (t == kScanThreads - 1 && totals != nullptr) totals[blockIdx.x] = buf[cur][t] + (i < n ? in[i] : 0);
}

QELCU_KERNEL void add_offsets_kf(int* out, const int* offsets, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) out[i] += offsets[blockIdx.x];
}

class KernelScan : public ::testing::TestWithParam<int> {};

TEST_P(KernelScan, EqualsTheHostsRunningSums) {
  const int n = GetParam();
  std::vector<int> in(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) in[static_cast<std::size_t>(i)] = (i * 37 + 11) % 19 - 9;
  std::vector<int> want(in.size());
  int run = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    want[i] = run;
    run += in[i];
  }
  const int blocks = static_cast<int>(ceil_div(static_cast<unsigned>(n), kScanThreads));
  ASSERT_LE(blocks, kScanThreads);
  device_buffer<int> din(in), dout(in.size()), dtotals(static_cast<std::size_t>(blocks)),
      doffsets(static_cast<std::size_t>(blocks));
  qelcuda::launch_kernel(dim3(static_cast<unsigned>(blocks)), dim3(kScanThreads), 0, nullptr,
                         scan_blocks_kf, static_cast<const int*>(din.get()), dout.get(),
                         dtotals.get(), n);
  expect_ran();
  qelcuda::launch_kernel(dim3(1), dim3(kScanThreads), 0, nullptr, scan_blocks_kf,
                         static_cast<const int*>(dtotals.get()), doffsets.get(),
                         static_cast<int*>(nullptr), blocks);
  expect_ran();
  qelcuda::launch_kernel(blocks, kScanThreads, add_offsets_kf, dout.get(),
                         static_cast<const int*>(doffsets.get()), n);
  expect_ran();
  EXPECT_EQ(dout.read(), want);
}

INSTANTIATE_TEST_SUITE_P(Lengths, KernelScan, ::testing::Values(1, 2, 255, 256, 257, 1000, 65529));

// ---------------------------------------------------------------------------------------
// A 7-point stencil on a 3-D grid of 3-D blocks that do not divide the volume, and the
// built-in indices every logical thread sees.

QELCU_KERNEL void stencil7_kf(const int* in, int* out, int nx, int ny, int nz) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  const int z = static_cast<int>(blockIdx.z * blockDim.z + threadIdx.z);
  if (x >= nx || y >= ny || z >= nz) return;
  auto at = [&](int i, int j, int l) {
    i = i < 0 ? 0 : (i >= nx ? nx - 1 : i);
    j = j < 0 ? 0 : (j >= ny ? ny - 1 : j);
    l = l < 0 ? 0 : (l >= nz ? nz - 1 : l);
    return in[(l * ny + j) * nx + i];
  };
  out[(z * ny + y) * nx + x] = 6 * at(x, y, z) - at(x - 1, y, z) - at(x + 1, y, z) -
                               at(x, y - 1, z) - at(x, y + 1, z) - at(x, y, z - 1) -
                               at(x, y, z + 1);
}

TEST(KernelStencil, A3dGridOf3dBlocksCoversTheVolume) {
  const int nx = 19, ny = 13, nz = 7;
  std::vector<int> in(static_cast<std::size_t>(nx * ny * nz));
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int>((i * i) % 101);
  auto at = [&](int i, int j, int l) {
    i = i < 0 ? 0 : (i >= nx ? nx - 1 : i);
    j = j < 0 ? 0 : (j >= ny ? ny - 1 : j);
    l = l < 0 ? 0 : (l >= nz ? nz - 1 : l);
    return in[static_cast<std::size_t>((l * ny + j) * nx + i)];
  };
  std::vector<int> want(in.size());
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x)
        want[static_cast<std::size_t>((z * ny + y) * nx + x)] =
            6 * at(x, y, z) - at(x - 1, y, z) - at(x + 1, y, z) - at(x, y - 1, z) -
            at(x, y + 1, z) - at(x, y, z - 1) - at(x, y, z + 1);
  for (const dim3 block : {dim3(8, 4, 2), dim3(4, 4, 4), dim3(32, 1, 1), dim3(1, 1, 64)}) {
    SCOPED_TRACE(testing::Message() << block.x << "x" << block.y << "x" << block.z);
    const dim3 grid(ceil_div(nx, block.x), ceil_div(ny, block.y), ceil_div(nz, block.z));
    device_buffer<int> din(in), dout(in.size());
    qelcuda::launch_kernel(grid, block, 0, nullptr, stencil7_kf, static_cast<const int*>(din.get()),
                           dout.get(), nx, ny, nz);
    expect_ran();
    EXPECT_EQ(dout.read(), want);
  }
}

// Every logical thread stores its indices and the launch shape at its linear position.
QELCU_KERNEL void record_indices_kf(unsigned* out) {
  const unsigned block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  const unsigned thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  unsigned* o = out + 12 * (block * blockDim.x * blockDim.y * blockDim.z + thread);
  const unsigned v[12] = {threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x, blockIdx.y, blockIdx.z,
                          blockDim.x,  blockDim.y,  blockDim.z,  gridDim.x,  gridDim.y,  gridDim.z};
  for (int i = 0; i < 12; ++i) o[i] = v[i];
}

TEST(KernelShape, EveryThreadSeesItsOwnIndicesInThreeDimensions) {
  const dim3 grid(3, 2, 4), block(5, 3, 2);
  const std::size_t threads = 3 * 2 * 4 * 5 * 3 * 2;
  device_buffer<unsigned> d(12 * threads);
  qelcuda::launch_kernel(grid, block, 0, nullptr, record_indices_kf, d.get());
  expect_ran();
  std::vector<unsigned> want;
  for (unsigned bz = 0; bz < grid.z; ++bz)
    for (unsigned by = 0; by < grid.y; ++by)
      for (unsigned bx = 0; bx < grid.x; ++bx)
        for (unsigned tz = 0; tz < block.z; ++tz)
          for (unsigned ty = 0; ty < block.y; ++ty)
            for (unsigned tx = 0; tx < block.x; ++tx)
              want.insert(want.end(), {tx, ty, tz, bx, by, bz, block.x, block.y, block.z, grid.x,
                                       grid.y, grid.z});
  EXPECT_EQ(d.read(), want);
}

// ---------------------------------------------------------------------------------------
// The counting barriers, and a barrier that makes one thread's shared write seen by all.

QELCU_KERNEL void barrier_counts_kf(int* out) {
  __shared__ int word;
  const int t = static_cast<int>(threadIdx.x);
  if (t == 0) word = 1000 + static_cast<int>(blockIdx.x);
  const int count = __syncthreads_count(t % 3 == 0);
  const int all_even = __syncthreads_and(t % 2 == 0);
  const int any_big = __syncthreads_or(t == static_cast<int>(blockDim.x) - 1);
  const int none = __syncthreads_or(0);
  const int every = __syncthreads_and(1);
  int* o = out + 6 * (blockIdx.x * blockDim.x + threadIdx.x);
  o[0] = count;
  o[1] = all_even;
  o[2] = any_big;
  o[3] = none;
  o[4] = every;
  o[5] = word;
}

TEST(KernelBarrier, CountsAndVotesOfTheBlock) {
  for (unsigned threads : {1u, 31u, 100u, 1024u}) {
    SCOPED_TRACE(threads);
    const unsigned blocks = 3;
    device_buffer<int> d(6 * blocks * threads);
    qelcuda::launch_kernel(dim3(blocks), dim3(threads), 0, nullptr, barrier_counts_kf, d.get());
    expect_ran();
    const std::vector<int> got = d.read();
    const int count = static_cast<int>((threads + 2) / 3);
    for (unsigned b = 0; b < blocks; ++b) {
      for (unsigned t = 0; t < threads; ++t) {
        const int* o = &got[6 * (b * threads + t)];
        ASSERT_EQ(o[0], count) << "block " << b << " thread " << t;
        ASSERT_EQ(o[1], threads == 1 ? 1 : 0);
        ASSERT_EQ(o[2], 1);
        ASSERT_EQ(o[3], 0);
        ASSERT_EQ(o[4], 1);
        ASSERT_EQ(o[5], 1000 + static_cast<int>(b));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Launch limits: the shape as before, and at most 48 KiB of dynamic shared memory.

QELCU_KERNEL void fill_dynamic_kf(unsigned char* out, unsigned bytes) {
  QELCU_DYNAMIC_SHARED(unsigned char, area);
  for (unsigned i = threadIdx.x; i < bytes; i += blockDim.x) area[i] = static_cast<unsigned char>(i * 3 + blockIdx.x);
  __syncthreads();
  // Each thread reads back what another wrote.
  for (unsigned i = threadIdx.x; i < bytes; i += blockDim.x) {
    const unsigned j = bytes - 1 - i;
    out[blockIdx.x * bytes + j] = area[j];
  }
}

TEST(KernelLaunch, DynamicSharedMemoryUpTo48KiB) {
  for (unsigned bytes : {1u, 1000u, 48u * 1024u}) {
    SCOPED_TRACE(bytes);
    const unsigned blocks = 4;
    device_buffer<unsigned char> d(blocks * bytes);
    qelcuda::launch_kernel(dim3(blocks), dim3(128), bytes, nullptr, fill_dynamic_kf, d.get(), bytes);
    expect_ran();
    const std::vector<unsigned char> got = d.read();
    for (unsigned b = 0; b < blocks; ++b)
      for (unsigned i = 0; i < bytes; ++i)
        ASSERT_EQ(got[b * bytes + i], static_cast<unsigned char>(i * 3 + b)) << b << " " << i;
  }
}

TEST(KernelLaunch, MoreThan48KiBOfDynamicSharedMemoryIsAnInvalidValue) {
  device_buffer<unsigned char> d(1);
  const std::vector<unsigned char> before = d.read();
  qelcuda::launch_kernel(dim3(1), dim3(32), 48 * 1024 + 1, nullptr, fill_dynamic_kf, d.get(), 1u);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(d.read(), before) << "the refused launch ran";
}

struct shape_case {
  const char* name;
  dim3 grid, block;
  cudaError_t want;
};

void PrintTo(const shape_case& c, std::ostream* os) { *os << c.name; }

class KernelLaunchShape : public ::testing::TestWithParam<shape_case> {};

QELCU_KERNEL void mark_kf(int* out) {
  if (blockIdx.x + blockIdx.y + blockIdx.z + threadIdx.x + threadIdx.y + threadIdx.z == 0) *out = 1;
}

TEST_P(KernelLaunchShape, IsValidatedAsTheRuntimeDoes) {
  const shape_case& c = GetParam();
  device_buffer<int> d(std::vector<int>{0});
  qelcuda::launch_kernel(c.grid, c.block, 0, nullptr, mark_kf, d.get());
  EXPECT_EQ(cudaGetLastError(), c.want);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(d.read()[0], c.want == cudaSuccess ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KernelLaunchShape,
    ::testing::Values(
        shape_case{"largest_block_in_z", dim3(1), dim3(1, 1, 64), cudaSuccess},
        shape_case{"block_too_deep", dim3(1), dim3(1, 1, 65), cudaErrorInvalidConfiguration},
        shape_case{"block_of_1024_in_3d", dim3(1), dim3(16, 8, 8), cudaSuccess},
        shape_case{"block_of_1025_threads", dim3(1), dim3(25, 41, 1), cudaErrorInvalidConfiguration},
        shape_case{"grid_at_y_and_z_limit", dim3(1, 65535, 1), dim3(1), cudaSuccess},
        shape_case{"grid_too_high", dim3(1, 65536, 1), dim3(1), cudaErrorInvalidConfiguration},
        shape_case{"zero_in_z", dim3(2, 2, 0), dim3(1), cudaErrorInvalidConfiguration}),
    [](const ::testing::TestParamInfo<shape_case>& i) { return std::string(i.param.name); });

}  // namespace
