// qelcuarray_dops: reductions, fill and random fills of raw device buffers; the dpr32 self-test.
#include "qelcuarray_dops.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <new>
#include <type_traits>

#include "qelcuarray.hpp"
#include "qelcurandlcg.hpp"

namespace qelcuda {
namespace {

// Prints "<prefix><runtime text>" for ERR and clears the calling thread's pending error.
void report_runtime_error(const char* format, cudaError_t err) {
  cudaGetLastError();
  std::printf(format, cudaGetErrorString(err));
}

// Waits for the device and prints the pending runtime error, if any, with FORMAT.
void sync_and_report(const char* format) {
  cudaDeviceSynchronize();
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) std::printf(format, cudaGetErrorString(err));
}

// Threads per block of a two-stage reduction over n elements with BLOCKS blocks.
int reduction_threads(int n, int blocks) {
  int b = static_cast<int>(::sqrtf(static_cast<float>(n / blocks)));
  if (b < 1) b = 1;
  if (b > 512) b = 512;
  return b;
}

QELCU_HD inline long long grid_index() {
  return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}
QELCU_HD inline long long grid_stride() {
  return static_cast<long long>(blockDim.x) * gridDim.x;
}

}  // namespace

template <typename T>
QELCU_KERNEL void dbuff_sum_kf(const T* buffer, int n, T* partials) {
  const long long i = grid_index();
  const long long stride = grid_stride();
  T sum = T(0);
  for (long long j = i; j < n; j += stride) sum = sum + buffer[j];
  partials[i] = sum;
}

template <typename T>
QELCU_KERNEL void dbuff_minmax_kf(const T* buffer, int n, T* partial_max, T* partial_min) {
  const long long i = grid_index();
  const long long stride = grid_stride();
  if (i >= n) return;
  T hi = buffer[i];
  T lo = hi;
  for (long long j = i + stride; j < n; j += stride) {
    const T x = buffer[j];
    if (x > hi) hi = x;
    if (x < lo) lo = x;
  }
  partial_max[i] = hi;
  partial_min[i] = lo;
}

template <typename T>
QELCU_KERNEL void dbuff_setall_kf(T* buffer, int n, T value) {
  const long long stride = grid_stride();
  for (long long j = grid_index(); j < n; j += stride) buffer[j] = value;
}

template <typename T>
T dbuff_sum(const T* buffer, int n) {
  if (buffer == nullptr || n < 1) return T(0);
  int blocks = 1;
  int threads = 1;
  if (n > 100) {
    blocks = 10;
    threads = reduction_threads(n, blocks);
  }
  const int partials = blocks * threads;
  const char* const message = "qelcu::dbuff_sum error: %s\n";

  T* host = new (std::nothrow) T[partials]();
  if (host == nullptr) {
    report_runtime_error(message, cudaErrorMemoryAllocation);
    return T(0);
  }
  T* device = nullptr;
  cudaError_t err = cudaMalloc(&device, sizeof(T) * partials);
  if (err != cudaSuccess) {
    report_runtime_error(message, err);
    delete[] host;
    return T(0);
  }

  launch_kernel(blocks, threads, dbuff_sum_kf<T>, buffer, n, device);
  sync_and_report(message);

  T result = T(0);
  err = cudaMemcpy(host, device, sizeof(T) * partials, cudaMemcpyDeviceToHost);
  if (err != cudaSuccess) {
    report_runtime_error(message, err);
  } else {
    for (int j = 0; j < partials; ++j) result = result + host[j];
  }
  cudaFree(device);
  delete[] host;
  return result;
}

template <typename T>
void dbuff_minmax(const T* buffer, int n, T* minimum, T* maximum) {
  T lo = T(0);
  T hi = T(0);
  if (buffer != nullptr && n > 0) {
    int blocks = 1;
    int threads = 1;
    if (n > 25) {
      blocks = 25;
      threads = reduction_threads(n, blocks);
    }
    const int partials = blocks * threads;
    const char* const message = "qelcu::dbuff_minmax error: %s\n";

    T* host_max = new (std::nothrow) T[partials]();
    T* host_min = new (std::nothrow) T[partials]();
    T* device_max = nullptr;
    T* device_min = nullptr;
    cudaError_t err = cudaSuccess;
    if (host_max == nullptr || host_min == nullptr) {
      report_runtime_error(message, cudaErrorMemoryAllocation);
    } else if ((err = cudaMalloc(&device_max, sizeof(T) * partials)) != cudaSuccess ||
               (err = cudaMalloc(&device_min, sizeof(T) * partials)) != cudaSuccess) {
      report_runtime_error(message, err);
    } else {
      launch_kernel(blocks, threads, dbuff_minmax_kf<T>, buffer, n, device_max, device_min);
      sync_and_report(message);
      if ((err = cudaMemcpy(host_max, device_max, sizeof(T) * partials,
                            cudaMemcpyDeviceToHost)) != cudaSuccess ||
          (err = cudaMemcpy(host_min, device_min, sizeof(T) * partials,
                            cudaMemcpyDeviceToHost)) != cudaSuccess) {
        report_runtime_error(message, err);
      } else {
        hi = host_max[0];
        lo = host_min[0];
        for (int j = 1; j < partials; ++j) {
          if (host_max[j] > hi) hi = host_max[j];
          if (host_min[j] < lo) lo = host_min[j];
        }
      }
    }
    if (device_min != nullptr) cudaFree(device_min);
    if (device_max != nullptr) cudaFree(device_max);
    delete[] host_min;
    delete[] host_max;
  }
  if (minimum != nullptr) *minimum = lo;
  if (maximum != nullptr) *maximum = hi;
}

template <typename T>
void dbuff_setall(T* buffer, int n, T value, int blocks, int threads) {
  if (buffer == nullptr || n <= 0) return;
  launch_kernel(blocks, threads, dbuff_setall_kf<T>, buffer, n, value);
  sync_and_report("qelcu::dbuff_setall error: %s\n");
}

template float dbuff_sum<float>(const float*, int);
template void dbuff_minmax<float>(const float*, int, float*, float*);
template void dbuff_setall<float>(float*, int, float, int, int);
template QELCU_KERNEL void dbuff_sum_kf<float>(const float*, int, float*);
template QELCU_KERNEL void dbuff_minmax_kf<float>(const float*, int, float*, float*);
template QELCU_KERNEL void dbuff_setall_kf<float>(float*, int, float);

// ---- random fills ---------------------------------------------------------------------

namespace {

// Thread i draws elements i, i + stride, ... of the buffer with DRAW from its own copy of
// seeds[i]; nothing without seeds.
template <typename Seed>
QELCU_HD inline void draw_from_seeds(float* buffer, int n, const Seed* seeds,
                                     float (*draw)(Seed*)) {
  if (seeds == nullptr) return;
  const long long i = grid_index();
  const long long stride = grid_stride();
  Seed seed = seeds[i];
  for (long long j = i; j < n; j += stride) buffer[j] = draw(&seed);
}

}  // namespace

QELCU_KERNEL void dbuff_rand_dpr32_kf(float* buffer, int n, const std::int32_t* seeds) {
  draw_from_seeds(buffer, n, seeds, random::lcg::dpr32_randf);
}

QELCU_KERNEL void dbuff_rand_dpr32n_kf(float* buffer, int n, const std::int32_t* seeds) {
  draw_from_seeds(buffer, n, seeds, random::lcg::dpr32_randnf);
}

QELCU_KERNEL void dbuff_rand_dpr64_kf(float* buffer, int n, const std::int64_t* seeds) {
  draw_from_seeds(buffer, n, seeds, random::lcg::dpr64_randf);
}

namespace {

QELCU_HD inline void next_seed(std::int32_t* s) { random::lcg::dpr32_nextseed(s); }
QELCU_HD inline void next_seed(std::int64_t* s) { random::lcg::dpr64_nextseed(s); }

// Seed j = next(s + j + 1) in the seed's wrapping arithmetic, s carried from one to the next.
template <typename Seed>
Seed derive_seeds(Seed s, Seed* out, int count) {
  using U = std::make_unsigned_t<Seed>;
  for (int j = 0; j < count; ++j) {
    s = static_cast<Seed>(static_cast<U>(s) + static_cast<U>(j) + U(1));
    next_seed(&s);
    out[j] = s;
  }
  return s;
}

// The shared body of the three random fills.
template <typename Seed>
void dbuff_rand_fill(float* buffer, int n, Seed* seed, Seed null_seed, int blocks, int threads,
                     void (*kernel)(float*, int, const Seed*), const char* message) {
  if (buffer == nullptr || n <= 0) return;
  const long long total = static_cast<long long>(blocks) * threads;
  if (blocks <= 0 || threads <= 0 || total <= 0) {
    // Nothing to derive: the launch reports the configuration.
    launch_kernel(blocks, threads, kernel, buffer, n, static_cast<const Seed*>(nullptr));
    sync_and_report(message);
    return;
  }
  if (total > INT_MAX) {
    report_runtime_error(message, cudaErrorInvalidConfiguration);
    return;
  }
  const int count = static_cast<int>(total);

  Seed* host = new (std::nothrow) Seed[count];
  if (host == nullptr) {
    report_runtime_error(message, cudaErrorMemoryAllocation);
    return;
  }
  Seed* device = nullptr;
  cudaError_t err = cudaMalloc(&device, sizeof(Seed) * count);
  if (err != cudaSuccess) {
    report_runtime_error(message, err);
    delete[] host;
    return;
  }
  const Seed last = derive_seeds(seed != nullptr ? *seed : null_seed, host, count);
  err = cudaMemcpy(device, host, sizeof(Seed) * count, cudaMemcpyHostToDevice);
  if (err != cudaSuccess) {
    report_runtime_error(message, err);
    cudaFree(device);
    delete[] host;
    return;
  }
  if (seed != nullptr) *seed = last;

  launch_kernel(blocks, threads, kernel, buffer, n, static_cast<const Seed*>(device));
  sync_and_report(message);

  cudaFree(device);
  delete[] host;
}

}  // namespace

void dbuff_rand_dpr32(float* buffer, int n, std::int32_t* seed, int blocks, int threads) {
  dbuff_rand_fill<std::int32_t>(buffer, n, seed, 1, blocks, threads, dbuff_rand_dpr32_kf,
                                "qelcu::dbuff_rand_dpr32 error: %s\n");
}

void dbuff_rand_dpr32n(float* buffer, int n, std::int32_t* seed, int blocks, int threads) {
  dbuff_rand_fill<std::int32_t>(buffer, n, seed, 1, blocks, threads, dbuff_rand_dpr32n_kf,
                                "qelcu::dbuff_rand_dpr32 error: %s\n");
}

void dbuff_rand_dpr64(float* buffer, int n, std::int64_t* seed, int blocks, int threads) {
  dbuff_rand_fill<std::int64_t>(buffer, n, seed, 0, blocks, threads, dbuff_rand_dpr64_kf,
                                "qelcu::dbuff_rand_dpr64 error: %s\n");
}

// ---- self-test ------------------------------------------------------------------------

void test_dbuff_rand_dpr32() {
  const char* const path = "./test_scripts/test_dbuff_rand_dpr32.bin";
  const int side = 5000;
  const int n = side * side;
  std::int32_t seed = 15;
  std::printf("Tests of dbuff_rand_dpr32...\n");

  FILE* fp = std::fopen(path, "w+");
  if (fp == nullptr) {
    std::printf("Error: Could not open %s for writing.\n", path);
    return;
  }

  float* device = nullptr;
  const cudaError_t err = cudaMalloc(&device, sizeof(float) * n);
  if (err != cudaSuccess) {
    report_runtime_error("test_dbuff_rand_dpr32 error: %s\n", err);
    std::fclose(fp);
    return;
  }
  cuarray<float> host;
  host.resize(n);
  cuarray<int> shape;
  shape.resize(2);
  shape.data[0] = side;
  shape.data[1] = side;

  struct fill_step {
    void (*fill)(float*, int, std::int32_t*, int, int);
    const char* timing;
  };
  const fill_step steps[2] = {
      {dbuff_rand_dpr32, "dbuff_rand_dpr32 exec time: %1.3f msec\n"},
      {dbuff_rand_dpr32n, "dbuff_rand_dpr32n exec time: %1.3f msec\n"},
  };
  for (const fill_step& step : steps) {
    const std::clock_t t1 = std::clock();
    step.fill(device, n, &seed, qelcu_defnblocks, qelcu_defnthreads);
    const std::clock_t t2 = std::clock();
    cudaMemcpy(host.data, device, sizeof(float) * n, cudaMemcpyDeviceToHost);
    const std::clock_t t3 = std::clock();
    std::printf(step.timing, static_cast<double>(t2 - t1) / 1000000.0 * 1000.0);
    std::printf("copy (%d,%d) to host time: %1.3f msec\n", side, side,
                static_cast<double>(t3 - t2) / 1000000.0 * 1000.0);
    fwrite_ndarray(fp, &shape, &host);
  }

  std::fclose(fp);
  cudaFree(device);
}

}  // namespace qelcuda
