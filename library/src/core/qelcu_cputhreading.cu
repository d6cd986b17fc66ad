// qelcu_cputhreading: the CPU thread planner, the runner choice, the thread start
// measurement and the persistent pool of the counter-based fills.
//
// The pool. A heap object reached through one atomic pointer, never destroyed: its workers
// park forever when the process exits, so exit neither waits for them nor runs a destructor
// under their feet. Each worker has a slot of its own (claim flag, job, generation counters,
// a mutex and two condition variables); a caller claims idle slots with a compare-exchange,
// hands each a job, runs its own share, then waits for the slots it claimed, so several
// callers are served at once without a lock shared between them. A worker that finishes a
// job watches its slot for a new one for a short while (about 50 us, so back-to-back calls
// skip the wake-up) and then sleeps on its condition variable: an idle process uses no CPU.
// After fork the child forgets the parent's pool (its threads do not exist in the child)
// and builds a new one when a call needs it.
#include <qelcuda/qelcu_cputhreading.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__CUDA_ARCH__)
#include <immintrin.h>
#define QELCU_SPIN_PAUSE() _mm_pause()
#else
#define QELCU_SPIN_PAUSE() std::this_thread::yield()
#endif

namespace qelcuda::util {

namespace {

// The hardware concurrency the planner sees when non-negative; -1 means "ask the system".
std::atomic<int> concurrency_override{-1};

// The system's answer is read once: asking costs several system calls, as much as a small
// fill itself.
int hardware_threads() {
  const int h = concurrency_override.load(std::memory_order_relaxed);
  if (h >= 0) return h;
  static const int machine = static_cast<int>(std::thread::hardware_concurrency());
  return machine;
}

// ---- runner choice --------------------------------------------------------------------

std::atomic<int> usable_override{-1};
std::atomic<int> forced_runners{0};
std::atomic<double> start_ns_override{-1.0};
std::atomic<long long> started_count{0};

// Injected start failures: first and count, packed so that one exchange takes both.
std::atomic<long long> pending_failures{0};

int machine_usable_cpus() {
  static const int cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      const int c = CPU_COUNT(&set);
      if (c > 0) return c;
    }
    const int h = static_cast<int>(std::thread::hardware_concurrency());
    return h > 0 ? h : 1;
  }();
  return cpus;
}

// No start cost below this is believed: a fill must never start a thread for a few
// microseconds of work, whatever a measurement on a quiet machine says.
constexpr double kMinStartNs = 10000.0;

// Below this much work no runner choice starts a thread, so the measurement itself is only
// ever paid by calls that can use threads; the pool's workers, already running, may take
// smaller calls (a hand-over costs a few microseconds).
constexpr double kMinThreadedWorkNs = 100000.0;
constexpr double kMinPooledWorkNs = 40000.0;

// Time of one start and join of an empty thread, the fastest of three, in ns (measured
// once). Also the caller's cost of the start alone.
struct start_costs {
  double start_ns;   // the caller's time in the thread constructor
  double latency_ns; // from the constructor's return to the join's
};

start_costs measure_start() {
  using clock = std::chrono::steady_clock;
  double best_start = 1e18;
  double best_total = 1e18;
  for (int i = 0; i < 3; ++i) {
    std::thread th;
    const auto t0 = clock::now();
    try {
      th = std::thread([] {});
    } catch (...) {
      return {1e9, 1e9};  // threads cannot be started: never plan one
    }
    const auto t1 = clock::now();
    th.join();
    const auto t2 = clock::now();
    best_start = std::min(best_start, std::chrono::duration<double, std::nano>(t1 - t0).count());
    best_total = std::min(best_total, std::chrono::duration<double, std::nano>(t2 - t0).count());
  }
  return {best_start, std::max(best_total - best_start, 0.0)};
}

start_costs measured_start() {
  static const start_costs costs = measure_start();
  return costs;
}

// ---- estimates that forget --------------------------------------------------------------

// The steady clock in ns, plus what a test moved it forward by.
std::atomic<double> clock_offset_ns{0.0};

double now_ns() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double, std::nano>(clock::now().time_since_epoch()).count() +
         clock_offset_ns.load(std::memory_order_relaxed);
}

// Without a new sample for this long, an estimate's excess over the lowest sample it has
// seen halves.
constexpr double kForgetHalfLifeNs = 20e6;

// A cost that follows its samples and forgets a slow one. Each sample weighs a fifth in a
// moving average, and the average's excess over the lowest sample seen halves every
// kForgetHalfLifeNs without a new sample. A slow sample makes the runner choice decline
// threads, and a call without threads measures nothing, so without the decay the estimate
// would stay where one slow call left it; with it, the calls go back to threads a few
// half-lives later and measure again (a machine that really is slow raises it again). The
// fields are updated without a lock: concurrent samples may lose one another, never tear.
class forgetting_cost {
 public:
  // The estimate at time NOW; negative before the first sample.
  double at(double now) const {
    const double v = value_.load(std::memory_order_relaxed);
    if (v < 0.0) return v;
    const double low = lowest_.load(std::memory_order_relaxed);
    const double age = now - when_.load(std::memory_order_relaxed);
    if (!(age > 0.0) || !(v > low)) return v;
    return low + (v - low) * std::exp2(-age / kForgetHalfLifeNs);
  }
  void add(double sample, double now) {
    if (!(sample >= 0.0)) return;
    const double v = at(now);
    value_.store(v < 0.0 ? sample : 0.8 * v + 0.2 * sample, std::memory_order_relaxed);
    const double low = lowest_.load(std::memory_order_relaxed);
    if (low < 0.0 || sample < low) lowest_.store(sample, std::memory_order_relaxed);
    when_.store(now, std::memory_order_relaxed);
  }
  void forget() {
    value_.store(-1.0, std::memory_order_relaxed);
    lowest_.store(-1.0, std::memory_order_relaxed);
  }

 private:
  std::atomic<double> value_{-1.0};
  std::atomic<double> lowest_{-1.0};
  std::atomic<double> when_{0.0};
};

// The caller's cost of starting one thread: seeded by the measurement above, then fed by
// the starts of the per-call teams.
forgetting_cost start_estimate;

// L of started threads: what the calls that started threads took beyond their starts and
// their share of the work. A thread started on an idle CPU of a virtual machine, or on a
// loaded one, may wait far longer for it than it took to start. (The pool's L stays twice
// its hand-over: a call after a pause finds its workers asleep and slow to wake, which says
// nothing about the calls that follow it back to back.)
forgetting_cost latency_estimate;

// The caller's cost of handing a job to one pool worker, measured on every threaded call.
// Waking a sleeping worker is a system call that, on a virtual machine, may take as long as
// tens of microseconds.
forgetting_cost pool_post_estimate;

// The one-thread cost per item of each kind of work the callers measure.
forgetting_cost work_estimates[detail::kWorkSlots];

start_costs current_start() {
  const double o = start_ns_override.load(std::memory_order_relaxed);
  start_costs c{o, o};
  if (o < 0.0) {
    c = measured_start();
    const double now = now_ns();
    const double s = start_estimate.at(now);
    if (s < 0.0) {
      start_estimate.add(c.start_ns, now);
    } else {
      c.start_ns = s;
    }
    const double l = latency_estimate.at(now);
    if (l >= 0.0) c.latency_ns = l;
  }
  c.start_ns = std::max(c.start_ns, kMinStartNs);
  c.latency_ns = std::max(c.latency_ns, kMinStartNs);
  return c;
}

// The pool's costs: the measured hand-over (a quarter of a thread start before there is a
// measurement, or when a test sets the thread start cost), and a worker that sleeps runs
// some time after it is woken.
start_costs pool_costs() {
  const start_costs s = current_start();
  double post = pool_post_estimate.at(now_ns());
  if (post < 0.0 || start_ns_override.load(std::memory_order_relaxed) >= 0.0) post = s.start_ns / 4.0;
  post = std::max(2000.0, post);
  return {post, std::max(kMinStartNs, 2.0 * post)};
}

}  // namespace

int qelcpu_cputhreading_threadplan(int n) {
  if (n <= 1024) return 1;
  const int h = hardware_threads();
  const int q = n / 1024;
  int t = (q < h - 1) ? q : h - 2;
  if (t < 1) t = 1;
  if (t > 1000) t = 1000;
  return t;
}

void qelcpu_cputhreading_set_concurrency(int h) {
  concurrency_override.store(h < 0 ? -1 : h, std::memory_order_relaxed);
}

int qelcpu_cputhreading_usable_cpus() {
  const int o = usable_override.load(std::memory_order_relaxed);
  return o > 0 ? o : machine_usable_cpus();
}

double qelcpu_cputhreading_runner_cost_ns(qelcpu_thread_source source) {
  return source == qelcpu_thread_source::pool ? pool_costs().start_ns : current_start().start_ns;
}

namespace {
thread_local int last_choice = 1;

int choose_runners(int w, double work_ns, qelcpu_thread_source source);
}  // namespace

int qelcpu_cputhreading_runners(int w, double work_ns, qelcpu_thread_source source) {
  last_choice = choose_runners(w, work_ns, source);
  return last_choice;
}

namespace {

int choose_runners(int w, double work_ns, qelcpu_thread_source source) {
  if (w <= 1) return 1;
  const int forced = forced_runners.load(std::memory_order_relaxed);
  if (forced > 0) return forced < w ? forced : w;
  const double least =
      source == qelcpu_thread_source::pool ? kMinPooledWorkNs : kMinThreadedWorkNs;
  if (!(work_ns >= least)) return 1;  // also NaN
  int cap = qelcpu_cputhreading_usable_cpus();
  if (cap > w) cap = w;
  if (cap <= 1) return 1;
  const start_costs c = source == qelcpu_thread_source::pool ? pool_costs() : current_start();
  // (t - 1) s + L + W / t is least near t = sqrt(W / s); look at the integers around it.
  const double best = std::sqrt(work_ns / c.start_ns);
  int t = 1;
  double t_time = work_ns;
  const int lo = std::min(cap, std::max(2, static_cast<int>(best) - 1));
  const int hi = std::min(cap, std::max(2, static_cast<int>(best) + 2));
  for (int k = lo; k <= hi; ++k) {
    const double time = (k - 1) * c.start_ns + c.latency_ns + work_ns / k;
    if (time < t_time) {
      t = k;
      t_time = time;
    }
  }
  if (t > 1 && t_time > 0.8 * work_ns) return 1;
  return t;
}

}  // namespace

namespace cputhreading_testing {

void set_thread_start_ns(double ns) {
  start_ns_override.store(ns < 0.0 ? -1.0 : ns, std::memory_order_relaxed);
}

void force_runners(int t) { forced_runners.store(t > 0 ? t : 0, std::memory_order_relaxed); }

void set_usable_cpus(int n) { usable_override.store(n > 0 ? n : -1, std::memory_order_relaxed); }

void fail_thread_starts(int first, int count) {
  if (first <= 0 || count <= 0) {
    pending_failures.store(0);
    return;
  }
  pending_failures.store((static_cast<long long>(first) << 32) | static_cast<unsigned>(count));
}

long long threads_started() { return started_count.load(); }

int last_runners() { return last_choice; }

void add_cost_sample(qelcpu_thread_source source, double ns) {
  if (source == qelcpu_thread_source::pool) {
    pool_post_estimate.add(ns, now_ns());
  } else {
    detail::record_thread_starts(ns, 1);
  }
}

void add_latency_sample(double ns) { detail::record_thread_latency(ns); }

void advance_cost_clock(double ns) {
  if (ns > 0.0) clock_offset_ns.store(clock_offset_ns.load() + ns);
}

void forget_cost_samples() {
  start_estimate.forget();
  latency_estimate.forget();
  pool_post_estimate.forget();
  for (forgetting_cost& w : work_estimates) w.forget();
}

}  // namespace cputhreading_testing

namespace detail {

double work_ns_per_item(int slot, double prior_ns) {
  if (slot < 0 || slot >= kWorkSlots) return prior_ns;
  const double v = work_estimates[slot].at(now_ns());
  return v < 0.0 ? prior_ns : v;
}

void record_work(int slot, double items, double ns) {
  if (slot < 0 || slot >= kWorkSlots || !(items > 0.0)) return;
  work_estimates[slot].add(ns / items, now_ns());
}

std::pair<int, int> take_start_failures() {
  const long long v = pending_failures.exchange(0);
  return {static_cast<int>(v >> 32), static_cast<int>(v & 0xFFFFFFFF)};
}

void count_thread_started() { started_count.fetch_add(1, std::memory_order_relaxed); }

void record_thread_starts(double ns, int started) {
  if (started > 0 && start_ns_override.load(std::memory_order_relaxed) < 0.0) {
    const double now = now_ns();
    // The estimate starts from the measurement, never from a team's first sample alone.
    if (start_estimate.at(now) < 0.0) start_estimate.add(measured_start().start_ns, now);
    start_estimate.add(ns / started, now);
  }
}

void record_thread_latency(double ns) {
  if (start_ns_override.load(std::memory_order_relaxed) >= 0.0) return;
  const double now = now_ns();
  if (latency_estimate.at(now) < 0.0) latency_estimate.add(measured_start().latency_ns, now);
  latency_estimate.add(ns, now);
}

}  // namespace detail

// ---- the persistent pool ---------------------------------------------------------------

namespace {

// How long a worker watches its slot for a new job before it sleeps.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);

// The phases of a slot's job: handed in by the claiming caller, taken by the worker (or
// called off by the caller before the worker took it), finished.
enum phase : int { idle = 0, posted = 1, running = 2, finished = 3, called_off = 4 };

// What a worker runs: blocks of a job, as block_ranges deals them to runner `runner`.
struct pool_job {
  detail::block_ranges* ranges;
  detail::pool_fn fn;
  void* ctx;
};

struct slot {
  std::atomic<int> claimed{0};  // 1 while a caller owns the slot
  std::atomic<int> phase{idle};
  std::atomic<bool> stop{false};
  pool_job job{};               // written by the claiming caller before it posts
  int runner = 0;
  std::mutex m;
  std::condition_variable posted_cv;    // the worker sleeps here
  std::condition_variable finished_cv;  // a caller waits here
  bool worker_sleeping = false;         // under m
  bool caller_waiting = false;          // under m
  std::thread thread;
};

bool has_post(const slot* s) {
  return s->phase.load(std::memory_order_acquire) == posted ||
         s->stop.load(std::memory_order_acquire);
}

void worker_loop(slot* s) {
  for (;;) {
    if (!has_post(s)) {
      const auto until = std::chrono::steady_clock::now() + kWorkerSpin;
      int spins = 0;
      while (!has_post(s)) {
        QELCU_SPIN_PAUSE();
        if (++spins % 64 == 0 && std::chrono::steady_clock::now() > until) break;
      }
    }
    if (!has_post(s)) {
      std::unique_lock<std::mutex> lock(s->m);
      s->worker_sleeping = true;
      s->posted_cv.wait(lock, [&] { return has_post(s); });
      s->worker_sleeping = false;
    }
    if (s->stop.load(std::memory_order_acquire)) return;
    int expected = posted;
    if (!s->phase.compare_exchange_strong(expected, running, std::memory_order_acq_rel)) {
      continue;  // called off before this worker got to it
    }
    const pool_job job = s->job;
    const int runner = s->runner;
    for (int k = job.ranges->take(runner); k >= 0; k = job.ranges->take(runner)) job.fn(job.ctx, k);
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(s->m);
      s->phase.store(finished, std::memory_order_release);
      wake = s->caller_waiting;
    }
    if (wake) s->finished_cv.notify_one();
  }
}

struct pool {
  int capacity = 0;
  std::unique_ptr<slot[]> slots;
  std::atomic<int> size{0};  // slots [0, size) have a running worker
  std::mutex grow_m;

  explicit pool(int cap) : capacity(cap), slots(new slot[cap > 0 ? cap : 1]) {}

  // Starts workers until WANTED exist (or the capacity is reached, or a start is refused).
  void grow(int wanted) {
    if (wanted > capacity) wanted = capacity;
    if (size.load(std::memory_order_acquire) >= wanted) return;
    std::lock_guard<std::mutex> lock(grow_m);
    const std::pair<int, int> failures = detail::take_start_failures();
    int n = size.load(std::memory_order_relaxed);
    int start_no = 0;
    while (n < wanted) {
      slot* s = &slots[n];
      if (!detail::start_thread(&s->thread, ++start_no, failures, [s] { worker_loop(s); })) break;
      ++n;
      size.store(n, std::memory_order_release);
    }
  }
};

std::atomic<pool*> the_pool{nullptr};

// The pools a forked child inherited and left alone (kept reachable: they are not leaks).
std::atomic<pool*> inherited_pool{nullptr};

void forget_pool_in_child() {
  // The parent's workers do not exist here; its pool (and any lock in it) is left alone.
  pool* p = the_pool.exchange(nullptr, std::memory_order_relaxed);
  if (p != nullptr) inherited_pool.store(p, std::memory_order_relaxed);
}

pool* get_pool() {
  pool* p = the_pool.load(std::memory_order_acquire);
  if (p != nullptr) return p;
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, forget_pool_in_child);
    return true;
  }();
  (void)registered;
  const int cap = qelcpu_cputhreading_usable_cpus() - 1;
  pool* fresh = new (std::nothrow) pool(cap > 0 ? cap : 0);
  if (fresh == nullptr) return nullptr;
  pool* expected = nullptr;
  if (!the_pool.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return expected;
  }
  return fresh;
}

void post(slot* s, const pool_job& job, int runner) {
  s->job = job;
  s->runner = runner;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(s->m);
    s->phase.store(posted, std::memory_order_release);
    wake = s->worker_sleeping;
  }
  if (wake) s->posted_cv.notify_one();
}

// Calls off the job of S if its worker has not taken it, else waits for it to finish;
// then the slot is idle again and released.
void call_off_or_wait(slot* s) {
  int expected = posted;
  if (!s->phase.compare_exchange_strong(expected, called_off, std::memory_order_acq_rel)) {
    for (int i = 0; i < 2000 && s->phase.load(std::memory_order_acquire) != finished; ++i)
      QELCU_SPIN_PAUSE();
    std::unique_lock<std::mutex> lock(s->m);
    s->caller_waiting = true;
    s->finished_cv.wait(lock, [&] { return s->phase.load(std::memory_order_acquire) == finished; });
    s->caller_waiting = false;
  }
  s->phase.store(idle, std::memory_order_relaxed);
  s->claimed.store(0, std::memory_order_release);
}

}  // namespace

namespace detail {

void pool_blocks(int t, int nb, pool_fn fn, void* ctx) {
  if (t > nb) t = nb;
  if (t > 64) t = 64;
  if (t <= 1) {
    for (int k = 0; k < nb; ++k) fn(ctx, k);
    return;
  }
  block_ranges ranges(t, nb);
  const pool_job job{&ranges, fn, ctx};
  pool* p = get_pool();
  slot* mine[64];
  int claimed = 0;
  if (p != nullptr) {
    p->grow(t - 1);
    const int size = p->size.load(std::memory_order_acquire);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < size && claimed < t - 1; ++i) {
      slot* s = &p->slots[i];
      int free_slot = 0;
      if (s->claimed.compare_exchange_strong(free_slot, 1, std::memory_order_acquire)) {
        post(s, job, claimed + 1);
        mine[claimed++] = s;
      }
    }
    if (claimed > 0) {
      const double per =
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
          claimed;
      pool_post_estimate.add(per, now_ns());
    }
  }
  // Runner 0 here; the ranges of runners no worker took are taken from the back.
  for (int k = ranges.take(0); k >= 0; k = ranges.take(0)) fn(ctx, k);
  for (int i = 0; i < claimed; ++i) call_off_or_wait(mine[i]);
}

}  // namespace detail

namespace cputhreading_testing {

int pool_workers() {
  pool* p = the_pool.load(std::memory_order_acquire);
  return p == nullptr ? 0 : p->size.load(std::memory_order_acquire);
}

void reset_pool() {
  pool* p = the_pool.exchange(nullptr, std::memory_order_acq_rel);
  if (p == nullptr) return;
  const int n = p->size.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    slot* s = &p->slots[i];
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(s->m);
      s->stop.store(true, std::memory_order_release);
      wake = s->worker_sleeping;
    }
    if (wake) s->posted_cv.notify_one();
  }
  for (int i = 0; i < n; ++i) p->slots[i].thread.join();
  delete p;
}

}  // namespace cputhreading_testing

}  // namespace qelcuda::util
