// Library-wide constants, seen with the same values by host code and device code (where
// they are device constants): default launch sizes, status codes, NaN, infinity and pi.
//
// Host code uses them as ordinary constants. Under nvcc each one is also a device variable,
// and a host conditional whose two arms are such variables (c ? qelcu_success :
// qelcu_failure) reads their host copies, which hold the same values, but draws nvcc's
// warning 20091; write it with if/else or return the values separately.
#pragma once

#include <cstdint>

#include "qelcu_backend.hpp"

namespace qelcuda {

QELCU_DEVCONST constexpr std::int32_t qelcu_defnblocks = 256;    // blocks in a default grid
QELCU_DEVCONST constexpr std::int32_t qelcu_defnthreads = 512;   // threads in a default block
QELCU_DEVCONST constexpr std::int32_t qelcu_defcputhreads = 8;   // default CPU worker threads

// Status codes returned by the library's operations.
QELCU_DEVCONST constexpr std::int32_t qelcu_success = 1;
QELCU_DEVCONST constexpr std::int32_t qelcu_meh = 0;
QELCU_DEVCONST constexpr std::int32_t qelcu_failure = -1;

QELCU_DEVCONST constexpr double nan = __builtin_nan("");    // 0x7FF8000000000000
QELCU_DEVCONST constexpr float fnan = __builtin_nanf("");   // 0x7FC00000
QELCU_DEVCONST constexpr double inf = __builtin_inf();      // 0x7FF0000000000000
QELCU_DEVCONST constexpr float finf = __builtin_inff();     // 0x7F800000

// pi is one unit in the last place above the double nearest to pi (0x400921FB54442D19);
// every quantity derived from it inherits that last bit. pif is the float nearest to pi.
QELCU_DEVCONST constexpr double pi = 3.1415926535897936;
QELCU_DEVCONST constexpr float pif = 3.14159274f;

}  // namespace qelcuda
