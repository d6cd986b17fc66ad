// A kernel of your own with shared memory and a barrier, on top of the library's device
// functions: each block sums its share of the counter-based draws randf_at(key, i) in
// double, first per thread, then as a tree in shared memory with __syncthreads between the
// levels; the host adds the blocks' sums.
//
// The host then does exactly the same additions in the same order (each thread's strided
// sum, then the same tree), so the device's block sums must equal the host's bit for bit:
// additions of doubles are never fused, and randf_at gives the same float on both sides.
// The same source runs on a GPU (nvcc) and on the cpu backend.
//
//   example_reduce [DRAWS]          (default 1048576)
//
// Exit status: 0 when every block's sum equals the host's and the mean is within 5 standard
// errors of 1/2, 1 otherwise, 2 for a bad argument, 77 when there is no GPU.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <qelcuda/qelcuda.hpp>

#include "example_gpu.hpp"

namespace {

constexpr std::uint64_t key = 7;
constexpr unsigned blocks = 64;
constexpr unsigned threads = 256;  // a power of two: the tree halves it at every level

// One block: thread t adds draws t, t + T, t + 2T, ... of its block's stride (T threads in
// the grid), then the block adds its threads' sums pairwise in shared memory.
QELCU_KERNEL void block_sums_kf(std::int64_t draws, double* block_sums) {
  __shared__ double partial[threads];
  const unsigned t = threadIdx.x;
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  double sum = 0.0;
  for (std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + t; i < draws; i += stride) {
    sum += qelcuda::random::randf_at(key, static_cast<std::uint64_t>(i));
  }
  partial[t] = sum;
  __syncthreads();  // every thread's sum is in shared memory before anyone reads it
  for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
    if (t < half) partial[t] += partial[t + half];
    __syncthreads();  // this level is complete before the next one starts
  }
  if (t == 0) block_sums[blockIdx.x] = partial[0];
}

// The same sums on the host, in the same order.
std::vector<double> host_block_sums(std::int64_t draws) {
  std::vector<double> sums(blocks);
  const std::int64_t stride = std::int64_t{blocks} * threads;
  std::vector<double> partial(threads);
  for (unsigned b = 0; b < blocks; ++b) {
    for (unsigned t = 0; t < threads; ++t) {
      double sum = 0.0;
      for (std::int64_t i = std::int64_t{b} * threads + t; i < draws; i += stride) {
        sum += qelcuda::random::randf_at(key, static_cast<std::uint64_t>(i));
      }
      partial[t] = sum;
    }
    for (unsigned half = threads / 2; half > 0; half /= 2) {
      for (unsigned t = 0; t < half; ++t) partial[t] += partial[t + half];
    }
    sums[b] = partial[0];
  }
  return sums;
}

bool device_block_sums(std::int64_t draws, std::vector<double>* sums) {
  sums->assign(blocks, 0.0);
  double* d_sums = nullptr;
  if (cudaMalloc(&d_sums, blocks * sizeof(double)) != cudaSuccess) {
    qelcuda::cuda_errortrap("example_reduce: cudaMalloc");
    return false;
  }
  qelcuda::launch_kernel(dim3(blocks), dim3(threads), 0, nullptr, block_sums_kf, draws, d_sums);
  const bool ok = cudaDeviceSynchronize() == cudaSuccess &&
                  qelcuda::cuda_errortrap("example_reduce: block_sums_kf") == 0 &&
                  cudaMemcpy(sums->data(), d_sums, blocks * sizeof(double), cudaMemcpyDeviceToHost) ==
                      cudaSuccess;
  cudaFree(d_sums);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (!example_have_gpu()) return example_no_gpu;
  std::int64_t draws = 1 << 20;
  if (argc > 2 || (argc == 2 && (draws = std::strtoll(argv[1], nullptr, 10)) <= 0)) {
    std::fprintf(stderr, "usage: example_reduce [DRAWS]   (DRAWS a positive number)\n");
    return 2;
  }

  std::vector<double> device;
  if (!device_block_sums(draws, &device)) {
    std::printf("example_reduce: the kernel failed\n");
    return 1;
  }
  const std::vector<double> host = host_block_sums(draws);
  double total = 0.0;
  unsigned differ = 0;
  for (unsigned b = 0; b < blocks; ++b) {
    total += device[b];
    differ += device[b] != host[b];
  }
  const double mean = total / static_cast<double>(draws);
  const double stderror = std::sqrt(1.0 / 12.0 / static_cast<double>(draws));

  std::printf("draws: %" PRId64 ", key %" PRIu64 ", %u blocks of %u threads\n", draws, key, blocks,
              threads);
  std::printf("mean of randf_at: %.12f (standard error %.3e)\n", mean, stderror);
  if (differ == 0) {
    std::printf("every block's sum equals the host's bit for bit\n");
  } else {
    std::printf("%u of %u block sums DIFFER from the host's\n", differ, blocks);
  }
  const bool close = std::fabs(mean - 0.5) <= 5.0 * stderror;
  if (!close) std::printf("the mean is further than 5 standard errors from 1/2\n");
  return differ == 0 && close ? 0 : 1;
}
