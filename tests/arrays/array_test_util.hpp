// Small helpers of the array tests: the device buffers and device copies of
// device_images.hpp under the names the array tests use, and a float's bits.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <qelcuda/qelcu_backend.hpp>

#include "device_images.hpp"

namespace arrays_test {

using device_images::device_buffer;
using device_images::read_device;

inline std::uint32_t bits_of(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

}  // namespace arrays_test
