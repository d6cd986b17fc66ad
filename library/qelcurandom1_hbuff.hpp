// qelcurandom1_hbuff: threaded fills of host buffers with the draws of qelcurandom1.
//
//   hbuff_randf(buf, n, st)               randf per element
//   hbuff_rand(buf, n, st)                rand
//   hbuff_randnf(buf, n, st)              randnf
//   hbuff_randn(buf, n, st)               randn
//   hbuff_randint(buf, n, low, high, st)  randint(low, high, ...)
//
// Each returns qelcu_success, or qelcu_failure when a worker thread could not be started. A
// null state means global_randstate. Host functions only.
//
// Layout (the result depends only on the caller's state S, n and the worker count w, never
// on scheduling). w = qelcpu_cputhreading_threadplan(n):
//   * w <= 1: the calling thread fills the buffer from S itself; element i is draw i + 1 of
//     S, and S ends advanced by exactly the steps the draws took (n, or 2n for the normals).
//     n <= 0 writes nothing and leaves S unchanged.
//   * w > 1: worker k draws from state k = S passed through rand_state_increment(k, ...)
//     and fills the contiguous block [k*b, (k+1)*b) with b = n / w; the last worker also
//     takes the n mod w elements left over, up to n. Element k*b + i is draw i + 1 of
//     worker k's state. S ends as S passed through rand_state_increment(w, ...), whatever n.
// The workers are standard threads started and joined inside the call; they share nothing
// that is written. When the system refuses to start a worker (the thread constructor
// throws), that worker's block is left as it was, the other workers still run, every started
// worker is joined before the call returns, and the fill returns qelcu_failure.
//
// The executors and workers below are templates over the element type and the draw
// function, so that the per-element draw inlines into the worker's loop; each worker keeps
// its state in locals while it runs and stores it back when its block is done. The uniform
// and integer fills draw a block's sub-blocks side by side with vector instructions
// where the processor has them (found at run time); the values are the same either way.
#pragma once

#include <climits>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "qelcu_common.hpp"
#include "qelcu_cputhreading.hpp"
#include "qelcurandom1.hpp"

namespace qelcuda::random {

int hbuff_randf(float* buffer, int n, xs64ss_state* state);
int hbuff_rand(double* buffer, int n, xs64ss_state* state);
int hbuff_randnf(float* buffer, int n, xs64ss_state* state);
int hbuff_randn(double* buffer, int n, xs64ss_state* state);
int hbuff_randint(int* buffer, int n, int low, int high, xs64ss_state* state);

// Test only.
namespace hbuff_testing {
// Makes the K-th worker start (K = 1: the first) of the next fill that starts workers throw
// std::system_error, as the thread constructor does when the system refuses a thread. The
// request is used up by that fill; K <= 0 withdraws it.
void fail_worker_start(int k);
// Caps the vector width the block fills may use: 0 (element by element), 256 or 512 bits;
// a negative value restores the default (the widest the processor has). Returns the width
// that will be used from now on.
int limit_vector_bits(int bits);
}  // namespace hbuff_testing

namespace detail {

// Takes (and clears) the pending injected worker-start failure: 0 when there is none.
int take_worker_start_failure();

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

// Runs WORK(k, w, &state[k]) on w workers as laid out above, or WORK(0, 1, state) on the
// calling thread when the plan is one worker.
template <typename Work>
int hbuff_run_workers(std::int64_t n, xs64ss_state* state, const Work& work) {
  state = detail::state_or_global(state);
  const int planned_n = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  const int w = util::qelcpu_cputhreading_threadplan(planned_n);
  if (w <= 1) {
    work(0, 1, state);
    return qelcu_success;
  }

  std::vector<xs64ss_state> states(static_cast<std::size_t>(w), *state);
  std::vector<std::thread> threads(static_cast<std::size_t>(w));
  for (int k = 0; k < w; ++k) rand_state_increment(k, &states[static_cast<std::size_t>(k)]);
  rand_state_increment(w, state);

  const int fail_at = take_worker_start_failure();
  int result = qelcu_success;
  for (int k = 0; k < w; ++k) {
    try {
      if (k + 1 == fail_at) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "worker start refused");
      }
      threads[static_cast<std::size_t>(k)] =
          std::thread(work, k, w, &states[static_cast<std::size_t>(k)]);
    } catch (...) {
      // The worker did not start; its block stays as it was.
      result = qelcu_failure;
    }
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  return result;
}

}  // namespace detail

// Worker k of w: fills its block of buffer with draws of DRAW from *state.
template <typename T, T (*Draw)(xs64ss_state*)>
void rand_threadfunc1(int k, int w, T* buffer, std::int64_t n, xs64ss_state* state) {
  std::int64_t start = 0;
  std::int64_t end = 0;
  detail::hbuff_worker_range(k, w, n, &start, &end);
  detail::hbuff_block1<T, Draw>::fill(buffer, start, end, state);
}

// Worker k of w for a draw with two extra arguments, passed before the state.
template <typename T, typename A, T (*Draw)(A, A, xs64ss_state*)>
void rand_threadfunc2(int k, int w, T* buffer, std::int64_t n, A a1, A a2,
                      xs64ss_state* state) {
  std::int64_t start = 0;
  std::int64_t end = 0;
  detail::hbuff_worker_range(k, w, n, &start, &end);
  detail::hbuff_block2<T, A, Draw>::fill(buffer, start, end, a1, a2, state);
}

// Fills buffer[0 .. n) with DRAW from *state (null: global_randstate) on the planned
// workers; qelcu_success, or qelcu_failure when a worker could not be started.
template <typename T, T (*Draw)(xs64ss_state*)>
int hbuff_rand_threadedexec(T* buffer, std::int64_t n, xs64ss_state* state) {
  return detail::hbuff_run_workers(n, state, [buffer, n](int k, int w, xs64ss_state* st) {
    rand_threadfunc1<T, Draw>(k, w, buffer, n, st);
  });
}

template <typename T, typename A, T (*Draw)(A, A, xs64ss_state*)>
int hbuff_rand_threadedexec2(T* buffer, std::int64_t n, A a1, A a2, xs64ss_state* state) {
  return detail::hbuff_run_workers(n, state, [buffer, n, a1, a2](int k, int w, xs64ss_state* st) {
    rand_threadfunc2<T, A, Draw>(k, w, buffer, n, a1, a2, st);
  });
}

}  // namespace qelcuda::random
