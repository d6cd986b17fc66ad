// Internal state shared by the pieces of cpurt. Not installed, not for library code.
#pragma once

#include <cpurt/cuda_runtime.hpp>

#include <atomic>
#include <cstddef>

namespace cpurt::detail {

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

// While at least one section is open, device memory is accessible to host threads (kernels
// and copies run inside sections); otherwise every device page is inaccessible.
void open_section();
void close_section();

// The block of DEVICE (any device when DEVICE < 0) that holds [p, p + size), if any.
struct block_info {
  bool found;
  int device;
};
block_info find_block(const void* p, std::size_t size);
bool is_device_memory(const void* p);

// Fill byte for fresh blocks (-1: none) and the grid schedule, set by the test controls.
extern std::atomic<int> fill_byte;
extern std::atomic<int> schedule_mode;
extern std::atomic<unsigned> schedule_seed;

void reset_memory_controls();

}  // namespace cpurt::detail
