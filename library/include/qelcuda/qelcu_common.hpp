/// @file
/// @brief Library-wide constants: default launch sizes, status codes, NaN, infinity and pi.
///
/// The constants are seen with the same values by host code and device code (where they are
/// device constants).
///
/// The integer constants are plain compile-time constants: device code uses their values
/// directly, and host code may take them as lvalues (`c ? qelcu_success : qelcu_failure`)
/// without reading a device variable. The floating constants are device variables as well
/// under nvcc, so device code may also bind them to references (`qelcuda::min(x, pi)`).
#pragma once

#include <climits>
#include <cstdint>
#include <type_traits>

#include "qelcu_backend.hpp"

/// @brief The library: constants, containers, vectors, matrices and scalar helpers; random
/// numbers, complex numbers and utilities live in the nested namespaces.
namespace qelcuda {

inline constexpr std::int32_t qelcu_defnblocks = 256;    ///< blocks in a default grid
inline constexpr std::int32_t qelcu_defnthreads = 512;   ///< threads in a default block
inline constexpr std::int32_t qelcu_defcputhreads = 8;   ///< default CPU worker threads

/// @name Status codes
/// Status codes returned by the library's operations.
///@{
inline constexpr std::int32_t qelcu_success = 1;    ///< the operation succeeded
inline constexpr std::int32_t qelcu_meh = 0;        ///< neither success nor failure
inline constexpr std::int32_t qelcu_failure = -1;   ///< the operation failed
///@}

QELCU_DEVCONST constexpr double nan = __builtin_nan("");    ///< quiet NaN, 0x7FF8000000000000
QELCU_DEVCONST constexpr float fnan = __builtin_nanf("");   ///< quiet NaN, 0x7FC00000
QELCU_DEVCONST constexpr double inf = __builtin_inf();      ///< +infinity, 0x7FF0000000000000
QELCU_DEVCONST constexpr float finf = __builtin_inff();     ///< +infinity, 0x7F800000

/// The library's pi: one unit in the last place above the double nearest to pi
/// (0x400921FB54442D19); every quantity derived from it inherits that last bit.
QELCU_DEVCONST constexpr double pi = 3.1415926535897936;
/// The float nearest to pi (0x40490FDB).
QELCU_DEVCONST constexpr float pif = 3.14159274f;

/// @cond QELCU_INTERNAL
namespace detail {

// Integer types other than int whose values need not fit in an int: the count parameter of
// an overload that refuses such values instead of truncating them.
template <typename N>
inline constexpr bool wide_count_v =
    std::is_integral<N>::value && !std::is_same<N, bool>::value && !std::is_same<N, int>::value &&
    (sizeof(N) > sizeof(int) || (sizeof(N) == sizeof(int) && std::is_unsigned<N>::value));

template <typename N>
using if_wide_count = std::enable_if_t<wide_count_v<N>, int>;

template <typename N>
constexpr bool fits_int(N n) {
  if constexpr (std::is_signed<N>::value) {
    return n >= static_cast<N>(INT_MIN) && n <= static_cast<N>(INT_MAX);
  } else {
    return n <= static_cast<N>(INT_MAX);
  }
}

}  // namespace detail
/// @endcond

}  // namespace qelcuda
