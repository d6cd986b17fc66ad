// qelcurandom1_dbuff: the device fill launchers and their kernels.
#include <qelcuda/qelcurandom1_dbuff.hpp>

#include <climits>
#include <cstddef>
#include <cstdio>

#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcuarray.hpp>
#include <qelcuda/qelcuarray_dops.hpp>

namespace qelcuda::random {

// ---- jump-ahead -------------------------------------------------------------------------

namespace detail {

namespace {

// x^64 + low: the characteristic polynomial of the xoroshiro64** transition, with the
// transition's coefficients (Berlekamp-Massey over GF(2) on one bit of the state over 128
// steps; the generator's period 2^64 - 1 makes the result have degree 64).
std::uint64_t characteristic_low() {
  constexpr int kTerms = 128;
  unsigned char bit[kTerms];
  xs64ss_state st(1u, 0u);
  for (int i = 0; i < kTerms; ++i) {
    bit[i] = static_cast<unsigned char>(st.s[0] & 1u);
    xoroshiro::xs64ss_next(&st);
  }
  unsigned char c[kTerms + 1] = {1};  // connection polynomial 1 + c1 x + ...
  unsigned char b[kTerms + 1] = {1};
  int length = 0;
  int m = 1;
  for (int i = 0; i < kTerms; ++i) {
    unsigned char d = bit[i];
    for (int k = 1; k <= length; ++k) d ^= static_cast<unsigned char>(c[k] & bit[i - k]);
    if (d == 0) {
      ++m;
      continue;
    }
    unsigned char t[kTerms + 1];
    for (int k = 0; k <= kTerms; ++k) t[k] = c[k];
    for (int k = 0; k + m <= kTerms; ++k) c[k + m] ^= b[k];
    if (2 * length <= i) {
      length = i + 1 - length;
      for (int k = 0; k <= kTerms; ++k) b[k] = t[k];
      m = 1;
    } else {
      ++m;
    }
  }
  // x^length * C(1/x): the coefficient of x^(64 - k) is c_k.
  std::uint64_t low = 0;
  for (int k = 1; k <= 64; ++k) {
    if (c[k] != 0) low |= std::uint64_t{1} << (64 - k);
  }
  return length == 64 ? low : 0;
}

// a * b modulo the characteristic polynomial (residues of degree below 64).
std::uint64_t mulmod(std::uint64_t a, std::uint64_t b, std::uint64_t low) {
  std::uint64_t r = 0;
  for (int i = 63; i >= 0; --i) {
    const bool carry = (r >> 63) != 0;
    r <<= 1;
    if (carry) r ^= low;
    if ((b >> i) & 1u) r ^= a;
  }
  return r;
}

std::uint64_t characteristic() {
  static const std::uint64_t low = characteristic_low();
  return low;
}

}  // namespace

std::uint64_t xs64ss_jump_polynomial_product(std::uint64_t a, std::uint64_t b) {
  return mulmod(a, b, characteristic());
}

std::uint64_t xs64ss_jump_polynomial(std::uint64_t steps) {
  std::uint64_t result = 1;  // x^0
  std::uint64_t power = 2;   // x^1
  for (; steps != 0; steps >>= 1) {
    if (steps & 1u) result = xs64ss_jump_polynomial_product(result, power);
    power = xs64ss_jump_polynomial_product(power, power);
  }
  return result;
}

}  // namespace detail

namespace {

constexpr int kThreads = 128;
constexpr std::int64_t kElementsPerBlock = 131072;
// Shortest chunk, in generator steps, worth a GPU thread of its own: the jump costs 64
// steps of the transition, so a chunk at least doubles it in draws.
constexpr int kMinChunkSteps = 64;

}  // namespace

namespace detail {

qelcuda::detail::chunk_plan dbuff_fill_plan(int n, int steps_per_draw,
                                            const qelcuda::detail::device_shape& shape) {
  std::int64_t nblocks = (static_cast<std::int64_t>(n) + kElementsPerBlock) / kElementsPerBlock;
  if (nblocks < 1) nblocks = 1;  // at most 16384 for an int n
  return qelcuda::detail::plan_chunks(n, nblocks * kThreads, steps_per_draw, kMinChunkSteps,
                                      INT_MAX, shape);
}

}  // namespace detail

namespace {

// Derives one state per logical thread from *state and the jumps of the chunked layout,
// runs LAUNCH(gpu blocks, threads per block, device states, plan) when the states reached the device, waits,
// and reports the runtime's error if there is one. A null buffer with elements to write is
// refused as an invalid argument instead of launched: the kernel would write through it.
template <typename Launch>
int run_fill(const void* buffer, int n, int steps_per_draw, xs64ss_state* state,
             const Launch& launch) {
  const qelcuda::detail::device_shape shape = qelcuda::detail::current_device_shape();
  const qelcuda::detail::chunk_plan plan = detail::dbuff_fill_plan(n, steps_per_draw, shape);
  const int nstates = static_cast<int>(plan.streams);
  // The streams are a multiple of 128, so every block size the planner picks divides them.
  const int block = qelcuda::detail::chunk_block_threads(plan.streams * plan.chunks, shape);
  state = detail::state_or_global(state);

  const int entries = nstates + static_cast<int>(plan.chunks - 1);
  cuarray<xs64ss_state> states;
  states.resize(entries);
  const std::size_t bytes = static_cast<std::size_t>(entries) * sizeof(xs64ss_state);
  xs64ss_state* dev_states = nullptr;
  cudaError_t own = cudaMalloc(&dev_states, bytes);
  if (own != cudaSuccess) dev_states = nullptr;

  for (int j = 0; j < nstates; ++j) {
    states.data[j] = *state;
    rand_state_increment(j, &states.data[j]);
  }
  rand_state_increment(nstates, state);
  if (plan.chunks > 1) {
    const std::uint64_t step = detail::xs64ss_jump_polynomial(
        static_cast<std::uint64_t>(plan.chunk_draws) * static_cast<std::uint64_t>(steps_per_draw));
    std::uint64_t poly = step;
    for (std::int64_t c = 1; c < plan.chunks; ++c) {
      states.data[nstates + c - 1] = detail::xs64ss_jump_slot(poly);
      poly = detail::xs64ss_jump_polynomial_product(poly, step);
    }
  }

  if (dev_states != nullptr) {
    own = cudaMemcpy(dev_states, states.data, bytes, cudaMemcpyHostToDevice);
    if (own == cudaSuccess && buffer == nullptr && n > 0) own = cudaErrorInvalidValue;
    if (own == cudaSuccess) {
      launch(static_cast<int>(plan.streams * plan.chunks / block), block, dev_states, plan);
    }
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

}  // namespace

namespace detail {

// The five draws: element type, generator steps per draw, the draw.
struct randf_op {
  using value_type = float;
  static constexpr int steps = 1;
  QELCU_HD float operator()(xs64ss_state* st) const { return randf(st); }
};
struct rand_op {
  using value_type = double;
  static constexpr int steps = 1;
  QELCU_HD double operator()(xs64ss_state* st) const { return rand(st); }
};
struct randnf_op {
  using value_type = float;
  static constexpr int steps = 2;
  QELCU_HD float operator()(xs64ss_state* st) const { return randnf(st); }
};
struct randn_op {
  using value_type = double;
  static constexpr int steps = 2;
  QELCU_HD double operator()(xs64ss_state* st) const { return randn(st); }
};
struct randint_op {
  using value_type = int;
  static constexpr int steps = 1;
  int low;
  int high;
  QELCU_HD int operator()(xs64ss_state* st) const { return randint(low, high, st); }
};

// The launchers' kernel: GPU thread g runs chunk c of logical thread t (plan), from
// states[t] jumped ahead by c chunks; states[streams + c - 1] holds the jump of chunk c.
template <typename Op>
QELCU_KERNEL void dbuff_state_chunks_kf(typename Op::value_type* buffer, int n,
                                        const xs64ss_state* states,
                                        qelcuda::detail::chunk_plan plan, Op op) {
  std::int64_t stream = 0;
  std::int64_t chunk = 0;
  const std::int64_t g = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (!qelcuda::detail::chunk_of_thread(plan, g, &stream, &chunk)) return;
  xs64ss_state st = states[stream];
  if (chunk > 0) st = xs64ss_apply_jump(xs64ss_jump_of_slot(states[plan.streams + chunk - 1]), st);
  qelcuda::detail::fill_chunk(buffer, n, plan, stream, chunk, st, op);
}

}  // namespace detail

#define QELCU_DBUFF_THREAD                                                            \
  static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x,                 \
      static_cast<std::int64_t>(blockDim.x) * gridDim.x

QELCU_KERNEL void dbuff_randf_kf(float* buffer, int n, xs64ss_state* states) {
  fill_thread(buffer, n, states, QELCU_DBUFF_THREAD, detail::randf_op{});
}

QELCU_KERNEL void dbuff_rand_kf(double* buffer, int n, xs64ss_state* states) {
  fill_thread(buffer, n, states, QELCU_DBUFF_THREAD, detail::rand_op{});
}

QELCU_KERNEL void dbuff_randnf_kf(float* buffer, int n, xs64ss_state* states) {
  fill_thread(buffer, n, states, QELCU_DBUFF_THREAD, detail::randnf_op{});
}

QELCU_KERNEL void dbuff_randn_kf(double* buffer, int n, xs64ss_state* states) {
  fill_thread(buffer, n, states, QELCU_DBUFF_THREAD, detail::randn_op{});
}

QELCU_KERNEL void dbuff_randint_kf(int* buffer, int n, int low, int high, xs64ss_state* states) {
  fill_thread(buffer, n, states, QELCU_DBUFF_THREAD, detail::randint_op{low, high});
}

#undef QELCU_DBUFF_THREAD

namespace {

// A null buffer with elements to write: refused before anything is derived or allocated,
// so the caller's state is not stepped, and reported as run_fill reports it: the runtime's
// pending error if there is one (a failed allocation of that buffer, say), else an invalid
// argument.
int refuse_null_buffer() {
  cudaError_t err = cudaGetLastError();
  if (err == cudaSuccess) err = cudaErrorInvalidValue;
  std::printf("dbuff_randf: cuda error %s\n", cudaGetErrorString(err));
  return qelcu_failure;
}

// run_fill with the chunked kernel of OP launched on (buffer, n, the device states, plan, op).
template <typename Op>
int fill_with(typename Op::value_type* buffer, int n, xs64ss_state* state, Op op) {
  return run_fill(buffer, n, Op::steps, state,
                  [&](int blocks, int threads, xs64ss_state* dev_states,
                      const qelcuda::detail::chunk_plan& plan) {
                    launch_kernel(blocks, threads, detail::dbuff_state_chunks_kf<Op>, buffer, n,
                                  static_cast<const xs64ss_state*>(dev_states), plan, op);
                  });
}

}  // namespace

int dbuff_randf(float* buffer, int n, xs64ss_state* state) {
  if (buffer == nullptr && n > 0) return refuse_null_buffer();
  return fill_with(buffer, n, state, detail::randf_op{});
}

int dbuff_rand(double* buffer, int n, xs64ss_state* state) {
  if (buffer == nullptr && n > 0) return refuse_null_buffer();
  return fill_with(buffer, n, state, detail::rand_op{});
}

int dbuff_randnf(float* buffer, int n, xs64ss_state* state) {
  if (buffer == nullptr && n > 0) return refuse_null_buffer();
  return fill_with(buffer, n, state, detail::randnf_op{});
}

int dbuff_randn(double* buffer, int n, xs64ss_state* state) {
  if (buffer == nullptr && n > 0) return refuse_null_buffer();
  return fill_with(buffer, n, state, detail::randn_op{});
}

int dbuff_randint(int* buffer, int n, int low, int high, xs64ss_state* state) {
  if (buffer == nullptr && n > 0) return refuse_null_buffer();
  return fill_with(buffer, n, state, detail::randint_op{low, high});
}

}  // namespace qelcuda::random
