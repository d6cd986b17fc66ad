/// @file
/// @brief Four-dimensional vectors and 4x4 matrices in single precision for host code and kernels:
/// cuvec4f and cumat4f.
///
/// cuvec4f (components x, y, z, w) and cumat4f, plain values holding nothing but their elements.
/// Storage is column-major: element (i, j) lies at storage index i + 4*j, so data() reads a00, a10,
/// a20, a30, a01, ... The sixteen-value constructor takes the elements row by row (a00, a01, a02,
/// a03, a10, ...), the pointer constructor in storage order. An out-of-range index gives the first
/// element. Sums of products run left to right in the order of the summation index; det is the
/// 24-term expansion in a fixed order; the inverse is the cofactors times 1/det and all +inf
/// whenever det, widened to double, has |det| <= 1e-7 (an absolute threshold) or is NaN. The free
/// functions take their vectors by non-const reference and leave them unchanged. Compound
/// operations read their scalar once, so v /= v[0] divides every component by the old x. Every
/// function is host-and-device. A GPU may fuse a product and the following sum, so GPU results may
/// differ from host results in the last bit.
///
/// The members of the types are documented at their class templates (qelcuda::cuvec_detail).
#pragma once

#include <cstddef>
#include <type_traits>

#include "detail/cuvec_detail.hpp"

namespace qelcuda {

/// The single-precision 4-vector (x, y, z, w); its members are those of cuvec_detail::vec4.
using cuvec4f = cuvec_detail::vec4<float>;
/// The single-precision 4x4 matrix, column-major; its members are those of cuvec_detail::mat.
using cumat4f = cuvec_detail::mat<4, float>;

static_assert(sizeof(cuvec4f) == 4 * sizeof(float), "cuvec4f holds exactly its 4 components");
static_assert(std::is_trivially_copyable<cuvec4f>::value && std::is_standard_layout<cuvec4f>::value,
              "cuvec4f is a plain value that crosses to the device as raw bytes");
static_assert(offsetof(cuvec4f, w) == 3 * sizeof(float),
              "cuvec4f components lie in the order x, y, z, w");
static_assert(sizeof(cumat4f) == 16 * sizeof(float), "cumat4f holds exactly its 16 elements");
static_assert(std::is_trivially_copyable<cumat4f>::value && std::is_standard_layout<cumat4f>::value,
              "cumat4f is a plain value that crosses to the device as raw bytes");
static_assert(offsetof(cumat4f, m) == 0, "cumat4f storage starts at the object");

/// ((a.x b.x + a.y b.y) + a.z b.z) + a.w b.w
QELCU_HD inline float cuvec4f_dot(cuvec4f& a, cuvec4f& b) { return cuvec_detail::dot(a, b); }

/// The length.
QELCU_HD inline float cuvec4f_norm(cuvec4f& a) { return cuvec_detail::norm(a); }

/// a divided by its length, or (0, 0, 0, 0) when the length is 0 or NaN.
QELCU_HD inline cuvec4f cuvec4f_normalize(cuvec4f& a) { return cuvec_detail::normalized(a); }

/// The projection of a onto the direction of b; (0, 0, 0, 0) when b normalises to zero.
QELCU_HD inline cuvec4f cuvec4f_proj(cuvec4f& a, cuvec4f& b) {
  return cuvec_detail::projection(a, b);
}

}  // namespace qelcuda
