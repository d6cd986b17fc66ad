// Helpers of the kernel tests: an owning device buffer with whole-buffer copies, a launch
// that reports its status and the device's, and whether the build runs under
// AddressSanitizer.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "device_buffer.hpp"
#include <qelcuda/qelcu_backend.hpp>

namespace kernel_test {

using qelcuda_test::device_buffer;
using qelcuda_test::kAsan;

// The status of the launch just made, then of the work it did.
inline void expect_ran() {
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the launch failed";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "the kernel failed";
}

inline unsigned ceil_div(unsigned a, unsigned b) { return (a + b - 1) / b; }

}  // namespace kernel_test
