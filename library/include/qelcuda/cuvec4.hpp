/// @file
/// @brief Four-dimensional vectors and 4x4 matrices in double precision for host code and kernels:
/// cuvec4 and cumat4.
///
/// cuvec4 (components x, y, z, w) and cumat4, plain values holding nothing but their elements.
/// Storage is column-major: element (i, j) lies at storage index i + 4*j, so data() reads a00, a10,
/// a20, a30, a01, ... The sixteen-value constructor takes the elements row by row (a00, a01, a02,
/// a03, a10, ...), the pointer constructor in storage order. An out-of-range index gives the first
/// element. Sums of products run left to right in the order of the summation index; det is the
/// 24-term expansion in a fixed order; the inverse is the cofactors times 1/det and all +inf
/// whenever |det| <= 1e-7 (an absolute threshold) or det is NaN. The length is the double sum of
/// squares rounded to float with a float square root, so it has single-precision accuracy and
/// range. The free functions take their vectors by non-const reference and leave them unchanged.
/// Compound operations read their scalar once, so v /= v[0] divides every component by the old x.
/// Every function is host-and-device. A GPU may fuse a product and the following sum, so GPU
/// results may differ from host results in the last bit.
///
/// The members of the types are documented at their class templates (qelcuda::cuvec_detail).
#pragma once

#include <cstddef>
#include <type_traits>

#include "detail/cuvec_detail.hpp"

namespace qelcuda {

/// The double-precision 4-vector (x, y, z, w); its members are those of cuvec_detail::vec4.
using cuvec4 = cuvec_detail::vec4<double>;
/// The double-precision 4x4 matrix, column-major; its members are those of cuvec_detail::mat.
using cumat4 = cuvec_detail::mat<4, double>;

static_assert(sizeof(cuvec4) == 4 * sizeof(double), "cuvec4 holds exactly its 4 components");
static_assert(std::is_trivially_copyable<cuvec4>::value && std::is_standard_layout<cuvec4>::value,
              "cuvec4 is a plain value that crosses to the device as raw bytes");
static_assert(offsetof(cuvec4, w) == 3 * sizeof(double),
              "cuvec4 components lie in the order x, y, z, w");
static_assert(sizeof(cumat4) == 16 * sizeof(double), "cumat4 holds exactly its 16 elements");
static_assert(std::is_trivially_copyable<cumat4>::value && std::is_standard_layout<cumat4>::value,
              "cumat4 is a plain value that crosses to the device as raw bytes");
static_assert(offsetof(cumat4, m) == 0, "cumat4 storage starts at the object");

/// ((a.x b.x + a.y b.y) + a.z b.z) + a.w b.w
QELCU_HD inline double cuvec4_dot(cuvec4& a, cuvec4& b) { return cuvec_detail::dot(a, b); }

/// The length, with a single-precision square root.
QELCU_HD inline double cuvec4_norm(cuvec4& a) { return cuvec_detail::norm(a); }

/// a divided by its length, or (0, 0, 0, 0) when the length is 0 or NaN.
QELCU_HD inline cuvec4 cuvec4_normalize(cuvec4& a) { return cuvec_detail::normalized(a); }

/// The projection of a onto the direction of b; (0, 0, 0, 0) when b normalises to zero.
QELCU_HD inline cuvec4 cuvec4_proj(cuvec4& a, cuvec4& b) { return cuvec_detail::projection(a, b); }

}  // namespace qelcuda
