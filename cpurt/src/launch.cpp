// Kernel launches: validation as the runtime does it, then the grid on a pool of host
// threads. The launching thread takes part; grids from several host threads run one after
// another. Within a block the logical threads run in turn on one host thread, x fastest.
#include "state.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <numeric>
#include <random>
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

thread_local bool tl_in_kernel = false;

struct grid_job {
  dim3 grid;
  dim3 block;
  thread_body body = nullptr;
  void* context = nullptr;
  std::uint64_t nblocks = 0;
  const std::vector<std::uint64_t>* order = nullptr;  // shuffled order, or null
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
};

// Runs the logical threads of block LINEAR of JOB on the calling host thread.
void run_block(grid_job& job, std::uint64_t linear) {
  const std::uint64_t gx = job.grid.x, gy = job.grid.y;
  blockIdx = uint3{static_cast<unsigned>(linear % gx), static_cast<unsigned>((linear / gx) % gy),
                   static_cast<unsigned>(linear / (gx * gy))};
  for (unsigned z = 0; z < job.block.z; ++z) {
    for (unsigned y = 0; y < job.block.y; ++y) {
      for (unsigned x = 0; x < job.block.x; ++x) {
        threadIdx = uint3{x, y, z};
        job.body(job.context);
      }
    }
  }
}

// Takes blocks from JOB's counter until none are left or a block failed.
void drain(grid_job& job) {
  gridDim = job.grid;
  blockDim = job.block;
  tl_in_kernel = true;
  for (;;) {
    if (job.failed.load(std::memory_order_relaxed)) break;
    const std::uint64_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.nblocks) break;
    try {
      run_block(job, job.order ? (*job.order)[i] : i);
    } catch (...) {
      job.failed.store(true);
    }
  }
  tl_in_kernel = false;
}

class pool {
 public:
  pool() {
    const unsigned hw = std::thread::hardware_concurrency();
    const unsigned helpers = hw > 1 ? hw - 1 : 0;
    for (unsigned i = 0; i < helpers; ++i) workers_.emplace_back([this, i] { work(i); });
  }

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Runs JOB with up to HELPERS pool threads besides the caller; one job at a time.
  void run(grid_job& job, std::size_t helpers) {
    std::lock_guard<std::mutex> launch_lock(launch_mutex_);
    helpers = std::min(helpers, workers_.size());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      helpers_ = helpers;
      busy_ = helpers;
      ++generation_;
    }
    if (helpers > 0) wake_.notify_all();
    drain(job);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
  }

 private:
  void work(unsigned index) {
    std::uint64_t seen = 0;
    for (;;) {
      grid_job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (index >= helpers_) continue;
        job = job_;
      }
      drain(*job);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--busy_ == 0) done_.notify_one();
      }
    }
  }

  std::mutex launch_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  grid_job* job_ = nullptr;
  std::size_t helpers_ = 0;
  std::size_t busy_ = 0;
  std::uint64_t generation_ = 0;
  std::vector<std::thread> workers_;
};

pool& the_pool() {
  static pool* p = new pool;  // never destroyed: its threads wait forever
  return *p;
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

cudaError_t run_grid(dim3 grid, dim3 block, thread_body body, void* context,
                     const void* const* pointer_args, std::size_t n_pointer_args) {
  cudaError_t injected;
  if (count_and_check(test::op::launch, &injected)) return record(injected);
  if (tl_in_kernel) return record(cudaErrorNotSupported);
  if (!valid_configuration(grid, block)) return record(cudaErrorInvalidConfiguration);
  const int device = current_device();
  for (std::size_t i = 0; i < n_pointer_args; ++i) {
    const void* p = pointer_args[i];
    if (p == nullptr) continue;
    const block_info b = find_block(p, 0);
    if (!b.found || b.device != device) return record(cudaErrorIllegalAddress);
  }

  grid_job job;
  job.grid = grid;
  job.block = block;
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
    job.order = &order;
  }
  const std::size_t helpers =
      mode == test::schedule::pool ? static_cast<std::size_t>(job.nblocks - 1) : 0;

  open_section();
  the_pool().run(job, helpers);
  close_section();

  if (job.failed.load()) set_pending(device, cudaErrorLaunchFailure);
  return cudaSuccess;
}

}  // namespace cpurt::detail

namespace cpurt::test {

int pool_threads() { return cpurt::detail::the_pool().threads(); }

}  // namespace cpurt::test
