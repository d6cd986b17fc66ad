/// @file
/// @brief Three-dimensional vectors and 3x3 matrices in single precision for host code and kernels:
/// cuvec3f and cumat3f.
///
/// cuvec3f (components x, y, z) and cumat3f, plain values holding nothing but their elements.
/// Storage is column-major: element (i, j) lies at storage index i + 3*j, so data() reads a00, a10,
/// a20, a01, ... The nine-value constructor takes the elements row by row (a00, a01, a02, a10,
/// ...), the pointer constructor in storage order. An out-of-range index gives the first element.
/// Sums of products run left to right in the order of the summation index; det is the rule of
/// Sarrus accumulated from zero; the inverse is the cofactors times 1/det, all +inf when det == 0
/// (NaN when det is NaN). Compound operations read their scalar once, so v /= v[0] divides every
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

/// The single-precision 3-vector (x, y, z); its members are those of cuvec_detail::vec3.
using cuvec3f = cuvec_detail::vec3<float>;
/// The single-precision 3x3 matrix, column-major; its members are those of cuvec_detail::mat.
using cumat3f = cuvec_detail::mat<3, float>;

static_assert(sizeof(cuvec3f) == 3 * sizeof(float), "cuvec3f holds exactly its 3 components");
static_assert(std::is_trivially_copyable<cuvec3f>::value && std::is_standard_layout<cuvec3f>::value,
              "cuvec3f is a plain value that crosses to the device as raw bytes");
static_assert(offsetof(cuvec3f, z) == 2 * sizeof(float),
              "cuvec3f components lie in the order x, y, z");
static_assert(sizeof(cumat3f) == 9 * sizeof(float), "cumat3f holds exactly its 9 elements");
static_assert(std::is_trivially_copyable<cumat3f>::value && std::is_standard_layout<cumat3f>::value,
              "cumat3f is a plain value that crosses to the device as raw bytes");
static_assert(offsetof(cumat3f, m) == 0, "cumat3f storage starts at the object");

/// (a.x b.x + a.y b.y) + a.z b.z
QELCU_HD inline float cuvec3f_dot(const cuvec3f& a, const cuvec3f& b) {
  return cuvec_detail::dot(a, b);
}

/// (a.y b.z - a.z b.y, a.z b.x - a.x b.z, a.x b.y - a.y b.x)
QELCU_HD inline cuvec3f cuvec3f_cross(const cuvec3f& a, const cuvec3f& b) {
  return cuvec_detail::cross(a, b);
}

/// The length: the float sum of squares and its float square root.
QELCU_HD inline float cuvec3f_norm(const cuvec3f& a) { return cuvec_detail::norm(a); }

/// a divided by its length, or (0, 0, 0) when the length is 0 or NaN (a squared length below
/// single-precision range counts as 0); an infinite length divides every component by +inf.
QELCU_HD inline cuvec3f cuvec3f_normalize(const cuvec3f& a) { return cuvec_detail::normalized(a); }

/// The projection of a onto the direction of b; (0, 0, 0) when b normalises to (0, 0, 0).
QELCU_HD inline cuvec3f cuvec3f_proj(const cuvec3f& a, const cuvec3f& b) {
  return cuvec_detail::projection(a, b);
}

/// @name hodge_dual (cuvec3f, cumat3f)
///@{

/// The skew-symmetric matrix of v, rows (0, z, -y), (-z, 0, x), (y, -x, 0): hodge_dual(v) w
/// is w x v. Back from a matrix: ((a12 - a21) / 2, (a20 - a02) / 2, (a01 - a10) / 2), so
/// hodge_dual(hodge_dual(v)) == v exactly unless doubling a component overflows.
QELCU_HD inline cumat3f hodge_dual(const cuvec3f& v) { return cuvec_detail::hodge(v); }
QELCU_HD inline cuvec3f hodge_dual(const cumat3f& a) { return cuvec_detail::hodge(a); }
///@}

/// The identity matrix.
QELCU_HD inline cumat3f cumat3f_eye() { return cuvec_detail::identity<3, float>(); }
/// The zero matrix.
QELCU_HD inline cumat3f cumat3f_zeros() { return cumat3f(); }

/// The Rodrigues matrix I + sn K + (1 - cs) K^2 with K = hodge_dual(normalised axis) and sn,
/// cs the single-precision sine and cosine of the angle. R v turns v about the
/// axis by -angle (clockwise seen from the tip of the axis); v^T R turns it by +angle. Axis
/// (0, 0, 1), angle pi/2 gives rows (0, 1, 0), (-1, 0, 0), (0, 0, 1). An axis that normalises
/// to the zero vector gives exactly the identity, whatever the angle.
QELCU_HD inline cumat3f rotmat_from_axisangle(const cuvec3f& axis, const float& angle) {
  return cuvec_detail::rotation(axis, angle);
}

/// Host-only entry point of the module's self-test; it has nothing to run.
inline void test_cudavectf_logic1() {}

}  // namespace qelcuda
