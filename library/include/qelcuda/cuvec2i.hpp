/// @file
/// @brief cuvec2i, a vector of two 32-bit signed integers for host code and kernels.
///
/// cuvec2i: a vector of two 32-bit signed integers (x, y, in that order and nothing else) for host
/// code and kernels, with component-wise integer arithmetic; division truncates toward zero on host
/// and device alike. An out-of-range index gives x. A zero divisor, -2^31 / -1 and results that do
/// not fit in 32 bits are outside the contract and not checked. Compound operations read their
/// scalar once, so v /= v[0] divides every component by the old x. Every operation is
/// host-and-device and exact on both sides.
///
/// The members of the types are documented at their class templates (qelcuda::cuvec_detail).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "detail/cuvec_detail.hpp"

namespace qelcuda {

/// The vector of two 32-bit signed integers (x, y); its members are those of cuvec_detail::vec2.
using cuvec2i = cuvec_detail::vec2<std::int32_t>;

static_assert(sizeof(cuvec2i) == 2 * sizeof(std::int32_t),
              "cuvec2i holds exactly its 2 components");
static_assert(std::is_trivially_copyable<cuvec2i>::value && std::is_standard_layout<cuvec2i>::value,
              "cuvec2i is a plain value that crosses to the device as raw bytes");
static_assert(offsetof(cuvec2i, y) == 1 * sizeof(std::int32_t),
              "cuvec2i components lie in the order x, y");

}  // namespace qelcuda
