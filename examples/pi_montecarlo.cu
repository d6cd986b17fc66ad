// Monte Carlo estimate of pi with the counter-based random draws (qelcurandom2.hpp).
//
// Point i is (x, y) = (randf_at(key, 2i), randf_at(key, 2i + 1)), two uniform floats in
// [0, 1). The share of points inside the quarter circle x^2 + y^2 < 1 tends to pi / 4.
// Every draw is a pure function of (key, index), so the host, which fills one buffer with
// hbuff_randf_at, and the GPU, where each thread draws the points it counts with randf_at,
// count exactly the same points: the two estimates are equal bit for bit, whatever the
// number of host threads or the launch grid.
//
//   example_pi [POINTS]          (default 1048576)
//
// Exit status: 0 when the two estimates are equal and within 5 standard errors of pi, 1
// otherwise, 2 for a bad argument, 77 when there is no GPU.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <qelcuda/qelcuda.hpp>

#include "example_gpu.hpp"

namespace {

constexpr std::uint64_t key = 2024;  // any key gives its own stream

// Whether a point lies inside the quarter circle. The sum is taken in double: the products
// of two floats are exact there, so a GPU that fuses a multiply and an add gets the same
// answer as the host.
QELCU_HD inline bool inside(float x, float y) {
  return static_cast<double>(x) * x + static_cast<double>(y) * y < 1.0;
}

// Each GPU thread counts its own points, i = thread, thread + T, thread + 2T, ... (T threads
// in the grid), and stores its count; the host adds the counts. No atomics needed.
QELCU_KERNEL void count_inside_kf(std::int64_t points, std::uint64_t* counts) {
  const std::int64_t first = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  std::uint64_t count = 0;
  for (std::int64_t i = first; i < points; i += stride) {
    const std::uint64_t index = 2 * static_cast<std::uint64_t>(i);
    count += inside(qelcuda::random::randf_at(key, index),
                    qelcuda::random::randf_at(key, index + 1));
  }
  counts[first] = count;
}

// Host: one bulk fill of 2 * points floats, then a plain loop over the pairs.
bool count_on_host(std::int64_t points, std::uint64_t* inside_count) {
  std::vector<float> xy(static_cast<std::size_t>(2 * points));
  if (qelcuda::random::hbuff_randf_at(xy.data(), 2 * points, key, 0) != qelcuda::qelcu_success)
    return false;
  std::uint64_t count = 0;
  for (std::int64_t i = 0; i < points; ++i) count += inside(xy[2 * i], xy[2 * i + 1]);
  *inside_count = count;
  return true;
}

// Device: one launch, one count per thread copied back and added up.
bool count_on_device(std::int64_t points, std::uint64_t* inside_count) {
  const int blocks = 64, threads = 256;
  std::vector<std::uint64_t> counts(blocks * threads);
  std::uint64_t* d_counts = nullptr;
  const std::size_t bytes = counts.size() * sizeof(std::uint64_t);
  if (cudaMalloc(&d_counts, bytes) != cudaSuccess) {
    qelcuda::cuda_errortrap("example_pi: cudaMalloc");
    return false;
  }
  qelcuda::launch_kernel(blocks, threads, count_inside_kf, points, d_counts);
  const bool ok = cudaDeviceSynchronize() == cudaSuccess &&
                  qelcuda::cuda_errortrap("example_pi: count_inside_kf") == 0 &&
                  cudaMemcpy(counts.data(), d_counts, bytes, cudaMemcpyDeviceToHost) == cudaSuccess;
  cudaFree(d_counts);
  std::uint64_t count = 0;
  for (std::uint64_t c : counts) count += c;
  *inside_count = count;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (!example_have_gpu()) return example_no_gpu;
  std::int64_t points = 1 << 20;
  if (argc > 2 || (argc == 2 && (points = std::strtoll(argv[1], nullptr, 10)) <= 0)) {
    std::fprintf(stderr, "usage: example_pi [POINTS]   (POINTS a positive number)\n");
    return 2;
  }

  std::uint64_t host_inside = 0, device_inside = 0;
  if (!count_on_host(points, &host_inside) || !count_on_device(points, &device_inside)) {
    std::printf("example_pi: a fill or the kernel failed\n");
    return 1;
  }
  const double host_pi = 4.0 * static_cast<double>(host_inside) / static_cast<double>(points);
  const double device_pi = 4.0 * static_cast<double>(device_inside) / static_cast<double>(points);
  // The standard error of the estimate: 4 sqrt(p (1 - p) / n) with p = pi / 4.
  const double p = qelcuda::pi / 4.0;
  const double stderror = 4.0 * std::sqrt(p * (1.0 - p) / static_cast<double>(points));

  std::printf("points: %" PRId64 ", key %" PRIu64 "\n", points, key);
  std::printf("host   (hbuff_randf_at): %" PRIu64 " inside, pi ~ %.9f, error %+.3e\n",
              host_inside, host_pi, host_pi - qelcuda::pi);
  std::printf("device (randf_at)      : %" PRIu64 " inside, pi ~ %.9f, error %+.3e\n",
              device_inside, device_pi, device_pi - qelcuda::pi);
  std::printf("standard error of the estimate: %.3e\n", stderror);

  const bool equal = host_pi == device_pi;
  const bool close = std::fabs(host_pi - qelcuda::pi) <= 5.0 * stderror;
  std::printf("%s\n", equal ? "the two estimates are equal bit for bit"
                            : "the two estimates DIFFER");
  if (!close) std::printf("the estimate is further than 5 standard errors from pi\n");
  return equal && close ? 0 : 1;
}
