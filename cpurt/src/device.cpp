// Per-thread runtime state (current device, last error), emulated devices, launch failures
// left for the next synchronising call, and the fault-injection counters.
#include "state.hpp"

#include <array>
#include <mutex>
#include <vector>

namespace cpurt::detail {

void resize_devices(int count);  // memory.cpp

namespace {

thread_local int tl_device = 0;
thread_local cudaError_t tl_last_error = cudaSuccess;

std::atomic<int> g_device_count{1};

std::mutex g_pending_mutex;
std::vector<cudaError_t>& pending() {
  static std::vector<cudaError_t>* p = new std::vector<cudaError_t>(1, cudaSuccess);
  return *p;
}

struct injection {
  std::atomic<std::size_t> count{0};
  std::mutex mutex;
  std::size_t target = 0;  // 0: none armed
  cudaError_t error = cudaSuccess;
};

std::array<injection, 3>& injections() {
  static std::array<injection, 3>* i = new std::array<injection, 3>;
  return *i;
}

}  // namespace

cudaError_t record(cudaError_t error) {
  if (error != cudaSuccess) tl_last_error = error;
  return error;
}

int device_count() { return g_device_count.load(); }

int current_device() {
  if (tl_device >= device_count()) tl_device = 0;
  return tl_device;
}

cudaError_t take_pending(int device) {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  auto& p = pending();
  if (device < 0 || static_cast<std::size_t>(device) >= p.size()) return cudaSuccess;
  const cudaError_t e = p[static_cast<std::size_t>(device)];
  p[static_cast<std::size_t>(device)] = cudaSuccess;
  return e;
}

void set_pending(int device, cudaError_t error) {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  auto& p = pending();
  if (device >= 0 && static_cast<std::size_t>(device) < p.size()) {
    p[static_cast<std::size_t>(device)] = error;
  }
}

bool count_and_check(test::op kind, cudaError_t* error) {
  injection& inj = injections()[static_cast<std::size_t>(kind)];
  std::lock_guard<std::mutex> lock(inj.mutex);
  const std::size_t n = inj.count.fetch_add(1) + 1;
  if (inj.target != 0 && n == inj.target) {
    inj.target = 0;
    *error = inj.error;
    return true;
  }
  return false;
}

}  // namespace cpurt::detail

using namespace cpurt::detail;

cudaError_t cudaGetLastError() {
  const cudaError_t e = tl_last_error;
  tl_last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() { return tl_last_error; }

cudaError_t cudaDeviceSynchronize() { return record(take_pending(current_device())); }

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return record(cudaErrorInvalidValue);
  *device = current_device();
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  if (device < 0 || device >= device_count()) return record(cudaErrorInvalidDevice);
  tl_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return record(cudaErrorInvalidValue);
  *count = device_count();
  return cudaSuccess;
}

namespace cpurt::test {

void set_device_count(int count) {
  if (count < 1) count = 1;
  resize_devices(count);
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    pending().assign(static_cast<std::size_t>(count), cudaSuccess);
  }
  g_device_count.store(count);
}

int device_count() { return cpurt::detail::device_count(); }

std::size_t op_count(op kind) {
  return injections()[static_cast<std::size_t>(kind)].count.load();
}

void inject_failure(op kind, std::size_t k, cudaError_t error) {
  injection& inj = injections()[static_cast<std::size_t>(kind)];
  std::lock_guard<std::mutex> lock(inj.mutex);
  inj.target = k == 0 ? 0 : inj.count.load() + k;
  inj.error = error;
}

void clear_failures() {
  for (auto& inj : injections()) {
    std::lock_guard<std::mutex> lock(inj.mutex);
    inj.target = 0;
  }
}

void set_schedule(schedule mode, unsigned seed) {
  schedule_mode.store(static_cast<int>(mode));
  schedule_seed.store(seed);
}

void reset() {
  clear_failures();
  reset_memory_controls();
  set_schedule(schedule::pool, 0);
  if (live_blocks() == 0) set_device_count(1);
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    for (auto& e : pending()) e = cudaSuccess;
  }
  tl_device = 0;
  tl_last_error = cudaSuccess;
}

}  // namespace cpurt::test
