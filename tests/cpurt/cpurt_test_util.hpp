// Helpers of the cpurt tests: an owning device buffer with whole-buffer copies in and out,
// and whether the build runs under AddressSanitizer.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "device_buffer.hpp"
#include "qelcu_backend.hpp"

namespace cpurt_test {

using qelcuda_test::device_buffer;
using qelcuda_test::kAsan;

}  // namespace cpurt_test
