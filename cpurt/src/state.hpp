// Internal state shared by the pieces of cpurt. Not installed, not for library code.
#pragma once

#include <cpurt/cuda_runtime.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace cpurt::detail {

// --- device.cpp: per-thread state, devices, pending launch failures, injection ----------

// Records ERROR as the calling thread's last error (unless it is cudaSuccess) and returns it.
cudaError_t record(cudaError_t error);

// The calling thread's current device, clamped to the emulated devices.
int current_device();
int device_count();

// Consumes the launch failure a grid left on DEVICE, if any (cudaSuccess otherwise).
cudaError_t take_pending(int device);
void set_pending(int device, cudaError_t error);

// Counts a call of kind KIND and tells whether an injected failure hits it; the error to
// return is stored in *error.
bool count_and_check(test::op kind, cudaError_t* error);

// --- memory.cpp: the registry of device blocks and the guard ---------------------------

// Host access to device memory for the calling thread, for the life of the object. With
// keys, only the calling thread gains access (to every block); with pages, every thread
// does, to every block while at least one such access is open anywhere, or only to the
// blocks holding A and B (a copy's device sides) for the second form. Nests.
class device_access {
 public:
  device_access();
  device_access(const void* a, const void* b);
  ~device_access();
  device_access(const device_access&) = delete;
  device_access& operator=(const device_access&) = delete;
  test::guard mode() const { return mode_; }

 private:
  test::guard mode_;
  bool only_blocks_ = false;
  bool wide_ = false;  // the second form, opening every block (its blocks could not open alone)
  std::uintptr_t bases_[2] = {0, 0};
};

// Grants the calling pool thread access for the life of the object, inside a grid whose
// launching thread holds a device_access already (with pages nothing more is needed).
class worker_access {
 public:
  explicit worker_access(test::guard mode);
  ~worker_access();
  worker_access(const worker_access&) = delete;
  worker_access& operator=(const worker_access&) = delete;

 private:
  test::guard mode_;
};

// Checks the pointer arguments of a launch on DEVICE: each must be null or lie inside, or
// one past the end of, a live block of DEVICE.
bool pointers_on_device(const void* const* p, std::size_t n, int device);

// Held across fork() so that the child finds the registry in a consistent state.
void lock_registry();
void unlock_registry();

// Resizes the per-device tables; aborts when device memory is live.
void resize_devices(int count);

// Capacities and the fill byte back to their defaults; the best guard when nothing is live.
void reset_memory_controls();

// --- launch.cpp -------------------------------------------------------------------------

extern std::atomic<int> schedule_mode;
// Whether the calling thread is running a kernel's blocks.
bool in_kernel();
extern std::atomic<unsigned> schedule_seed;

// --- block.cpp --------------------------------------------------------------------------

// Sets the kernel the calling host thread runs blocks of (for fault lines) and the dynamic
// shared memory of its blocks; null for both when its part of the grid is done.
void set_block_launch(const void* kernel, void* dynamic_shared);

}  // namespace cpurt::detail
