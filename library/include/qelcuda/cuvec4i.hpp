/// @file
/// @brief cuvec4i, a vector of four 32-bit signed integers for host code and kernels.
///
/// cuvec4i: a vector of four 32-bit signed integers (x, y, z, w, in that order and nothing else)
/// for host code and kernels, with component-wise integer arithmetic; division truncates toward
/// zero on host and device alike. An out-of-range index gives x. A zero divisor, -2^31 / -1 and
/// results that do not fit in 32 bits are outside the contract and not checked. Compound operations
/// read their scalar once, so v /= v[0] divides every component by the old x. Every operation is
/// host-and-device and exact on both sides.
///
/// The members of the types are documented at their class templates (qelcuda::cuvec_detail).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "detail/cuvec_detail.hpp"

namespace qelcuda {

/// The vector of four 32-bit signed integers (x, y, z, w); its members are those of
/// cuvec_detail::vec4.
using cuvec4i = cuvec_detail::vec4<std::int32_t>;

static_assert(sizeof(cuvec4i) == 4 * sizeof(std::int32_t),
              "cuvec4i holds exactly its 4 components");
static_assert(std::is_trivially_copyable<cuvec4i>::value && std::is_standard_layout<cuvec4i>::value,
              "cuvec4i is a plain value that crosses to the device as raw bytes");
static_assert(offsetof(cuvec4i, w) == 3 * sizeof(std::int32_t),
              "cuvec4i components lie in the order x, y, z, w");

}  // namespace qelcuda
