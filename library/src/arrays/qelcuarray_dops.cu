// qelcuarray_dops: reductions, fill and random fills of raw device buffers; the dpr32 self-test.
#include <qelcuda/qelcuarray_dops.hpp>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <new>
#include <type_traits>
#include <vector>

#include <qelcuda/qelcu_cputhreading.hpp>
#include <qelcuda/qelcu_exactsum.hpp>
#include "../core/qelcu_simd_detail.hpp"
#include <qelcuda/qelcuarray.hpp>
#include <qelcuda/qelcurandlcg.hpp>

// A loop the compiler should unroll completely (its trip count is a constant). nvcc's
// device pass takes its own pragma and the host compiler of the cpu backend GCC's; nvcc's
// host pass knows neither (its front end rejects GCC's, and the host compiler warns about
// nvcc's), so there the macro is empty.
#if defined(__CUDA_ARCH__)
#define QELCU_UNROLL _Pragma("unroll")
#elif defined(__CUDACC__)
#define QELCU_UNROLL
#else
#define QELCU_UNROLL _Pragma("GCC unroll 16")
#endif

namespace qelcuda {

// ---- launch planning ------------------------------------------------------------------

namespace detail {

device_shape current_device_shape() {
  device_shape shape{1, 2048, 1024};
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) return shape;
  int value = 0;
  if (cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, device) == cudaSuccess &&
      value > 0) {
    shape.multiprocessors = value;
  }
  if (cudaDeviceGetAttribute(&value, cudaDevAttrMaxThreadsPerMultiProcessor, device) ==
          cudaSuccess &&
      value > 0) {
    shape.threads_per_multiprocessor = value;
  }
  if (cudaDeviceGetAttribute(&value, cudaDevAttrMaxThreadsPerBlock, device) == cudaSuccess &&
      value > 0) {
    shape.max_threads_per_block = value;
  }
  return shape;
}

chunk_plan plan_chunks(std::int64_t n, std::int64_t streams, int steps_per_draw,
                       int min_chunk_steps, std::int64_t max_chunks, const device_shape& shape) {
  chunk_plan plan{streams, 0, 1};
  if (streams <= 0 || n <= 0) return plan;
  const std::int64_t draws = (n + streams - 1) / streams;  // of the longest stream
  plan.chunk_draws = draws;
  const std::int64_t device_threads = static_cast<std::int64_t>(shape.multiprocessors) *
                                      shape.threads_per_multiprocessor;
  std::int64_t chunks = (device_threads + streams - 1) / streams;
  const std::int64_t by_cost =
      draws * (steps_per_draw > 0 ? steps_per_draw : 1) / (min_chunk_steps > 0 ? min_chunk_steps : 1);
  if (chunks > by_cost) chunks = by_cost;
  if (chunks > max_chunks) chunks = max_chunks;
  if (chunks > INT_MAX / streams) chunks = INT_MAX / streams;
  if (chunks <= 1) return plan;
  plan.chunk_draws = (draws + chunks - 1) / chunks;
  plan.chunks = (draws + plan.chunk_draws - 1) / plan.chunk_draws;
  if (plan.chunks <= 1) plan.chunk_draws = draws;
  return plan;
}

chunk_plan lcg_fill_plan(int n, int blocks, int threads, int steps_per_draw,
                         const device_shape& shape) {
  // Shortest chunk, in generator steps, worth a GPU thread of its own: the jump is one
  // multiply-add, so little more than the thread's start-up.
  constexpr int kMinChunkSteps = 16;
  const std::int64_t streams = static_cast<std::int64_t>(blocks) * threads;
  // A block the device refuses is launched as given, so that the runtime reports it.
  if (threads > shape.max_threads_per_block) return chunk_plan{streams, n, 1};
  return plan_chunks(n, streams, steps_per_draw, kMinChunkSteps, INT_MAX, shape);
}

namespace {

// Threads per block of the documented two-stage layout over n elements with BLOCKS blocks;
// the number of partials is BLOCKS times this.
int reduction_threads(int n, int blocks) {
  int b = static_cast<int>(::sqrtf(static_cast<float>(n / blocks)));
  if (b < 1) b = 1;
  if (b > 512) b = 512;
  return b;
}

}  // namespace

int sum_partials(int n) { return n > 100 ? 10 * reduction_threads(n, 10) : 1; }

int minmax_partials(int n) { return n > 25 ? 25 * reduction_threads(n, 25) : 1; }

int chunk_block_threads(std::int64_t gpu_threads, const device_shape& shape) {
  int threads = 128;
  while (threads > 32 && (gpu_threads + threads - 1) / threads < shape.multiprocessors) {
    threads /= 2;
  }
  return threads;
}

int reduction_block_threads(int partials, const device_shape& shape) {
  int threads = 32;
  while (threads > 1 && (partials + threads - 1) / threads < shape.multiprocessors) threads /= 2;
  return threads;
}

}  // namespace detail

namespace {

// Prints "<prefix><runtime text>" for ERR and clears the calling thread's pending error;
// returns ERR.
cudaError_t report_runtime_error(const char* format, cudaError_t err) {
  cudaGetLastError();
  std::printf(format, cudaGetErrorString(err));
  return err;
}

// Waits for the device and prints the pending runtime error, if any, with FORMAT; returns
// it (taken: no longer pending).
cudaError_t sync_and_report(const char* format) {
  cudaDeviceSynchronize();
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) std::printf(format, cudaGetErrorString(err));
  return err;
}

// The first error of a call: the earlier one is kept.
void keep_first(cudaError_t* first, cudaError_t err) {
  if (*first == cudaSuccess) *first = err;
}

QELCU_HD inline long long grid_index() {
  return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}
QELCU_HD inline long long grid_stride() {
  return static_cast<long long>(blockDim.x) * gridDim.x;
}

constexpr int kUnroll = detail::reduction_unroll;

// Partial I of STRIDE partials: buffer[I] + buffer[I + STRIDE] + ... below n, added in
// that order starting from 0. The loads of a group of kUnroll elements are all issued
// before its additions; the last, partial group loads under guards.
template <typename T>
QELCU_HD inline T sum_partial(const T* buffer, long long n, long long i, long long stride) {
  T sum = T(0);
  long long j = i;
  for (; j + (kUnroll - 1) * stride < n; j += kUnroll * stride) {
    T x[kUnroll];
    QELCU_UNROLL
    for (int k = 0; k < kUnroll; ++k) x[k] = buffer[j + k * stride];
    QELCU_UNROLL
    for (int k = 0; k < kUnroll; ++k) sum = sum + x[k];
  }
  if (j < n) {
    T x[kUnroll];
    QELCU_UNROLL
    for (int k = 0; k < kUnroll; ++k) x[k] = j + k * stride < n ? buffer[j + k * stride] : T(0);
    QELCU_UNROLL
    for (int k = 0; k < kUnroll; ++k) {
      if (j + k * stride < n) sum = sum + x[k];
    }
  }
  return sum;
}

// Running extremes of partial I (which owns element I) of STRIDE partials: they start at
// its first element and take each later one under ordered comparisons, in order.
template <typename T>
QELCU_HD inline void minmax_partial(const T* buffer, long long n, long long i, long long stride,
                                    T* hi_out, T* lo_out) {
  T hi = buffer[i];
  T lo = hi;
  long long j = i + stride;
  for (; j + (kUnroll - 1) * stride < n; j += kUnroll * stride) {
    T x[kUnroll];
    QELCU_UNROLL
    for (int k = 0; k < kUnroll; ++k) x[k] = buffer[j + k * stride];
    QELCU_UNROLL
    for (int k = 0; k < kUnroll; ++k) {
      if (x[k] > hi) hi = x[k];
      if (x[k] < lo) lo = x[k];
    }
  }
  if (j < n) {
    T x[kUnroll];
    QELCU_UNROLL
    for (int k = 0; k < kUnroll; ++k) x[k] = j + k * stride < n ? buffer[j + k * stride] : T(0);
    QELCU_UNROLL
    for (int k = 0; k < kUnroll; ++k) {
      if (j + k * stride < n) {
        if (x[k] > hi) hi = x[k];
        if (x[k] < lo) lo = x[k];
      }
    }
  }
  *hi_out = hi;
  *lo_out = lo;
}

}  // namespace

template <typename T>
QELCU_KERNEL void dbuff_sum_kf(const T* buffer, int n, T* partials) {
  const long long i = grid_index();
  partials[i] = sum_partial(buffer, n, i, grid_stride());
}

template <typename T>
QELCU_KERNEL void dbuff_minmax_kf(const T* buffer, int n, T* partial_max, T* partial_min) {
  const long long i = grid_index();
  if (i >= n) return;
  minmax_partial(buffer, n, i, grid_stride(), &partial_max[i], &partial_min[i]);
}

template <typename T>
QELCU_KERNEL void dbuff_setall_kf(T* buffer, int n, T value) {
  const long long stride = grid_stride();
  for (long long j = grid_index(); j < n; j += stride) buffer[j] = value;
}

namespace detail {

// The launcher's form of the sum kernel: PARTIALS partials whatever the grid (which may
// have a few threads more), so that the grid can be cut into blocks that suit the device
// while the partials stay those of the documented layout.
template <typename T>
QELCU_KERNEL void dbuff_sum_partials_kf(const T* buffer, int n, T* partials, int count) {
  const long long i = grid_index();
  if (i >= count) return;
  partials[i] = sum_partial(buffer, n, i, count);
}

// Chunk CHUNK of partial STREAM of a minmax plan: the elements stream + (chunk * L + k) * P,
// k < L, below n (L = plan.chunk_draws, P = plan.streams), in that order. The first chunk
// starts from its first element as the partial does; a later chunk passes over the NaNs it
// starts with (its extremes start at its first element that is not NaN), since in the
// partial those elements come after the partial's first one and so are passed over too.
template <typename T>
QELCU_HD inline void minmax_chunk(const T* buffer, long long n, const chunk_plan& plan,
                                  long long stream, long long chunk, T* hi_out, T* lo_out) {
  const long long stride = plan.streams;
  const long long first = stream + chunk * plan.chunk_draws * stride;
  long long end = first + plan.chunk_draws * stride;
  if (end > n) end = n;
  const bool open = chunk > 0;
  T hi = buffer[first];
  T lo = hi;
  long long j = first + stride;
  for (; j + (kUnroll - 1) * stride < end; j += kUnroll * stride) {
    T x[kUnroll];
    QELCU_UNROLL
    for (int k = 0; k < kUnroll; ++k) x[k] = buffer[j + k * stride];
    QELCU_UNROLL
    for (int k = 0; k < kUnroll; ++k) {
      if (x[k] > hi || (open && hi != hi)) hi = x[k];
      if (x[k] < lo || (open && lo != lo)) lo = x[k];
    }
  }
  if (j < end) {
    T x[kUnroll];
    QELCU_UNROLL
    for (int k = 0; k < kUnroll; ++k) x[k] = j + k * stride < end ? buffer[j + k * stride] : T(0);
    QELCU_UNROLL
    for (int k = 0; k < kUnroll; ++k) {
      if (j + k * stride < end) {
        if (x[k] > hi || (open && hi != hi)) hi = x[k];
        if (x[k] < lo || (open && lo != lo)) lo = x[k];
      }
    }
  }
  *hi_out = hi;
  *lo_out = lo;
}

// First stage of dbuff_minmax: GPU thread g = c * P + t runs chunk c of partial t and
// leaves its extremes at index g; a chunk without elements leaves nothing.
template <typename T>
QELCU_KERNEL void dbuff_minmax_chunks_kf(const T* buffer, int n, T* chunk_max, T* chunk_min,
                                         chunk_plan plan) {
  std::int64_t stream = 0;
  std::int64_t chunk = 0;
  if (!chunk_of_thread(plan, grid_index(), &stream, &chunk)) return;
  if (stream >= n || stream + chunk * plan.chunk_draws * plan.streams >= n) return;
  const long long g = chunk * plan.streams + stream;
  minmax_chunk(buffer, n, plan, stream, chunk, &chunk_max[g], &chunk_min[g]);
}

// Second stage: partial t combines its chunks in order, as the elements came: the first
// chunk's extremes, then each later chunk's under ordered comparisons.
template <typename T>
QELCU_KERNEL void dbuff_minmax_combine_kf(int n, const T* chunk_max, const T* chunk_min,
                                          T* partial_max, T* partial_min, chunk_plan plan) {
  const long long t = grid_index();
  if (t >= plan.streams || t >= n) return;
  T hi = chunk_max[t];
  T lo = chunk_min[t];
  for (long long c = 1; c < plan.chunks; ++c) {
    if (t + c * plan.chunk_draws * plan.streams >= n) break;
    const T h = chunk_max[c * plan.streams + t];
    const T l = chunk_min[c * plan.streams + t];
    if (h > hi) hi = h;
    if (l < lo) lo = l;
  }
  partial_max[t] = hi;
  partial_min[t] = lo;
}

chunk_plan minmax_plan(int n, const device_shape& shape) {
  // Chunks of at least 64 elements: four rounds of the unrolled loads.
  constexpr int kMinChunk = 64;
  if (n <= 0) return chunk_plan{1, 0, 1};
  return plan_chunks(n, minmax_partials(n), 1, kMinChunk, INT_MAX, shape);
}

// ---- exact sum ------------------------------------------------------------------------

exact_sum_plan plan_exact_sum(std::int64_t n, const device_shape& shape) {
  exact_sum_plan plan{1, exact_sum_block, 1, exact_sum_merge_block};
  if (n <= 0) return plan;
  const std::int64_t per_block = static_cast<std::int64_t>(exact_sum_block) * exact_sum_min_elements;
  std::int64_t blocks = static_cast<std::int64_t>(shape.multiprocessors) * exact_sum_blocks_per_sm;
  const std::int64_t by_size = (n + per_block - 1) / per_block;
  if (blocks > by_size) blocks = by_size;
  // No thread adds more than 2^24 elements to its window.
  const std::int64_t most = static_cast<std::int64_t>(exact_sum_block) << 24;
  const std::int64_t by_window = (n + most - 1) / most;
  if (blocks < by_window) blocks = by_window;
  if (blocks < 1) blocks = 1;
  plan.blocks = blocks;
  const std::int64_t threads = blocks * exact_sum_block;
  const std::int64_t mergers = (threads + exact_sum_merge_fan_in - 1) / exact_sum_merge_fan_in;
  plan.merge_blocks = (mergers + exact_sum_merge_block - 1) / exact_sum_merge_block;
  return plan;
}

// First stage of dbuff_sum_exact: thread g of the grid adds the elements g, g + G, ...
// (G the grid's thread count) to a register window anchored at the largest position of
// its first group of elements that has a non-zero finite one, and leaves the window's
// words (words[i * G + g]) and (anchor + 1) * 2 + missed in meta[g].
template <typename T>
QELCU_KERNEL void dbuff_sum_exact_partials_kf(const T* buffer, long long n, std::uint64_t* words,
                                              int* meta) {
  const long long g = grid_index();
  const long long stride = grid_stride();
  exact_window<T> w;
  long long j = g;
  for (; j < n; j += kUnroll * stride) {
    T x[kUnroll];
    QELCU_UNROLL
    for (int k = 0; k < kUnroll; ++k) x[k] = j + k * stride < n ? buffer[j + k * stride] : T(0);
    if (!w.anchored()) {
      int pmax = -1;
      QELCU_UNROLL
      for (int k = 0; k < kUnroll; ++k) {
        const int p = exact_window<T>::position_of(x[k]);
        pmax = p > pmax ? p : pmax;
      }
      if (pmax >= 0) w.anchor_to(pmax);
    }
    QELCU_UNROLL
    for (int k = 0; k < kUnroll; ++k) w.add(x[k]);
  }
  for (int i = 0; i < exact_window<T>::words; ++i) words[i * stride + g] = w.raw()[i];
  meta[g] = (w.anchor() + 1) * 2 + (w.missed() ? 1 : 0);
}

// Second stage: thread m merges the partials m, m + M, ... (M the merging threads) into an
// accumulator; a partial whose window missed an element is replaced by its thread's
// elements, added one by one. Leaves the accumulator's slots at dense[s * M + m].
template <typename T>
QELCU_KERNEL void dbuff_sum_exact_merge_kf(const T* buffer, long long n, long long partials,
                                           const std::uint64_t* words, const int* meta,
                                           long long mergers, std::int64_t* dense) {
  const long long m = grid_index();
  if (m >= mergers) return;
  exact_accumulator<T> acc;
  for (long long t = m; t < partials; t += mergers) {
    const int code = meta[t];
    if ((code & 1) != 0) {
      for (long long e = t; e < n; e += partials) acc.add(buffer[e]);
      continue;
    }
    std::uint64_t raw[exact_window<T>::words];
    for (int i = 0; i < exact_window<T>::words; ++i) raw[i] = words[i * partials + t];
    exact_window<T>::from_raw(raw, code / 2 - 1, false).add_to(acc);
  }
  const std::int64_t* slots = acc.data();
  for (int s = 0; s < exact_accumulator<T>::slots; ++s) dense[s * mergers + m] = slots[s];
}

// Third stage: thread s sums slot s over the merging threads' accumulators.
QELCU_KERNEL void dbuff_sum_exact_total_kf(const std::int64_t* dense, long long mergers,
                                           std::int64_t* total, int slots) {
  const long long s = grid_index();
  if (s >= slots) return;
  std::int64_t sum = 0;
  for (long long m = 0; m < mergers; ++m) sum += dense[s * mergers + m];
  total[s] = sum;
}

}  // namespace detail

namespace {

// Launches KERNEL over PARTIALS threads in blocks sized for the current device.
template <typename... Params, typename... Args>
void launch_partials(int partials, void (*kernel)(Params...), Args... args) {
  const int threads = detail::reduction_block_threads(partials, detail::current_device_shape());
  launch_kernel((partials + threads - 1) / threads, threads, kernel, args..., partials);
}

// The bodies of the reductions and the fill: the first runtime error they met (printed and
// taken, as the documented forms do), cudaSuccess otherwise.
template <typename T>
cudaError_t sum_body(const T* buffer, int n, T* out) {
  *out = T(0);
  if (buffer == nullptr || n < 1) return cudaSuccess;
  const int partials = detail::sum_partials(n);
  const char* const message = "qelcu::dbuff_sum error: %s\n";

  T* host = new (std::nothrow) T[partials]();
  if (host == nullptr) return report_runtime_error(message, cudaErrorMemoryAllocation);
  T* device = nullptr;
  cudaError_t err = cudaMalloc(&device, sizeof(T) * partials);
  if (err != cudaSuccess) {
    report_runtime_error(message, err);
    delete[] host;
    return err;
  }

  launch_partials(partials, detail::dbuff_sum_partials_kf<T>, buffer, n, device);
  cudaError_t first = sync_and_report(message);

  T result = T(0);
  err = cudaMemcpy(host, device, sizeof(T) * partials, cudaMemcpyDeviceToHost);
  if (err != cudaSuccess) {
    keep_first(&first, report_runtime_error(message, err));
  } else {
    for (int j = 0; j < partials; ++j) result = result + host[j];
  }
  cudaFree(device);
  delete[] host;
  *out = result;
  return first;
}

template <typename T>
cudaError_t minmax_body(const T* buffer, int n, T* minimum, T* maximum) {
  T lo = T(0);
  T hi = T(0);
  cudaError_t first = cudaSuccess;
  if (buffer != nullptr && n > 0) {
    const detail::device_shape shape = detail::current_device_shape();
    const detail::chunk_plan plan = detail::minmax_plan(n, shape);
    const int partials = static_cast<int>(plan.streams);
    const std::int64_t gpu_threads = plan.streams * plan.chunks;
    // The device arrays hold the chunks' extremes, then (with more than one chunk) the
    // partials' after the combining stage.
    const std::size_t slots =
        static_cast<std::size_t>(gpu_threads) + (plan.chunks > 1 ? static_cast<std::size_t>(partials) : 0);
    const char* const message = "qelcu::dbuff_minmax error: %s\n";

    T* host_max = new (std::nothrow) T[partials]();
    T* host_min = new (std::nothrow) T[partials]();
    T* device_max = nullptr;
    T* device_min = nullptr;
    cudaError_t err = cudaSuccess;
    if (host_max == nullptr || host_min == nullptr) {
      first = report_runtime_error(message, cudaErrorMemoryAllocation);
    } else if ((err = cudaMalloc(&device_max, sizeof(T) * slots)) != cudaSuccess ||
               (err = cudaMalloc(&device_min, sizeof(T) * slots)) != cudaSuccess) {
      first = report_runtime_error(message, err);
    } else {
      const T* part_max = device_max;
      const T* part_min = device_min;
      if (plan.chunks <= 1) {
        const int block = detail::reduction_block_threads(partials, shape);
        launch_kernel((partials + block - 1) / block, block, detail::dbuff_minmax_chunks_kf<T>,
                      buffer, n, device_max, device_min, plan);
      } else {
        const int block = detail::chunk_block_threads(gpu_threads, shape);
        launch_kernel(static_cast<int>((gpu_threads + block - 1) / block), block,
                      detail::dbuff_minmax_chunks_kf<T>, buffer, n, device_max, device_min, plan);
        T* out_max = device_max + gpu_threads;
        T* out_min = device_min + gpu_threads;
        const int cblock = detail::reduction_block_threads(partials, shape);
        launch_kernel((partials + cblock - 1) / cblock, cblock, detail::dbuff_minmax_combine_kf<T>,
                      n, static_cast<const T*>(device_max), static_cast<const T*>(device_min),
                      out_max, out_min, plan);
        part_max = out_max;
        part_min = out_min;
      }
      first = sync_and_report(message);
      if ((err = cudaMemcpy(host_max, part_max, sizeof(T) * partials,
                            cudaMemcpyDeviceToHost)) != cudaSuccess ||
          (err = cudaMemcpy(host_min, part_min, sizeof(T) * partials,
                            cudaMemcpyDeviceToHost)) != cudaSuccess) {
        keep_first(&first, report_runtime_error(message, err));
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
  return first;
}

template <typename T>
cudaError_t setall_body(T* buffer, int n, T value, int blocks, int threads) {
  if (buffer == nullptr || n <= 0) return cudaSuccess;
  launch_kernel(blocks, threads, dbuff_setall_kf<T>, buffer, n, value);
  return sync_and_report("qelcu::dbuff_setall error: %s\n");
}

int status_of(cudaError_t err, cudaError_t* error) {
  if (error != nullptr) *error = err;
  return err == cudaSuccess ? qelcu_success : qelcu_failure;
}

// Bytes of a device scratch region of COUNT elements of T, rounded up to 256.
template <typename T>
std::size_t scratch_bytes(std::int64_t count) {
  const std::size_t b = sizeof(T) * static_cast<std::size_t>(count);
  return (b + 255) / 256 * 256;
}

template <typename T>
int sum_exact_body(const T* buffer, std::int64_t n, T* result) {
  if (n <= 0) {
    if (result != nullptr) *result = T(0);
    return qelcu_success;
  }
  if (buffer == nullptr || result == nullptr) return qelcu_failure;
  const char* const message = "qelcu::dbuff_sum_exact error: %s\n";
  using acc_type = exact_accumulator<T>;
  constexpr int words = exact_window<T>::words;
  constexpr int slots = acc_type::slots;

  const detail::exact_sum_plan plan = detail::plan_exact_sum(n, detail::current_device_shape());
  const std::int64_t partials = plan.blocks * plan.block_threads;
  const std::int64_t mergers = plan.merge_blocks * plan.merge_block_threads;
  // One device block: the windows' words, their anchors, the merged accumulators, the total.
  const std::size_t words_bytes = scratch_bytes<std::uint64_t>(words * partials);
  const std::size_t meta_bytes = scratch_bytes<int>(partials);
  const std::size_t dense_bytes = scratch_bytes<std::int64_t>(slots * mergers);
  const std::size_t total_bytes = scratch_bytes<std::int64_t>(slots);
  char* scratch = nullptr;
  cudaError_t err = cudaMalloc(&scratch, words_bytes + meta_bytes + dense_bytes + total_bytes);
  if (err != cudaSuccess) {
    report_runtime_error(message, err);
    return qelcu_failure;
  }
  std::uint64_t* d_words = reinterpret_cast<std::uint64_t*>(scratch);
  int* d_meta = reinterpret_cast<int*>(scratch + words_bytes);
  std::int64_t* d_dense = reinterpret_cast<std::int64_t*>(scratch + words_bytes + meta_bytes);
  std::int64_t* d_total =
      reinterpret_cast<std::int64_t*>(scratch + words_bytes + meta_bytes + dense_bytes);

  launch_kernel(static_cast<int>(plan.blocks), plan.block_threads,
                detail::dbuff_sum_exact_partials_kf<T>, buffer, static_cast<long long>(n), d_words,
                d_meta);
  launch_kernel(static_cast<int>(plan.merge_blocks), plan.merge_block_threads,
                detail::dbuff_sum_exact_merge_kf<T>, buffer, static_cast<long long>(n),
                static_cast<long long>(partials), static_cast<const std::uint64_t*>(d_words),
                static_cast<const int*>(d_meta), static_cast<long long>(mergers), d_dense);
  launch_kernel(1, slots, detail::dbuff_sum_exact_total_kf,
                static_cast<const std::int64_t*>(d_dense), static_cast<long long>(mergers),
                d_total, slots);
  err = sync_and_report(message);
  std::int64_t total[slots];
  if (err == cudaSuccess) {
    err = cudaMemcpy(total, d_total, sizeof total, cudaMemcpyDeviceToHost);
    if (err != cudaSuccess) report_runtime_error(message, err);
  }
  cudaFree(scratch);
  if (err != cudaSuccess) return qelcu_failure;
  acc_type acc;
  acc.add_slots(total);
  *result = acc.rounded();
  return qelcu_success;
}

}  // namespace

template <typename T>
T dbuff_sum(const T* buffer, int n) {
  T result = T(0);
  sum_body(buffer, n, &result);
  return result;
}

template <typename T>
int dbuff_sum(const T* buffer, int n, T* result, cudaError_t* error) {
  if (result == nullptr) {
    // Nowhere to store the sum: nothing is launched.
    if (error != nullptr) *error = cudaSuccess;
    return qelcu_failure;
  }
  T sum = T(0);
  const cudaError_t err = sum_body(buffer, n, &sum);
  *result = sum;
  return status_of(err, error);
}

template <typename T>
void dbuff_minmax(const T* buffer, int n, T* minimum, T* maximum) {
  minmax_body(buffer, n, minimum, maximum);
}

template <typename T>
int dbuff_minmax(const T* buffer, int n, T* minimum, T* maximum, cudaError_t* error) {
  return status_of(minmax_body(buffer, n, minimum, maximum), error);
}

template <typename T>
void dbuff_setall(T* buffer, int n, T value, int blocks, int threads) {
  setall_body(buffer, n, value, blocks, threads);
}

template <typename T>
int dbuff_setall(T* buffer, int n, T value, int blocks, int threads, cudaError_t* error) {
  return status_of(setall_body(buffer, n, value, blocks, threads), error);
}

template <typename T>
int dbuff_sum_exact(const T* buffer, std::int64_t n, T* result) {
  return sum_exact_body(buffer, n, result);
}

template float dbuff_sum<float>(const float*, int);
template int dbuff_sum<float>(const float*, int, float*, cudaError_t*);
template void dbuff_minmax<float>(const float*, int, float*, float*);
template int dbuff_minmax<float>(const float*, int, float*, float*, cudaError_t*);
template void dbuff_setall<float>(float*, int, float, int, int);
template int dbuff_setall<float>(float*, int, float, int, int, cudaError_t*);
template int dbuff_sum_exact<float>(const float*, std::int64_t, float*);
template int dbuff_sum_exact<double>(const double*, std::int64_t, double*);
template QELCU_KERNEL void dbuff_sum_kf<float>(const float*, int, float*);
template QELCU_KERNEL void dbuff_minmax_kf<float>(const float*, int, float*, float*);
template QELCU_KERNEL void dbuff_setall_kf<float>(float*, int, float);

// ---- host exact sum -------------------------------------------------------------------

namespace {

// The exact sum of buffer[begin, end) into ACC, block by block (add_block_exact).
template <typename T>
void host_exact_blocks(const T* buffer, std::int64_t begin, std::int64_t end,
                       exact_accumulator<T>* acc) {
  constexpr std::int64_t block = exact_block_elements<T>;
  for (std::int64_t b = begin; b < end; b += block) {
    const std::int64_t e = end - b < block ? end : b + block;
    add_block_exact(buffer + b, static_cast<int>(e - b), acc);
  }
}

#if defined(QELCU_SIMD_X86)
// The same, compiled for processors with AVX2: the block loops then run on vectors of
// 64-bit lanes (variable shifts per lane), three times faster than on the baseline.
template <typename T>
__attribute__((target("avx2"))) void host_exact_blocks_avx2(const T* buffer, std::int64_t begin,
                                                            std::int64_t end,
                                                            exact_accumulator<T>* acc) {
  constexpr std::int64_t block = exact_block_elements<T>;
  for (std::int64_t b = begin; b < end; b += block) {
    const std::int64_t e = end - b < block ? end : b + block;
    add_block_exact(buffer + b, static_cast<int>(e - b), acc);
  }
}
#endif

template <typename T>
void host_exact_range(const T* buffer, std::int64_t begin, std::int64_t end,
                      exact_accumulator<T>* acc) {
#if defined(QELCU_SIMD_X86)
  static const bool avx2 = simd_detail::detect_vector_bits(false) >= 256;
  if (avx2) {
    host_exact_blocks_avx2(buffer, begin, end, acc);
    return;
  }
#endif
  host_exact_blocks(buffer, begin, end, acc);
}

// One thread's time per element of host_exact_range, for the runner choice.
constexpr double kHostExactNs = 2.0;

template <typename T>
struct host_exact_job {
  const T* buffer;
  std::int64_t n;
  int chunks;
  exact_accumulator<T>* results;
  static void run(void* ctx, int k) {
    const host_exact_job* j = static_cast<const host_exact_job*>(ctx);
    const std::int64_t b = static_cast<std::int64_t>(static_cast<double>(j->n) * k / j->chunks);
    const std::int64_t e =
        k + 1 == j->chunks ? j->n : static_cast<std::int64_t>(static_cast<double>(j->n) * (k + 1) / j->chunks);
    host_exact_range(j->buffer, b, e, &j->results[k]);
  }
};

template <typename T>
int hbuff_sum_exact_body(const T* buffer, std::int64_t n, T* result) {
  if (n <= 0) {
    if (result != nullptr) *result = T(0);
    return qelcu_success;
  }
  if (buffer == nullptr || result == nullptr) return qelcu_failure;
  const int plan_n = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  const int w = util::qelcpu_cputhreading_threadplan(plan_n);
  const int t = util::qelcpu_cputhreading_runners(w, kHostExactNs * static_cast<double>(n),
                                                  util::qelcpu_thread_source::pool);
  exact_accumulator<T> total;
  if (t <= 1) {
    host_exact_range(buffer, 0, n, &total);
  } else {
    // Eight chunks per runner, none shorter than 16 blocks.
    std::int64_t chunks = static_cast<std::int64_t>(t) * 8;
    if (chunks > n / (16 * exact_block_elements<T>)) chunks = n / (16 * exact_block_elements<T>);
    if (chunks < t) chunks = t;
    std::vector<exact_accumulator<T>> parts(static_cast<std::size_t>(chunks));
    host_exact_job<T> job{buffer, n, static_cast<int>(chunks), parts.data()};
    util::detail::pool_blocks(t, static_cast<int>(chunks), &host_exact_job<T>::run, &job);
    for (exact_accumulator<T>& p : parts) total.merge(p);
  }
  *result = total.rounded();
  return qelcu_success;
}

}  // namespace

template <typename T>
int hbuff_sum_exact(const T* buffer, std::int64_t n, T* result) {
  return hbuff_sum_exact_body(buffer, n, result);
}

template int hbuff_sum_exact<float>(const float*, std::int64_t, float*);
template int hbuff_sum_exact<double>(const double*, std::int64_t, double*);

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

namespace detail {

// The three chunked fills: the seed type, the generator steps one draw takes, the draw.
struct dpr32_uniform_draw {
  using seed_type = std::int32_t;
  static constexpr int steps = 1;
  QELCU_HD float operator()(std::int32_t* s) const { return random::lcg::dpr32_randf(s); }
};
struct dpr32_normal_draw {
  using seed_type = std::int32_t;
  static constexpr int steps = 2;
  QELCU_HD float operator()(std::int32_t* s) const { return random::lcg::dpr32_randnf(s); }
};
struct dpr64_uniform_draw {
  using seed_type = std::int64_t;
  static constexpr int steps = 1;
  QELCU_HD float operator()(std::int64_t* s) const { return random::lcg::dpr64_randf(s); }
};

// seeds holds the plan's streams seeds, then for chunks 1, 2, ... the affine jump (a, b)
// from a stream's first draw to the chunk's first draw.
template <typename Draw>
QELCU_KERNEL void dbuff_lcg_chunks_kf(float* buffer, int n, const typename Draw::seed_type* seeds,
                                      chunk_plan plan) {
  std::int64_t stream = 0;
  std::int64_t chunk = 0;
  if (!chunk_of_thread(plan, grid_index(), &stream, &chunk)) return;
  typename Draw::seed_type seed = seeds[stream];
  if (chunk > 0) {
    const typename Draw::seed_type* jump = seeds + plan.streams + 2 * (chunk - 1);
    seed = random::lcg::detail::lcg_jump(seed, jump[0], jump[1]);
  }
  fill_chunk(buffer, n, plan, stream, chunk, seed, Draw{});
}

}  // namespace detail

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
template <typename Draw>
void dbuff_rand_fill(float* buffer, int n, typename Draw::seed_type* seed,
                     typename Draw::seed_type null_seed, int blocks, int threads,
                     void (*kernel)(float*, int, const typename Draw::seed_type*),
                     const char* message) {
  using Seed = typename Draw::seed_type;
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

  const detail::device_shape shape = detail::current_device_shape();
  const detail::chunk_plan plan = detail::lcg_fill_plan(n, blocks, threads, Draw::steps, shape);
  const std::size_t entries =
      static_cast<std::size_t>(count) + 2 * static_cast<std::size_t>(plan.chunks - 1);

  Seed* host = new (std::nothrow) Seed[entries];
  if (host == nullptr) {
    report_runtime_error(message, cudaErrorMemoryAllocation);
    return;
  }
  Seed* device = nullptr;
  cudaError_t err = cudaMalloc(&device, sizeof(Seed) * entries);
  if (err != cudaSuccess) {
    report_runtime_error(message, err);
    delete[] host;
    return;
  }
  const Seed last = derive_seeds(seed != nullptr ? *seed : null_seed, host, count);
  Seed step_a = 0;
  Seed step_b = 0;
  random::lcg::detail::lcg_jump_coefficients(
      static_cast<std::uint64_t>(plan.chunk_draws) * Draw::steps, &step_a, &step_b);
  Seed a = step_a;
  Seed b = step_b;
  for (std::int64_t c = 1; c < plan.chunks; ++c) {
    host[count + 2 * (c - 1)] = a;
    host[count + 2 * (c - 1) + 1] = b;
    random::lcg::detail::lcg_jump_compose(step_a, step_b, &a, &b);
  }
  err = cudaMemcpy(device, host, sizeof(Seed) * entries, cudaMemcpyHostToDevice);
  if (err != cudaSuccess) {
    report_runtime_error(message, err);
    cudaFree(device);
    delete[] host;
    return;
  }
  if (seed != nullptr) *seed = last;

  const auto chunked = detail::dbuff_lcg_chunks_kf<Draw>;
  if (plan.chunks <= 1) {
    launch_kernel(blocks, threads, chunked, buffer, n, static_cast<const Seed*>(device), plan);
  } else {
    const std::int64_t gpu_threads = plan.streams * plan.chunks;
    const int block = detail::chunk_block_threads(gpu_threads, shape);
    launch_kernel(static_cast<int>((gpu_threads + block - 1) / block), block, chunked, buffer, n,
                  static_cast<const Seed*>(device), plan);
  }
  sync_and_report(message);

  cudaFree(device);
  delete[] host;
}

}  // namespace

void dbuff_rand_dpr32(float* buffer, int n, std::int32_t* seed, int blocks, int threads) {
  dbuff_rand_fill<detail::dpr32_uniform_draw>(buffer, n, seed, 1, blocks, threads,
                                              dbuff_rand_dpr32_kf,
                                              "qelcu::dbuff_rand_dpr32 error: %s\n");
}

void dbuff_rand_dpr32n(float* buffer, int n, std::int32_t* seed, int blocks, int threads) {
  dbuff_rand_fill<detail::dpr32_normal_draw>(buffer, n, seed, 1, blocks, threads,
                                             dbuff_rand_dpr32n_kf,
                                             "qelcu::dbuff_rand_dpr32 error: %s\n");
}

void dbuff_rand_dpr64(float* buffer, int n, std::int64_t* seed, int blocks, int threads) {
  dbuff_rand_fill<detail::dpr64_uniform_draw>(buffer, n, seed, 0, blocks, threads,
                                              dbuff_rand_dpr64_kf,
                                              "qelcu::dbuff_rand_dpr64 error: %s\n");
}

// ---- self-test ------------------------------------------------------------------------

void test_dbuff_rand_dpr32() {
  const char* const path = "./test_scripts/test_dbuff_rand_dpr32.bin";
  const char* const cannot_write = "Error: Could not open %s for writing.\n";
  const int side = 5000;
  const int n = side * side;
  std::int32_t seed = 15;
  std::printf("Tests of dbuff_rand_dpr32...\n");

  FILE* fp = std::fopen(path, "w+");
  if (fp == nullptr) {
    std::printf(cannot_write, path);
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
  // A failed write or close is reported once, with the line of a file that cannot be
  // opened; the fills still run.
  bool reported = false;
  const auto report_write_failure = [&] {
    if (!reported) std::printf(cannot_write, path);
    reported = true;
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
    if (fwrite_ndarray(fp, &shape, &host) != qelcu_success) report_write_failure();
  }

  if (std::fclose(fp) != 0) report_write_failure();
  cudaFree(device);
}

}  // namespace qelcuda
