/// @file
/// @brief Two-dimensional vectors and 2x2 matrices in single precision for host code and kernels:
/// cuvec2f and cumat2f.
///
/// cuvec2f (components x, y) and cumat2f, plain values holding nothing but their elements. Storage
/// is column-major: element (i, j) lies at storage index i + 2*j, so data() reads a00, a10, a01,
/// a11. The four-value constructor takes the elements row by row (a00, a01, a10, a11), the pointer
/// constructor in storage order. An out-of-range index gives the first element. The inverse divides
/// each adjugate element by det and is all +inf when det == 0. cumat2f_rot_from_angle turns
/// counterclockwise. Compound operations read their scalar once, so v /= v[0] divides every
/// component by the old x. Every function is host-and-device. A GPU may fuse a product and the
/// following sum and its single-precision sine and cosine may differ from the host's, so GPU
/// results may differ from host results in the last bit.
///
/// The members of the types are documented at their class templates (qelcuda::cuvec_detail).
#pragma once

#include <cstddef>
#include <type_traits>

#include "detail/cuvec_detail.hpp"

namespace qelcuda {

/// The single-precision 2-vector (x, y); its members are those of cuvec_detail::vec2.
using cuvec2f = cuvec_detail::vec2<float>;
/// The single-precision 2x2 matrix, column-major; its members are those of cuvec_detail::mat.
using cumat2f = cuvec_detail::mat<2, float>;

static_assert(sizeof(cuvec2f) == 2 * sizeof(float), "cuvec2f holds exactly its 2 components");
static_assert(std::is_trivially_copyable<cuvec2f>::value && std::is_standard_layout<cuvec2f>::value,
              "cuvec2f is a plain value that crosses to the device as raw bytes");
static_assert(offsetof(cuvec2f, y) == 1 * sizeof(float),
              "cuvec2f components lie in the order x, y");
static_assert(sizeof(cumat2f) == 4 * sizeof(float), "cumat2f holds exactly its 4 elements");
static_assert(std::is_trivially_copyable<cumat2f>::value && std::is_standard_layout<cumat2f>::value,
              "cumat2f is a plain value that crosses to the device as raw bytes");
static_assert(offsetof(cumat2f, m) == 0, "cumat2f storage starts at the object");

/// a.x b.x + a.y b.y
QELCU_HD inline float cuvec2f_dot(const cuvec2f& a, const cuvec2f& b) {
  return cuvec_detail::dot(a, b);
}

/// a.x b.y - a.y b.x: the z component of the cross product of (a, 0) and (b, 0).
QELCU_HD inline float cuvec2f_cross(const cuvec2f& a, const cuvec2f& b) {
  return cuvec_detail::cross(a, b);
}

/// The length.
QELCU_HD inline float cuvec2f_norm(const cuvec2f& a) { return cuvec_detail::norm(a); }

/// a divided by its length, or (0, 0) when the length is 0 or NaN.
QELCU_HD inline cuvec2f cuvec2f_normalize(const cuvec2f& a) { return cuvec_detail::normalized(a); }

/// The projection of a onto the direction of b; (0, 0) when b normalises to (0, 0).
QELCU_HD inline cuvec2f cuvec2f_proj(const cuvec2f& a, const cuvec2f& b) {
  return cuvec_detail::projection(a, b);
}

/// Rows (cs, -sn), (sn, cs) with the single-precision cosine and sine of the angle:
/// R v turns v counterclockwise by +angle (the opposite sense of rotmat_from_axisangle about z).
QELCU_HD inline cumat2f cumat2f_rot_from_angle(const float& angle) {
  return cuvec_detail::rotation(angle);
}

/// Host-only entry point of the module's self-test; it has nothing to run.
inline void test_cuvec2f_1() {}

}  // namespace qelcuda
