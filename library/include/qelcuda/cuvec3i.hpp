/// @file
/// @brief cuvec3i, a vector of three 32-bit signed integers for host code and kernels.
///
/// cuvec3i: a vector of three 32-bit signed integers (x, y, z, in that order and nothing else) for
/// host code and kernels, with component-wise integer arithmetic; division truncates toward zero on
/// host and device alike. An out-of-range index gives x. A zero divisor, -2^31 / -1 and results
/// that do not fit in 32 bits are outside the contract and not checked. Compound operations read
/// their scalar once, so v /= v[0] divides every component by the old x. Every operation is
/// host-and-device and exact on both sides.
///
/// The members of the types are documented at their class templates (qelcuda::cuvec_detail).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "detail/cuvec_detail.hpp"

namespace qelcuda {

/// The vector of three 32-bit signed integers (x, y, z); its members are those of
/// cuvec_detail::vec3.
using cuvec3i = cuvec_detail::vec3<std::int32_t>;

static_assert(sizeof(cuvec3i) == 3 * sizeof(std::int32_t),
              "cuvec3i holds exactly its 3 components");
static_assert(std::is_trivially_copyable<cuvec3i>::value && std::is_standard_layout<cuvec3i>::value,
              "cuvec3i is a plain value that crosses to the device as raw bytes");
static_assert(offsetof(cuvec3i, z) == 2 * sizeof(std::int32_t),
              "cuvec3i components lie in the order x, y, z");

}  // namespace qelcuda
