/// @file
/// @brief The CPU thread planner, and how many threads a host bulk operation actually runs on.
///
/// The planner decides how many parts (workers' blocks) a host bulk operation over n items
/// is cut into. The plan never asks for more than one part per 1024 items, always leaves
/// two hardware threads free, and lies between 1 and 1000 whatever the system reports
/// (including 0 when it cannot tell its hardware concurrency). The hardware concurrency is
/// asked of the system once per process: the query is an open, read and close of a system
/// file, about 4 us on a virtual machine, which is more than a small fill costs.
///
/// How many threads then execute those w parts is a separate choice, made per call by
/// qelcpu_cputhreading_runners(): t runners, 1 <= t <= w, the calling thread being one of
/// them, each taking consecutive parts. t comes from the amount of work (elements times the
/// draw's cost, in nanoseconds) and from the measured cost of starting a thread on this
/// machine: the calling thread alone when the work is small, otherwise as many threads as
/// the work pays for, never more than the CPUs the process may use. The contents of a fill
/// depend on the parts only, never on t.
///
/// | cost model (t runners, work W ns)        | per-call threads        | persistent pool          |
/// |------------------------------------------|-------------------------|--------------------------|
/// | time of one runner                       | W                       | W                        |
/// | time of t > 1 runners                    | (t-1) s + L + W / t     | (t-1) s + L + W / t      |
/// | s: caller's cost of one more thread      | thread start (measured) | hand-over (measured)     |
/// | L: the rest of a threaded call's time    | measured per call       | twice the hand-over      |
///
/// More than one runner is used only when its predicted time is at most 80% of W, so a
/// fill never starts a thread to save less than a fifth of its own time. The thread start
/// cost is first measured the first time a call's work is large enough that a thread could
/// pay for itself (three starts and joins of an empty thread, the fastest of them counts),
/// then follows the starts of the calls that start threads; the value used is never below
/// 10 us, so small calls never start a thread on any machine. L of started threads is what
/// a fill that started threads took beyond (t - 1) s + W / t (the joins, a thread that
/// waited for a CPU on an idle or loaded virtual machine, caches to fill), measured on every
/// such call, before the first the measured start and join. The fills' W is itself
/// learned: their cost per element as timed on one runner. The pool's hand-over (the
/// caller's time to give one worker its job, a system call when the worker sleeps) is
/// measured on every call that uses the pool's workers; before the first it is taken as a
/// quarter of a thread start. All are moving averages that forget a slow sample: without a
/// new sample, their excess over the lowest sample seen halves every 20 ms, so one slow
/// call (a descheduled caller, a worker woken late) keeps the calls after it off threads
/// for a few tens of milliseconds at most, and the next threaded call measures again.
///
/// Host functions only; callable from any host thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qelcuda::util {

/// Number of parts (1 to 1000) a host bulk operation over N items is cut into. With h the
/// hardware concurrency: 1 when n <= 1024, otherwise min(n / 1024, h - 2) clamped to
/// [1, 1000].
int qelcpu_cputhreading_threadplan(int n);

/// For tests: the planner sees H hardware threads instead of the machine's value; a negative
/// H restores the machine's value. Affects every host thread.
void qelcpu_cputhreading_set_concurrency(int h);

/// CPUs the process may run on (the size of its affinity mask, at least 1), read once per
/// process.
int qelcpu_cputhreading_usable_cpus();

/// How threads get going for a call: started for the call, or woken in the persistent pool.
enum class qelcpu_thread_source {
  started,  ///< threads started and joined inside the call
  pool      ///< the persistent pool's sleeping workers
};

/// The cost in nanoseconds a caller pays for one more runner from SOURCE (s in the table
/// above): for started threads the measured thread start (measured on first use), for the
/// pool the cost of waking one worker.
double qelcpu_cputhreading_runner_cost_ns(qelcpu_thread_source source);

/// Runners (the calling thread included, 1 to W) worth using for WORK_NS nanoseconds of
/// work cut into W parts, with threads from SOURCE; see the cost model above. Never more
/// than the CPUs the process may use; 1 when W <= 1 or the work is too small to pay for a
/// thread.
int qelcpu_cputhreading_runners(int w, double work_ns, qelcpu_thread_source source);

/// Test hooks of the thread planner and the threading helpers. They affect every host
/// thread; tests set them before a call and restore them after.
namespace cputhreading_testing {

/// The thread start cost the runner choice uses, in nanoseconds, instead of the measured
/// one (the pool's wake-up cost then also follows from it); a negative value restores the
/// measurement.
void set_thread_start_ns(double ns);

/// Every runner choice returns min(T, w) from now on, whatever the work; T <= 0 withdraws.
void force_runners(int t);

/// The number of CPUs the process may use, as the runner choice and the pool see it; a
/// negative value restores the machine's value.
void set_usable_cpus(int n);

/// Makes thread starts number FIRST to FIRST + COUNT - 1 (1: the first) of the next run
/// that starts threads (a call's own threads, or the pool when it grows) fail, as when the
/// system refuses a thread (the thread constructor throws). The request is used up by that
/// run; COUNT <= 0 or FIRST <= 0 withdraws it.
void fail_thread_starts(int first, int count);

/// Threads started since the process began by the per-call teams and the pool together (a
/// refused start is not counted).
long long threads_started();

/// The runner count the last runner choice made on the calling thread returned (1 before
/// any), so that a benchmark can show the threads each call used.
int last_runners();

/// Feeds NS into the estimate of SOURCE as one measured sample (the start of one thread, or
/// the hand-over of a job to one pool worker), as a threaded call would.
void add_cost_sample(qelcpu_thread_source source, double ns);

/// Feeds NS into the estimate of L of started threads as one measured sample (what a call
/// that started threads took beyond (t - 1) s + W / t); the pool's L follows its hand-over.
void add_latency_sample(double ns);

/// The estimates see NS more nanoseconds pass than the clock says (NS > 0), so that a test
/// can watch a slow sample being forgotten without waiting.
void advance_cost_clock(double ns);

/// Every estimate forgets its samples: the thread start begins again from the measurement
/// made once per process, the hand-over from a quarter of it, the work per item from the
/// caller's own figure.
void forget_cost_samples();

/// Worker threads the persistent pool holds now (0 before the first call that needs it).
int pool_workers();

/// Ends every pool worker and forgets the pool, so that the next call that needs it builds
/// a new one. Only while no call is using the pool.
void reset_pool();

}  // namespace cputhreading_testing

namespace detail {

// Slots of the work estimates below (each caller numbers its kinds of work within them).
constexpr int kWorkSlots = 64;

// The time one thread takes per item of the work of SLOT (0 <= slot < kWorkSlots), in ns:
// a moving average of the samples record_work was given, which forgets a slow one as the
// thread costs do (its excess over the lowest sample halves every 20 ms without a new
// sample); PRIOR_NS before the first sample, or for a slot out of range.
double work_ns_per_item(int slot, double prior_ns);

// One sample of the work of SLOT: ITEMS items took NS nanoseconds on one thread.
void record_work(int slot, double items, double ns);

// Feeds NS, what a call that started threads took beyond (t - 1) s + W / t, into the
// estimate of L of started threads (the pool's L follows its hand-over instead).
void record_thread_latency(double ns);

// A run of fewer items says little about the cost per item (the call's own fixed costs
// weigh in): it is never timed.
constexpr std::int64_t kWorkSampleItems = 65536;

// Returns RUN(), a call of ITEMS items of the work of SLOT on T runners (the calling thread
// alone, or threads started for the call) that the runner choice gave WORK_NS of work, and
// teaches the runner choice what it cost, so that its figures become this machine's: on one
// runner (and at least kWorkSampleItems items) the time is a sample of SLOT's cost per
// item; on several, what it took beyond (t - 1) s + WORK_NS / t (joins, a thread that
// waited for a CPU, caches that had to be filled) is a sample of L of started threads.
template <typename Run>
auto timed_work(int slot, std::int64_t items, int t, double work_ns, const Run& run)
    -> decltype(run()) {
  if (t == 1 && items < kWorkSampleItems) return run();
  struct recorder {
    int slot;
    std::int64_t items;
    int t;
    double work_ns;
    std::chrono::steady_clock::time_point t0;
    ~recorder() {
      const double ns =
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      if (t == 1) {
        record_work(slot, static_cast<double>(items), ns);
      } else {
        const double s = qelcpu_cputhreading_runner_cost_ns(qelcpu_thread_source::started);
        const double rest = ns - work_ns / t - (t - 1) * s;
        record_thread_latency(rest > 0.0 ? rest : 0.0);
      }
    }
  } timing{slot, items, t, work_ns, std::chrono::steady_clock::now()};
  return run();
}

// Takes (and clears) the pending injected start failures: the range of start numbers
// [first, first + count) that must fail, or count 0.
std::pair<int, int> take_start_failures();

// Counts one started thread.
void count_thread_started();

// Feeds the caller's time NS for starting STARTED threads into the thread start estimate.
void record_thread_starts(double ns, int started);

// Starts a thread running FN in *SLOT; false when the system refuses it or when start
// number START_NO is in the injected FAILURES. Never throws.
template <typename Fn>
bool start_thread(std::thread* slot, int start_no, std::pair<int, int> failures, Fn&& fn) {
  try {
    if (failures.second > 0 && start_no >= failures.first &&
        start_no < failures.first + failures.second) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start refused");
    }
    *slot = std::thread(std::forward<Fn>(fn));
    count_thread_started();
    return true;
  } catch (...) {
    return false;
  }
}

// Runs job(j) for j = 0 .. t-1: jobs 1 .. t-1 on threads started for this call, job 0 on
// the calling thread once they are started. A job whose thread could not be started runs
// on the calling thread after its own, so every job runs exactly once. Every started
// thread is joined before the call returns. Returns the number of threads that could not
// be started.
template <typename Job>
int run_team(int t, const Job& job) {
  if (t <= 1) {
    job(0);
    return 0;
  }
  const std::pair<int, int> failures = take_start_failures();
  std::thread small[16];
  std::vector<std::thread> large;
  std::thread* threads = small;
  int slots = t < 16 ? t : 16;
  if (t > 16) {
    try {
      large.resize(static_cast<std::size_t>(t));
      threads = large.data();
      slots = t;
    } catch (...) {
      // No room for more handles: the jobs past the first 16 run on the calling thread.
    }
  }
  int refused = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int j = 1; j < slots; ++j) {
    if (!start_thread(&threads[j], j, failures, [&job, j] { job(j); })) ++refused;
  }
  record_thread_starts(
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count(),
      slots - 1 - refused);
  job(0);
  for (int j = 1; j < t; ++j) {
    if (j < slots && threads[j].joinable()) {
      threads[j].join();
    } else {
      job(j);
    }
  }
  return refused;
}

// Blocks [0, nb) split among t runners: runner j owns the consecutive blocks
// [j*nb/t, (j+1)*nb/t) and takes them from the front; a runner whose own blocks are taken
// takes the other runners' from the back, so a runner that starts late (or never) leaves
// its blocks to the others, and each runner still draws runs of consecutive blocks. Every
// block is taken exactly once.
class block_ranges {
 public:
  block_ranges(int t, int nb) : t_(t < 1 ? 1 : t) {
    if (t_ > kSmall) {
      large_.reset(new slot[static_cast<std::size_t>(t_)]);
      slots_ = large_.get();
    }
    for (int j = 0; j < t_; ++j) {
      const std::uint64_t b = static_cast<std::uint64_t>(static_cast<std::int64_t>(j) * nb / t_);
      const std::uint64_t e = static_cast<std::uint64_t>(static_cast<std::int64_t>(j + 1) * nb / t_);
      slots_[j].v.store((b << 32) | e, std::memory_order_relaxed);
    }
  }
  int runners() const { return t_; }
  // Runner j's next block: its own from the front, then the others' from the back; -1 when
  // every block is taken.
  int take(int j) {
    int k = take_front(j);
    if (k >= 0) return k;
    for (int i = 1; i < t_; ++i) {
      k = take_back((j + i) % t_);
      if (k >= 0) return k;
    }
    return -1;
  }

 private:
  static constexpr int kSmall = 16;
  struct alignas(64) slot {
    std::atomic<std::uint64_t> v{0};  // next block << 32 | end
  };
  int take_front(int j) {
    std::uint64_t v = slots_[j].v.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t next = v >> 32;
      const std::uint64_t end = v & 0xFFFFFFFFu;
      if (next >= end) return -1;
      if (slots_[j].v.compare_exchange_weak(v, ((next + 1) << 32) | end, std::memory_order_acq_rel))
        return static_cast<int>(next);
    }
  }
  int take_back(int j) {
    std::uint64_t v = slots_[j].v.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t next = v >> 32;
      const std::uint64_t end = v & 0xFFFFFFFFu;
      if (next >= end) return -1;
      if (slots_[j].v.compare_exchange_weak(v, (next << 32) | (end - 1), std::memory_order_acq_rel))
        return static_cast<int>(end - 1);
    }
  }
  int t_;
  slot small_[kSmall];
  std::unique_ptr<slot[]> large_;
  slot* slots_ = small_;
};

// Runs fn(k) for every block k of [0, nb) on t runners started for this call (the calling
// thread one of them), as block_ranges deals them out. Returns the number of threads that
// could not be started (their blocks are drawn by the others).
template <typename Fn>
int team_blocks(int t, int nb, const Fn& fn) {
  if (t > nb) t = nb;
  if (t <= 1) {
    for (int k = 0; k < nb; ++k) fn(k);
    return 0;
  }
  block_ranges ranges(t, nb);
  return run_team(t, [&](int j) {
    for (int k = ranges.take(j); k >= 0; k = ranges.take(j)) fn(k);
  });
}

// A block of a pool job: fn(ctx, k).
using pool_fn = void (*)(void* ctx, int k);

// Runs fn(ctx, k) for every block k of [0, nb) on t runners: the calling thread and up to
// t - 1 idle workers of the persistent pool (created or grown as needed, up to the usable
// CPUs less one), as block_ranges deals them out. A worker that has not begun when the
// calling thread runs out of blocks is called off, so the call never waits for a worker
// to be scheduled; it waits only for blocks in progress. Several callers may use the pool
// at once; each takes the idle workers it finds.
void pool_blocks(int t, int nb, pool_fn fn, void* ctx);

}  // namespace detail

}  // namespace qelcuda::util
