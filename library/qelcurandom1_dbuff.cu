// qelcurandom1_dbuff: the device fill launchers and their kernels.
#include "qelcurandom1_dbuff.hpp"

#include <cstddef>
#include <cstdio>

#include "qelcu_common.hpp"
#include "qelcuarray.hpp"

namespace qelcuda::random {

namespace {

constexpr int kThreads = 128;
constexpr std::int64_t kElementsPerBlock = 131072;

// Derives one state per thread from *state, runs LAUNCH(nblocks, device states) when the
// states reached the device, waits, and reports the runtime's error if there is one. A null
// buffer with elements to write is refused as an invalid argument instead of launched: the
// kernel would write through it.
template <typename Launch>
int run_fill(const void* buffer, int n, xs64ss_state* state, const Launch& launch) {
  std::int64_t nblocks64 = (static_cast<std::int64_t>(n) + kElementsPerBlock) / kElementsPerBlock;
  if (nblocks64 < 1) nblocks64 = 1;
  const int nblocks = static_cast<int>(nblocks64);  // at most 16384 for an int n
  const int nstates = nblocks * kThreads;
  state = detail::state_or_global(state);

  cuarray<xs64ss_state> states;
  states.resize(nstates);
  const std::size_t bytes = static_cast<std::size_t>(nstates) * sizeof(xs64ss_state);
  xs64ss_state* dev_states = nullptr;
  cudaError_t own = cudaMalloc(&dev_states, bytes);
  if (own != cudaSuccess) dev_states = nullptr;

  for (int j = 0; j < nstates; ++j) {
    states.data[j] = *state;
    rand_state_increment(j, &states.data[j]);
  }
  rand_state_increment(nstates, state);

  if (dev_states != nullptr) {
    own = cudaMemcpy(dev_states, states.data, bytes, cudaMemcpyHostToDevice);
    if (own == cudaSuccess && buffer == nullptr && n > 0) own = cudaErrorInvalidValue;
    if (own == cudaSuccess) launch(nblocks, dev_states);
  }
  const cudaError_t sync = cudaDeviceSynchronize();
  cudaError_t err = cudaGetLastError();
  if (err == cudaSuccess) err = own;
  if (err == cudaSuccess) err = sync;
  if (err != cudaSuccess) std::printf("dbuff_randf: cuda error %s\n", cudaGetErrorString(err));

  if (dev_states != nullptr) cudaFree(dev_states);
  return err == cudaSuccess ? qelcu_success : qelcu_failure;
}

// One thread's share: elements first, first + stride, ... below n, drawn from its own copy
// of states[first]. The index runs in 64 bits: with n close to the int limit, i + stride
// would not fit in an int.
template <typename T, typename Draw>
QELCU_HD inline void fill_thread(T* buffer, int n, const xs64ss_state* states, std::int64_t first,
                                 std::int64_t stride, Draw draw) {
  xs64ss_state st = states[first];
  for (std::int64_t i = first; i < n; i += stride) buffer[i] = draw(&st);
}

struct randf_op {
  QELCU_HD float operator()(xs64ss_state* st) const { return randf(st); }
};
struct rand_op {
  QELCU_HD double operator()(xs64ss_state* st) const { return rand(st); }
};
struct randnf_op {
  QELCU_HD float operator()(xs64ss_state* st) const { return randnf(st); }
};
struct randn_op {
  QELCU_HD double operator()(xs64ss_state* st) const { return randn(st); }
};
struct randint_op {
  int low;
  int high;
  QELCU_HD int operator()(xs64ss_state* st) const { return randint(low, high, st); }
};

}  // namespace

#define QELCU_DBUFF_THREAD                                                            \
  static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x,                 \
      static_cast<std::int64_t>(blockDim.x) * gridDim.x

QELCU_KERNEL void dbuff_randf_kf(float* buffer, int n, xs64ss_state* states) {
  fill_thread(buffer, n, states, QELCU_DBUFF_THREAD, randf_op{});
}

QELCU_KERNEL void dbuff_rand_kf(double* buffer, int n, xs64ss_state* states) {
  fill_thread(buffer, n, states, QELCU_DBUFF_THREAD, rand_op{});
}

QELCU_KERNEL void dbuff_randnf_kf(float* buffer, int n, xs64ss_state* states) {
  fill_thread(buffer, n, states, QELCU_DBUFF_THREAD, randnf_op{});
}

QELCU_KERNEL void dbuff_randn_kf(double* buffer, int n, xs64ss_state* states) {
  fill_thread(buffer, n, states, QELCU_DBUFF_THREAD, randn_op{});
}

QELCU_KERNEL void dbuff_randint_kf(int* buffer, int n, int low, int high, xs64ss_state* states) {
  fill_thread(buffer, n, states, QELCU_DBUFF_THREAD, randint_op{low, high});
}

#undef QELCU_DBUFF_THREAD

namespace {

// run_fill with KERNEL launched on (buffer, n, extra..., the device states).
template <typename T, typename... Params, typename... Extra>
int fill_with(void (*kernel)(Params...), T* buffer, int n, xs64ss_state* state, Extra... extra) {
  return run_fill(buffer, n, state, [&](int nblocks, xs64ss_state* dev_states) {
    launch_kernel(nblocks, kThreads, kernel, buffer, n, extra..., dev_states);
  });
}

}  // namespace

int dbuff_randf(float* buffer, int n, xs64ss_state* state) {
  return fill_with(dbuff_randf_kf, buffer, n, state);
}

int dbuff_rand(double* buffer, int n, xs64ss_state* state) {
  return fill_with(dbuff_rand_kf, buffer, n, state);
}

int dbuff_randnf(float* buffer, int n, xs64ss_state* state) {
  return fill_with(dbuff_randnf_kf, buffer, n, state);
}

int dbuff_randn(double* buffer, int n, xs64ss_state* state) {
  return fill_with(dbuff_randn_kf, buffer, n, state);
}

int dbuff_randint(int* buffer, int n, int low, int high, xs64ss_state* state) {
  return fill_with(dbuff_randint_kf, buffer, n, state, low, high);
}

}  // namespace qelcuda::random
