/// @file
/// @brief Threaded fills of host buffers with the draws of qelcurandom1.
///
/// | fill                                 | draw per element         |
/// |--------------------------------------|--------------------------|
/// | `hbuff_randf(buf, n, st)`            | `randf`                  |
/// | `hbuff_rand(buf, n, st)`             | `rand`                   |
/// | `hbuff_randnf(buf, n, st)`           | `randnf`                 |
/// | `hbuff_randn(buf, n, st)`            | `randn`                  |
/// | `hbuff_randint(buf, n, low, high, st)` | `randint(low, high, ...)` |
///
/// Each returns qelcu_success, or qelcu_failure when a thread could not be started: the
/// buffer is complete then as well (the blocks of that thread were drawn by the others or
/// by the calling thread), only the status tells. A null buffer with n > 0 is refused:
/// qelcu_failure, and the state is not stepped. A null state means global_randstate.
/// Host functions only.
///
/// Layout (the result depends only on the caller's state S, n and the block count w, never
/// on scheduling or on how many threads ran). w = qelcpu_cputhreading_threadplan(n):
///   * w <= 1: the calling thread fills the buffer from S itself; element i is draw i + 1 of
///     S, and S ends advanced by exactly the steps the draws took (n, or 2n for the normals).
///     n <= 0 writes nothing and leaves S unchanged.
///   * w > 1: block k is drawn from state k = S passed through rand_state_increment(k, ...)
///     and covers [k*b, (k+1)*b) with b = n / w; the last block also takes the n mod w
///     elements left over, up to n. Element k*b + i is draw i + 1 of state k. S ends as S
///     passed through rand_state_increment(w, ...), whatever n.
///
/// Threads. The w blocks run on t threads, 1 <= t <= w, the calling thread among them, each
/// taking consecutive blocks (a thread done with its own takes those still left of the
/// others, from the back); t = qelcpu_cputhreading_runners(w, work) from the work (n times
/// the draw's cost) and the measured cost of starting a thread: the calling thread alone
/// for small buffers (every hbuff_randf of up to 10,000 elements, on any machine), more
/// threads as the work pays for them, never more than the CPUs the process may use. The
/// threads are started and joined inside the call (there is no pool); they share nothing
/// that is written. Every started thread is joined before the call returns.
///
/// The executors hbuff_rand_threadedexec and hbuff_rand_threadedexec2 come in two call
/// shapes: with the worker and the draw function as arguments (a caller's own worker is
/// called once per block, as worker(k, w, draw, buffer, n, [a1, a2,] state_k)), and with
/// the draw as a template argument, the path that lets the draw inline into the loop. The
/// library's fills use the second; both give the same buffer for the library's workers.
/// Each block keeps its state in locals while it runs and stores it back when done. Where
/// the processor has vector instructions (found at run time), hbuff_randf, hbuff_rand and
/// hbuff_randint draw several runs of the layout side by side, one per vector lane: the
/// blocks themselves (eight or sixteen at a time), or pieces of a block whose first states
/// come from a jump ahead of the block's state, when there are fewer blocks than lanes;
/// buffers larger than the last-level cache are written with streaming stores. The normal
/// fills compute their Box-Muller steps in vectors where the processor has them, with the
/// library's own logarithm and cosine (qelcu_normalmath.hpp). The values are the same
/// either way.
#pragma once

#include <climits>
#include <type_traits>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "qelcu_common.hpp"
#include "qelcu_cputhreading.hpp"
#include "qelcurandom1.hpp"

namespace qelcuda::random {

/// @name Threaded host fills
/// Fill buffer[0 .. n) as laid out above; qelcu_success, or qelcu_failure (complete
/// buffer, a thread could not be started).
/// @{
int hbuff_randf(float* buffer, int n, xs64ss_state* state);
/// Fills with rand.
int hbuff_rand(double* buffer, int n, xs64ss_state* state);
/// Fills with randnf.
int hbuff_randnf(float* buffer, int n, xs64ss_state* state);
/// Fills with randn.
int hbuff_randn(double* buffer, int n, xs64ss_state* state);
/// Fills with randint(low, high, ...).
int hbuff_randint(int* buffer, int n, int low, int high, xs64ss_state* state);
/// @}

/// @name Counts of a wider integer type
/// A count passed as a wider integer type (`std::size_t`, `std::int64_t`, ...) that fits an
/// int is filled as by the int form; a larger one gives qelcu_failure with nothing written and
/// the state unchanged, instead of being cut to its low 32 bits.
/// @{
/// hbuff_randf with a wider count.
template <typename N, qelcuda::detail::if_wide_count<N> = 0>
int hbuff_randf(float* buffer, N n, xs64ss_state* state) {
  if (!qelcuda::detail::fits_int(n)) return qelcu_failure;
  return hbuff_randf(buffer, static_cast<int>(n), state);
}
/// hbuff_rand with a wider count.
template <typename N, qelcuda::detail::if_wide_count<N> = 0>
int hbuff_rand(double* buffer, N n, xs64ss_state* state) {
  if (!qelcuda::detail::fits_int(n)) return qelcu_failure;
  return hbuff_rand(buffer, static_cast<int>(n), state);
}
/// hbuff_randnf with a wider count.
template <typename N, qelcuda::detail::if_wide_count<N> = 0>
int hbuff_randnf(float* buffer, N n, xs64ss_state* state) {
  if (!qelcuda::detail::fits_int(n)) return qelcu_failure;
  return hbuff_randnf(buffer, static_cast<int>(n), state);
}
/// hbuff_randn with a wider count.
template <typename N, qelcuda::detail::if_wide_count<N> = 0>
int hbuff_randn(double* buffer, N n, xs64ss_state* state) {
  if (!qelcuda::detail::fits_int(n)) return qelcu_failure;
  return hbuff_randn(buffer, static_cast<int>(n), state);
}
/// hbuff_randint with a wider count.
template <typename N, qelcuda::detail::if_wide_count<N> = 0>
int hbuff_randint(int* buffer, N n, int low, int high, xs64ss_state* state) {
  if (!qelcuda::detail::fits_int(n)) return qelcu_failure;
  return hbuff_randint(buffer, static_cast<int>(n), low, high, state);
}
/// @}

/// Test hooks of the threaded host fills.
namespace hbuff_testing {
/// Makes the K-th thread start (K = 1: the first) of the next fill that starts threads
/// fail, as when the system refuses a thread (the thread constructor throws). The request
/// is used up by that fill; K <= 0 withdraws it. The same hook as
/// util::cputhreading_testing::fail_thread_starts(k, 1).
void fail_worker_start(int k);
/// Caps the vector width the block fills may use: 0 (element by element), 256 or 512 bits;
/// a negative value restores the default (the widest the processor has). Returns the width
/// that will be used from now on.
int limit_vector_bits(int bits);
/// The same cap for the normal fills (hbuff_randnf, hbuff_randn), whose vector paths also
/// need fused multiply-adds (256: AVX2 and FMA; 512: AVX-512F and DQ).
int limit_normal_vector_bits(int bits);
/// hbuff_randf, hbuff_rand and hbuff_randint write buffers of more than BYTES bytes with
/// streaming stores instead of buffers larger than the last-level cache; a negative value
/// restores the cache's size.
void stream_above_bytes(std::int64_t bytes);
}  // namespace hbuff_testing

/// The draw function of rand_threadfunc1 and hbuff_rand_threadedexec.
template <typename T>
using hbuff_draw1_fn = T (*)(xs64ss_state*);

/// The draw function of rand_threadfunc2 and hbuff_rand_threadedexec2: two extra arguments,
/// then the state.
template <typename T, typename A>
using hbuff_draw2_fn = T (*)(A, A, xs64ss_state*);

/// A worker of hbuff_rand_threadedexec: (k, w, draw, buffer, n, state of block k).
template <typename T>
using hbuff_worker1_fn = void (*)(int, int, hbuff_draw1_fn<T>&, T*, std::int64_t, xs64ss_state*);

/// A worker of hbuff_rand_threadedexec2: (k, w, draw, buffer, n, a1, a2, state of block k).
template <typename T, typename A>
using hbuff_worker2_fn = void (*)(int, int, hbuff_draw2_fn<T, A>&, T*, std::int64_t, A, A,
                                  xs64ss_state*);

namespace detail {

// The block [*start, *end) of worker k of w over n elements.
inline void hbuff_worker_range(int k, int w, std::int64_t n, std::int64_t* start,
                               std::int64_t* end) {
  std::int64_t block = w > 0 ? n / w : n;
  if (block < 1) block = 1;
  std::int64_t s = static_cast<std::int64_t>(k) * block;
  std::int64_t e = s + block;
  if (e > n) e = n;
  if (k == w - 1) e = n;
  if (s > e) s = e;
  *start = s;
  *end = e;
}

// Fills buffer[start .. end) with successive draws of DRAW from *state and leaves *state
// after the last of them. The state and the draw's parameters are held in locals, so
// stores into the buffer cannot make the compiler reload them.
template <typename T, typename Draw>
inline void hbuff_fill_range(T* buffer, std::int64_t start, std::int64_t end, Draw draw,
                             xs64ss_state* state) {
  xs64ss_state local = *state;
  for (std::int64_t i = start; i < end; ++i) buffer[i] = draw(&local);
  *state = local;
}

template <typename T, T (*Draw)(xs64ss_state*)>
struct hbuff_draw1 {
  T operator()(xs64ss_state* st) const { return Draw(st); }
};

// A draw with its two extra arguments bound.
template <typename T, typename A, T (*Draw)(A, A, xs64ss_state*)>
struct hbuff_draw2 {
  A a1;
  A a2;
  T operator()(xs64ss_state* st) const { return Draw(a1, a2, st); }
};

// The state advanced by STEPS generator steps (a jump through precomputed powers of the
// generator's transition, which is linear over GF(2)); equal to STEPS calls of xs64ss_next.
xs64ss_state hbuff_advance(xs64ss_state st, std::uint64_t steps);

// Block fills for randf, rand and randint that give exactly the element-by-element results:
// where the processor has wide vector instructions the block is cut into sub-blocks whose
// starting states come from hbuff_advance, and the sub-blocks are drawn side by side.
void hbuff_fill_block_randf(float* buffer, std::int64_t start, std::int64_t end,
                            xs64ss_state* state);
void hbuff_fill_block_rand(double* buffer, std::int64_t start, std::int64_t end,
                           xs64ss_state* state);
void hbuff_fill_block_randint(int* buffer, std::int64_t start, std::int64_t end, int low,
                              int high, xs64ss_state* state);

// Block fills for randnf and randn, exactly the element-by-element results: the Box-Muller
// step runs in vectors where the processor has them (qelcurandom1_hbuff_normal.cu).
void hbuff_fill_block_randnf(float* buffer, std::int64_t start, std::int64_t end,
                             xs64ss_state* state);
void hbuff_fill_block_randn(double* buffer, std::int64_t start, std::int64_t end,
                            xs64ss_state* state);
// Whether the normal block fills use vectors (for the runner choice's cost).
bool hbuff_normal_vector();

// What a draw costs per element on one thread, for the runner choice.
enum class hbuff_draw_kind { other, randf, rand, randint, randnf, randn };

// The work in ns of filling n elements in w blocks with a draw of KIND, on one thread: the
// cost per element measured by this process's own one-runner fills of that kind and vector
// width (util::detail::timed_work), or a figure from the machines the library is measured on
// before there is a measurement, at most the element-by-element figure.
double hbuff_work_ns(hbuff_draw_kind kind, std::int64_t n, int w);

// The slot of the work estimate (util::detail::work_ns_per_item) of KIND at the vector width
// in use; a fill that runs on one runner feeds it (util::detail::timed_work).
int hbuff_work_slot(hbuff_draw_kind kind);

template <typename T, T (*Draw)(xs64ss_state*)>
struct hbuff_kind1 {
  static hbuff_draw_kind get() {
    if constexpr (std::is_same<T, float>::value) {
      if (Draw == &randf) return hbuff_draw_kind::randf;
      if (Draw == &randnf) return hbuff_draw_kind::randnf;
    }
    if constexpr (std::is_same<T, double>::value) {
      if (Draw == &rand) return hbuff_draw_kind::rand;
      if (Draw == &randn) return hbuff_draw_kind::randn;
    }
    return hbuff_draw_kind::other;
  }
};

template <typename T, typename A, T (*Draw)(A, A, xs64ss_state*)>
struct hbuff_kind2 {
  static hbuff_draw_kind get() { return hbuff_draw_kind::other; }
};
template <>
struct hbuff_kind2<int, int, &randint> {
  static hbuff_draw_kind get() { return hbuff_draw_kind::randint; }
};

// One worker's block: element by element, or through the block fills above.
template <typename T, T (*Draw)(xs64ss_state*)>
struct hbuff_block1 {
  static void fill(T* buffer, std::int64_t start, std::int64_t end, xs64ss_state* state) {
    hbuff_fill_range(buffer, start, end, hbuff_draw1<T, Draw>{}, state);
  }
};
template <>
struct hbuff_block1<float, &randf> {
  static void fill(float* buffer, std::int64_t start, std::int64_t end, xs64ss_state* state) {
    hbuff_fill_block_randf(buffer, start, end, state);
  }
};

template <>
struct hbuff_block1<double, &rand> {
  static void fill(double* buffer, std::int64_t start, std::int64_t end, xs64ss_state* state) {
    hbuff_fill_block_rand(buffer, start, end, state);
  }
};

template <>
struct hbuff_block1<float, &randnf> {
  static void fill(float* buffer, std::int64_t start, std::int64_t end, xs64ss_state* state) {
    hbuff_fill_block_randnf(buffer, start, end, state);
  }
};

template <>
struct hbuff_block1<double, &randn> {
  static void fill(double* buffer, std::int64_t start, std::int64_t end, xs64ss_state* state) {
    hbuff_fill_block_randn(buffer, start, end, state);
  }
};

template <typename T, typename A, T (*Draw)(A, A, xs64ss_state*)>
struct hbuff_block2 {
  static void fill(T* buffer, std::int64_t start, std::int64_t end, A a1, A a2,
                   xs64ss_state* state) {
    hbuff_fill_range(buffer, start, end, hbuff_draw2<T, A, Draw>{a1, a2}, state);
  }
};
template <>
struct hbuff_block2<int, int, &randint> {
  static void fill(int* buffer, std::int64_t start, std::int64_t end, int low, int high,
                   xs64ss_state* state) {
    hbuff_fill_block_randint(buffer, start, end, low, high, state);
  }
};

// Runs WORK(k, w, &state[k]) for the w blocks laid out above on the runners the work pays
// for (runner j owns blocks [j*w/t, (j+1)*w/t) and, done with them, takes those still
// left of the others from the back), or WORK(0, 1, state) on the calling thread when the
// plan is one block. qelcu_failure when a thread could not be started (its blocks are then
// drawn by the others).
template <typename Work>
int hbuff_run_workers(std::int64_t n, xs64ss_state* state, hbuff_draw_kind kind,
                      const Work& work) {
  state = detail::state_or_global(state);
  const int planned_n = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  const int w = util::qelcpu_cputhreading_threadplan(planned_n);
  if (w <= 1) {
    util::qelcpu_cputhreading_runners(1, 0.0, util::qelcpu_thread_source::started);  // recorded
    work(0, 1, state);
    return qelcu_success;
  }

  xs64ss_state small[32];
  std::vector<xs64ss_state> large;
  xs64ss_state* states = small;
  if (w > 32) {
    large.resize(static_cast<std::size_t>(w));
    states = large.data();
  }
  for (int k = 0; k < w; ++k) {
    states[k] = *state;
    rand_state_increment(k, &states[k]);
  }
  rand_state_increment(w, state);

  const double work_ns = hbuff_work_ns(kind, n, w);
  const int t = util::qelcpu_cputhreading_runners(w, work_ns, util::qelcpu_thread_source::started);
  const int refused = util::detail::timed_work(hbuff_work_slot(kind), n, t, work_ns, [&] {
    return util::detail::team_blocks(t, w, [&](int k) { work(k, w, &states[k]); });
  });
  return refused == 0 ? qelcu_success : qelcu_failure;
}

}  // namespace detail

/// @name Workers
/// Worker k of w: fills block k of buffer (laid out as above) with draws from *state. The
/// forms with a draw-function argument are the workers of the executors' first call
/// shape; the forms with the draw as a template argument inline it into the loop.
/// @{
/// Worker k of w, with the draw as an argument.
template <typename T>
void rand_threadfunc1(int k, int w, hbuff_draw1_fn<T>& draw, T* buffer, std::int64_t n,
                      xs64ss_state* state) {
  std::int64_t start = 0;
  std::int64_t end = 0;
  detail::hbuff_worker_range(k, w, n, &start, &end);
  const hbuff_draw1_fn<T> d = draw;
  xs64ss_state local = *state;
  for (std::int64_t i = start; i < end; ++i) buffer[i] = d(&local);
  *state = local;
}

/// Worker k of w for a draw with two extra arguments, the draw as an argument.
template <typename T, typename A>
void rand_threadfunc2(int k, int w, hbuff_draw2_fn<T, A>& draw, T* buffer, std::int64_t n, A a1,
                      A a2, xs64ss_state* state) {
  std::int64_t start = 0;
  std::int64_t end = 0;
  detail::hbuff_worker_range(k, w, n, &start, &end);
  const hbuff_draw2_fn<T, A> d = draw;
  xs64ss_state local = *state;
  for (std::int64_t i = start; i < end; ++i) buffer[i] = d(a1, a2, &local);
  *state = local;
}

/// Worker k of w, with the draw as a template argument.
template <typename T, T (*Draw)(xs64ss_state*)>
void rand_threadfunc1(int k, int w, T* buffer, std::int64_t n, xs64ss_state* state) {
  std::int64_t start = 0;
  std::int64_t end = 0;
  detail::hbuff_worker_range(k, w, n, &start, &end);
  detail::hbuff_block1<T, Draw>::fill(buffer, start, end, state);
}

/// Worker k of w for a draw with two extra arguments, the draw as a template argument.
template <typename T, typename A, T (*Draw)(A, A, xs64ss_state*)>
void rand_threadfunc2(int k, int w, T* buffer, std::int64_t n, A a1, A a2,
                      xs64ss_state* state) {
  std::int64_t start = 0;
  std::int64_t end = 0;
  detail::hbuff_worker_range(k, w, n, &start, &end);
  detail::hbuff_block2<T, A, Draw>::fill(buffer, start, end, a1, a2, state);
}
/// @}

namespace detail {

// The library's own draws through the first call shape: the same blocks through the
// compile-time path (false for any other draw).
template <typename T>
bool hbuff_block_by_kind(hbuff_draw1_fn<T> draw, T* buffer, std::int64_t start, std::int64_t end,
                         xs64ss_state* state) {
  if constexpr (std::is_same<T, float>::value) {
    if (draw == &randf) return hbuff_block1<float, &randf>::fill(buffer, start, end, state), true;
    if (draw == &randnf) return hbuff_block1<float, &randnf>::fill(buffer, start, end, state), true;
  }
  if constexpr (std::is_same<T, double>::value) {
    if (draw == &rand) return hbuff_block1<double, &rand>::fill(buffer, start, end, state), true;
    if (draw == &randn) return hbuff_block1<double, &randn>::fill(buffer, start, end, state), true;
  }
  return false;
}

template <typename T>
hbuff_draw_kind hbuff_kind_of(hbuff_draw1_fn<T> draw) {
  if constexpr (std::is_same<T, float>::value) {
    if (draw == &randf) return hbuff_draw_kind::randf;
    if (draw == &randnf) return hbuff_draw_kind::randnf;
  }
  if constexpr (std::is_same<T, double>::value) {
    if (draw == &rand) return hbuff_draw_kind::rand;
    if (draw == &randn) return hbuff_draw_kind::randn;
  }
  return hbuff_draw_kind::other;
}

template <typename T, typename A>
hbuff_draw_kind hbuff_kind_of2(hbuff_draw2_fn<T, A> draw) {
  if constexpr (std::is_same<T, int>::value && std::is_same<A, int>::value) {
    if (draw == &randint) return hbuff_draw_kind::randint;
  }
  return hbuff_draw_kind::other;
}

}  // namespace detail

/// @name Executors
/// Fill buffer[0 .. n) with DRAW from *state (null: global_randstate) as laid out above:
/// worker(k, w, draw, buffer, n, [a1, a2,] state of block k) is called once for every
/// block k (once, as worker(0, 1, ...) with the caller's own state, when the plan is one
/// block), on the threads the work pays for. rand_threadfunc1 / rand_threadfunc2 are the
/// library's workers (with one of the library's draws they take the same fast path as
/// the fills); a caller's own worker is called as it is. The forms with the draw as a
/// template argument (and no worker argument) are the fills' own path. qelcu_success, or
/// qelcu_failure (complete buffer, a thread could not be started).
/// @{
/// Executor: worker and draw as arguments.
template <typename T>
int hbuff_rand_threadedexec(hbuff_worker1_fn<T> worker, hbuff_draw1_fn<T> draw, T* buffer,
                            std::int64_t n, xs64ss_state* state) {
  const bool own = worker == static_cast<hbuff_worker1_fn<T>>(&rand_threadfunc1<T>);
  return detail::hbuff_run_workers(
      n, state, detail::hbuff_kind_of<T>(draw), [&](int k, int w, xs64ss_state* st) {
        hbuff_draw1_fn<T> d = draw;
        if (own) {
          std::int64_t start = 0;
          std::int64_t end = 0;
          detail::hbuff_worker_range(k, w, n, &start, &end);
          if (detail::hbuff_block_by_kind<T>(d, buffer, start, end, st)) return;
        }
        worker(k, w, d, buffer, n, st);
      });
}

/// Executor for a draw with two extra arguments: worker and draw as arguments.
template <typename T, typename A>
int hbuff_rand_threadedexec2(hbuff_worker2_fn<T, A> worker, hbuff_draw2_fn<T, A> draw, T* buffer,
                             std::int64_t n, A a1, A a2, xs64ss_state* state) {
  const bool own = worker == static_cast<hbuff_worker2_fn<T, A>>(&rand_threadfunc2<T, A>);
  return detail::hbuff_run_workers(
      n, state, detail::hbuff_kind_of2<T, A>(draw), [&](int k, int w, xs64ss_state* st) {
        hbuff_draw2_fn<T, A> d = draw;
        if constexpr (std::is_same<T, int>::value && std::is_same<A, int>::value) {
          if (own && d == &randint) {
            rand_threadfunc2<int, int, &randint>(k, w, buffer, n, a1, a2, st);
            return;
          }
        }
        worker(k, w, d, buffer, n, a1, a2, st);
      });
}

/// Executor: the draw as a template argument (the fills' own path).
template <typename T, T (*Draw)(xs64ss_state*)>
int hbuff_rand_threadedexec(T* buffer, std::int64_t n, xs64ss_state* state) {
  return detail::hbuff_run_workers(n, state, detail::hbuff_kind1<T, Draw>::get(),
                                   [buffer, n](int k, int w, xs64ss_state* st) {
                                     rand_threadfunc1<T, Draw>(k, w, buffer, n, st);
                                   });
}

/// Executor for a draw with two extra arguments: the draw as a template argument.
template <typename T, typename A, T (*Draw)(A, A, xs64ss_state*)>
int hbuff_rand_threadedexec2(T* buffer, std::int64_t n, A a1, A a2, xs64ss_state* state) {
  return detail::hbuff_run_workers(
      n, state, detail::hbuff_kind2<T, A, Draw>::get(),
      [buffer, n, a1, a2](int k, int w, xs64ss_state* st) {
        rand_threadfunc2<T, A, Draw>(k, w, buffer, n, a1, a2, st);
      });
}
/// @}

}  // namespace qelcuda::random
