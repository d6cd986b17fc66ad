// Per-thread runtime state (current device, last error), emulated devices, launch failures
// left for the next synchronising call, and the fault-injection counters.
#include "state.hpp"

#include <array>
#include <mutex>

namespace cpurt::detail {

namespace {

// More devices than any test asks for; set_device_count clamps to it.
constexpr int kMaxDevices = 64;

// May go stale when the device count shrinks, so read it through current_device(), which checks it
// again.
thread_local int tl_device = 0;
thread_local cudaError_t tl_last_error = cudaSuccess;

std::atomic<int> g_device_count{1};

constexpr int kDefaultMultiprocessors = 30;
std::atomic<int> g_multiprocessors{kDefaultMultiprocessors};

// The launch failure each device holds until a synchronising call takes it.
std::array<std::atomic<int>, kMaxDevices> g_pending{};

// count and armed are atomics so that a call with no failure armed never takes the mutex; target
// and error are read and written only with the mutex held.
struct injection {
  // Neither clear_failures() nor reset() sets this back to zero, which is why targets are stored
  // as absolute call numbers.
  std::atomic<std::size_t> count{0};
  std::atomic<bool> armed{false};
  std::mutex mutex;
  std::size_t target = 0;  // call number that fails; 0: none
  cudaError_t error = cudaSuccess;
};

// Indexed by the test::op value, so each op must convert to 0, 1 or 2.
std::array<injection, 3>& injections() {
  static auto* i = new std::array<injection, 3>;  // never destroyed: used during exit
  return *i;
}

}  // namespace

// Success leaves an earlier error in place, so a return value can be passed through here without
// wiping a failure the caller has yet to read.
cudaError_t record(cudaError_t error) {
  if (error != cudaSuccess) tl_last_error = error;
  return error;
}

int device_count() { return g_device_count.load(std::memory_order_relaxed); }

// If the thread chose device 3 and the count then drops to 2, this returns 0. The fallback is
// stored, so raising the count again does not bring device 3 back.
int current_device() {
  if (tl_device >= device_count()) tl_device = 0;
  return tl_device;
}

cudaError_t take_pending(int device) {
  if (device < 0 || device >= kMaxDevices) return cudaSuccess;
  auto& slot = g_pending[static_cast<std::size_t>(device)];
  // The plain load spares the common case an atomic write. The exchange below still decides who
  // gets the error: of two threads that both see it, one takes it and the other gets cudaSuccess.
  if (slot.load(std::memory_order_relaxed) == cudaSuccess) return cudaSuccess;
  return static_cast<cudaError_t>(slot.exchange(cudaSuccess, std::memory_order_acq_rel));
}

// A slot holds one error, so a second failure before the next take_pending() replaces the first.
void set_pending(int device, cudaError_t error) {
  if (device < 0 || device >= kMaxDevices) return;
  g_pending[static_cast<std::size_t>(device)].store(error, std::memory_order_release);
}

// Returns true, with *error filled in, for the one call that must fail. With count at 5,
// inject_failure(kind, 2, e) sets target to 7: call 6 passes, call 7 fails, call 8 passes.
bool count_and_check(test::op kind, cudaError_t* error) {
  injection& inj = injections()[static_cast<std::size_t>(kind)];
  const std::size_t n = inj.count.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (!inj.armed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(inj.mutex);
  // Tested under the lock because the target may have been changed or cleared since armed was
  // read.
  if (inj.target == 0 || n != inj.target) return false;
  inj.target = 0;
  inj.armed.store(false, std::memory_order_release);
  *error = inj.error;
  return true;
}

}  // namespace cpurt::detail

using namespace cpurt::detail;

cudaError_t cudaGetLastError() {
  const cudaError_t e = tl_last_error;
  tl_last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() { return tl_last_error; }

// A pending failure is both returned and kept as this thread's last error; slots of other devices
// stay untouched.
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

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (value == nullptr) return record(cudaErrorInvalidValue);
  if (device < 0 || device >= device_count()) return record(cudaErrorInvalidDevice);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = 1024; return cudaSuccess;
    case cudaDevAttrWarpSize: *value = 32; return cudaSuccess;
    case cudaDevAttrMultiProcessorCount:
      *value = g_multiprocessors.load(std::memory_order_relaxed);
      return cudaSuccess;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = 2048; return cudaSuccess;
  }
  // Reached by an attribute the switch does not list; *value is then left unwritten.
  return record(cudaErrorInvalidValue);
}

namespace cpurt::test {

void set_multiprocessor_count(int count) {
  g_multiprocessors.store(count < 1 ? 1 : count, std::memory_order_relaxed);
}

void set_device_count(int count) {
  if (count < 1) count = 1;
  if (count > kMaxDevices) count = kMaxDevices;
  // The new count is stored last, so an added device number passes the range checks only after
  // resize_devices() has returned.
  resize_devices(count);
  for (auto& p : g_pending) p.store(cudaSuccess);
  g_device_count.store(count);
}

int device_count() { return cpurt::detail::device_count(); }

std::size_t op_count(op kind) {
  return injections()[static_cast<std::size_t>(kind)].count.load();
}

void inject_failure(op kind, std::size_t k, cudaError_t error) {
  injection& inj = injections()[static_cast<std::size_t>(kind)];
  std::lock_guard<std::mutex> lock(inj.mutex);
  // k counts from the next call, so 1 fails the very next one; 0 disarms.
  inj.target = k == 0 ? 0 : inj.count.load() + k;
  inj.error = error;
  inj.armed.store(k != 0, std::memory_order_release);
}

void clear_failures() {
  for (auto& inj : injections()) {
    std::lock_guard<std::mutex> lock(inj.mutex);
    inj.target = 0;
    inj.armed.store(false, std::memory_order_release);
  }
}

void set_schedule(schedule mode, unsigned seed) {
  schedule_mode.store(static_cast<int>(mode));
  schedule_seed.store(seed);
}

// Only the calling thread's device and last error are restored; other threads keep theirs.
void reset() {
  clear_failures();
  reset_memory_controls();
  set_schedule(schedule::pool, 0);
  set_multiprocessor_count(kDefaultMultiprocessors);
  // With blocks still live the device count stays as it is, so the pending slots are cleared
  // separately below.
  if (live_blocks() == 0) set_device_count(1);
  for (auto& p : g_pending) p.store(cudaSuccess);
  tl_device = 0;
  tl_last_error = cudaSuccess;
}

}  // namespace cpurt::test
