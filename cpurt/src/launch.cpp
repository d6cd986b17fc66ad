// Kernel launches: validation as the runtime does it, then the grid on a pool of host
// threads. The launching thread takes part; grids from several host threads run one after
// another. Within a block the logical threads run in turn on one host thread, x fastest.
//
// The pool wakes only as many of its threads as the grid has blocks beyond the first, each
// through a word of its own (a futex), and a thread that has just finished a grid watches
// its word for a short while before it sleeps, so back-to-back launches cost no system call.
//
// A child made by fork() has none of the pool's threads: it runs its grids on the launching
// thread alone (the locks are held across the fork, so it finds them free).
#include "state.hpp"

#include "sanitizers.hpp"
#if CPURT_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

namespace cpurt::detail {

std::atomic<int> schedule_mode{static_cast<int>(test::schedule::pool)};
std::atomic<unsigned> schedule_seed{0};

namespace {

// Limits of the devices the runtime reports (compute capability 5.2 and later).
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockDim[3] = {1024, 1024, 64};
constexpr unsigned kMaxGridDim[3] = {2147483647u, 65535u, 65535u};
// Shared memory a block may use without opting in to more (dynamic bytes; the static
// __shared__ variables are host thread-local storage and not counted here).
constexpr std::size_t kMaxSharedPerBlock = 48 * 1024;

// Rounds of polling before a waiting thread goes to sleep (a few microseconds): enough for
// back-to-back launches of small grids, short enough not to crowd out the launching thread
// when the pool outnumbers the cores that are really there (virtual machines).
constexpr int kSpinRounds = 200;

thread_local bool tl_in_kernel = false;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
          nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

// A word that one thread waits on until it differs from a value, and others change.
struct alignas(64) wait_word {
  std::atomic<std::uint32_t> value{0};
  std::atomic<bool> sleeping{false};

  // Returns the first value that differs from SEEN.
  std::uint32_t wait_change(std::uint32_t seen) {
    std::uint32_t v = seen;
    for (int i = 0; i < kSpinRounds; ++i) {
      v = value.load(std::memory_order_acquire);
      if (v != seen) return v;
      cpu_relax();
    }
    while ((v = value.load(std::memory_order_acquire)) == seen) {
      sleeping.store(true, std::memory_order_seq_cst);
      if (value.load(std::memory_order_seq_cst) == seen) futex_wait(&value, seen);
      sleeping.store(false, std::memory_order_relaxed);
    }
    return v;
  }

  // Wakes the waiter if it sleeps; call after changing the value (seq_cst).
  void wake() {
    if (sleeping.load(std::memory_order_seq_cst)) futex_wake(&value);
  }
};

// Processors this process may run on: the machine's, or fewer when its affinity says so.
unsigned usable_processors() {
  unsigned n = std::thread::hardware_concurrency();
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed > 0 && (n == 0 || static_cast<unsigned>(allowed) < n)) n = static_cast<unsigned>(allowed);
  }
  return n;
}

struct grid_job {
  dim3 grid;
  dim3 block;
  std::size_t shared_bytes = 0;
  const void* kernel = nullptr;
  block_body body = nullptr;
  void* context = nullptr;
  std::uint64_t nblocks = 0;
  const std::uint64_t* order = nullptr;  // shuffled order, or null
  test::guard guard = test::guard::keys;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
};

void run_one(grid_job& job, std::uint64_t linear) {
  const std::uint64_t gx = job.grid.x, gy = job.grid.y;
  blockIdx = uint3{static_cast<unsigned>(linear % gx), static_cast<unsigned>((linear / gx) % gy),
                   static_cast<unsigned>(linear / (gx * gy))};
  job.body(job.context, job.block);
}

// The dynamic shared memory of the calling host thread's blocks: the most a block may have,
// allocated once. In the AddressSanitizer build the part beyond a launch's size is poisoned.
struct shared_arena {
  alignas(256) unsigned char bytes[kMaxSharedPerBlock];
};
thread_local std::unique_ptr<shared_arena> tl_arena;

void* open_arena(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  if (!tl_arena) tl_arena = std::make_unique<shared_arena>();
#if CPURT_ASAN
  ASAN_POISON_MEMORY_REGION(tl_arena->bytes + bytes, kMaxSharedPerBlock - bytes);
#endif
  return tl_arena->bytes;
}

void close_arena(std::size_t bytes) {
#if CPURT_ASAN
  if (bytes != 0) ASAN_UNPOISON_MEMORY_REGION(tl_arena->bytes, kMaxSharedPerBlock);
#else
  (void)bytes;
#endif
}

// Takes blocks from JOB's counter until none are left or a block failed.
void drain(grid_job& job) {
  gridDim = job.grid;
  blockDim = job.block;
  tl_in_kernel = true;
  set_block_launch(job.kernel, open_arena(job.shared_bytes));
  for (;;) {
    if (job.failed.load(std::memory_order_relaxed)) break;
    const std::uint64_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.nblocks) break;
    try {
      run_one(job, job.order ? job.order[i] : i);
    } catch (...) {
      job.failed.store(true, std::memory_order_relaxed);
    }
  }
  close_arena(job.shared_bytes);
  set_block_launch(nullptr, nullptr);
  tl_in_kernel = false;
}

class pool {
 public:
  pool() {
    const unsigned cpus = usable_processors();
    const std::size_t wanted = cpus > 1 ? cpus - 1 : 0;
    slots_ = std::make_unique<wait_word[]>(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
      try {
        std::thread([this, i] { work(i); }).detach();
      } catch (const std::system_error&) {
        break;  // the system gives no more threads: make do with those there are
      }
      ++workers_;
    }
    threads_ = static_cast<int>(workers_) + 1;
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
  }

  int threads() const { return threads_; }

  // Runs JOB on the calling thread and up to HELPERS pool threads; one job at a time.
  void run(grid_job& job, std::size_t helpers) {
    std::lock_guard<std::mutex> lock(launch_mutex_);
    helpers = std::min(helpers, workers_);
    if (helpers == 0) {
      drain(job);
      return;
    }
    job_ = &job;
    const auto target = done_.value.load(std::memory_order_relaxed) + static_cast<std::uint32_t>(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
      slots_[i].value.fetch_add(1, std::memory_order_seq_cst);
      slots_[i].wake();
    }
    drain(job);
    std::uint32_t seen = done_.value.load(std::memory_order_acquire);
    while (seen != target) seen = done_.wait_change(seen);
    job_ = nullptr;
  }

 private:
  void work(std::size_t index) {
    wait_word& slot = slots_[index];
    std::uint32_t seen = 0;
    for (;;) {
      seen = slot.wait_change(seen);
      grid_job& job = *job_;
      {
        worker_access access(job.guard);
        drain(job);
      }
      // The job lives on the launcher's stack: nothing may touch it after this.
      done_.value.fetch_add(1, std::memory_order_seq_cst);
      done_.wake();
    }
  }

  static void before_fork();
  static void after_fork_in_parent();
  static void after_fork_in_child();

  std::mutex launch_mutex_;
  std::size_t workers_ = 0;  // pool threads that take part in grids (none after a fork)
  int threads_ = 1;          // the most host threads a grid runs on
  std::unique_ptr<wait_word[]> slots_;
  grid_job* job_ = nullptr;  // written before a slot's word changes, read after
  wait_word done_;           // counts helpers that finished, for the launcher
};

pool& the_pool() {
  static pool* p = new pool;  // never destroyed: its threads wait forever
  return *p;
}

void pool::before_fork() {
  the_pool().launch_mutex_.lock();  // no grid runs while the process forks
  lock_registry();
}

void pool::after_fork_in_parent() {
  unlock_registry();
  the_pool().launch_mutex_.unlock();
}

void pool::after_fork_in_child() {
  unlock_registry();
  pool& p = the_pool();
  p.workers_ = 0;
  p.launch_mutex_.unlock();
}

// Serialises the grids that run their blocks one at a time without the pool; held across
// fork() so that the child finds it free.
std::mutex& serial_mutex() {
  static std::mutex* m = [] {
    auto* made = new std::mutex;  // never destroyed: grids may run during exit
    pthread_atfork([] { serial_mutex().lock(); }, [] { serial_mutex().unlock(); },
                   [] { serial_mutex().unlock(); });
    return made;
  }();
  return *m;
}

bool valid_configuration(dim3 grid, dim3 block) {
  const unsigned g[3] = {grid.x, grid.y, grid.z};
  const unsigned b[3] = {block.x, block.y, block.z};
  for (int i = 0; i < 3; ++i) {
    if (g[i] == 0 || g[i] > kMaxGridDim[i]) return false;
    if (b[i] == 0 || b[i] > kMaxBlockDim[i]) return false;
  }
  return static_cast<std::uint64_t>(block.x) * block.y * block.z <= kMaxThreadsPerBlock;
}

}  // namespace

bool in_kernel() { return tl_in_kernel; }

cudaError_t run_grid(const launch_shape& shape, block_body body, void* context,
                     const void* const* pointer_args, std::size_t n_pointer_args) {
  const dim3 grid = shape.grid, block = shape.block;
  cudaError_t injected;
  if (count_and_check(test::op::launch, &injected)) return record(injected);
  if (tl_in_kernel) return record(cudaErrorNotSupported);
  if (!valid_configuration(grid, block)) return record(cudaErrorInvalidConfiguration);
  if (shape.shared_bytes > kMaxSharedPerBlock) return record(cudaErrorInvalidValue);
  if (const cudaError_t stream = check_stream(shape.stream); stream != cudaSuccess) {
    return record(stream);
  }
  const int device = current_device();
  if (!pointers_on_device(pointer_args, n_pointer_args, device)) {
    return record(cudaErrorIllegalAddress);
  }

  grid_job job;
  job.grid = grid;
  job.block = block;
  job.shared_bytes = shape.shared_bytes;
  job.kernel = shape.kernel;
  job.body = body;
  job.context = context;
  job.nblocks = static_cast<std::uint64_t>(grid.x) * grid.y * grid.z;

  const auto mode = static_cast<test::schedule>(schedule_mode.load());
  std::vector<std::uint64_t> order;
  if (mode == test::schedule::shuffled) {
    order.resize(job.nblocks);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::mt19937_64 rng(schedule_seed.load());
    std::shuffle(order.begin(), order.end(), rng);
    job.order = order.data();
  }
  const std::size_t helpers = mode == test::schedule::pool && !shape.serial
                                  ? static_cast<std::size_t>(job.nblocks - 1)
                                  : 0;

  if (shape.serial) {
    // Grids whose __shared__ variables are plain statics: one block at a time in the whole
    // process, and no pool to start (its threads are not needed).
    std::lock_guard<std::mutex> lock(serial_mutex());
    device_access access;
    job.guard = access.mode();
    drain(job);
  } else {
    pool& p = the_pool();  // created outside any device access: its threads start without one
    device_access access;
    job.guard = access.mode();
    p.run(job, helpers);
  }

  if (job.failed.load()) set_pending(device, cudaErrorLaunchFailure);
  return cudaSuccess;
}

}  // namespace cpurt::detail

namespace cpurt::test {

int pool_threads() { return cpurt::detail::the_pool().threads(); }

}  // namespace cpurt::test
