/// @file
/// @brief Dot products, lengths, normalisation and rotations of the vector family; internal,
/// included through the public headers.
#pragma once

#include "cuvec_matrices.hpp"

namespace qelcuda {
namespace cuvec_detail {

/// @cond QELCU_INTERNAL

// ---------------------------------------------------------------------------------------
// Vector algebra

template <class T>
QELCU_HD T dot(const vec2<T>& a, const vec2<T>& b) {
  return a.x * b.x + a.y * b.y;
}
template <class T>
QELCU_HD T dot(const vec3<T>& a, const vec3<T>& b) {
  return (a.x * b.x + a.y * b.y) + a.z * b.z;
}
template <class T>
QELCU_HD T dot(const vec4<T>& a, const vec4<T>& b) {
  return ((a.x * b.x + a.y * b.y) + a.z * b.z) + a.w * b.w;
}

template <class T>
QELCU_HD bool is_zero(const vec2<T>& v) {
  return v.x == T(0) && v.y == T(0);
}
template <class T>
QELCU_HD bool is_zero(const vec3<T>& v) {
  return v.x == T(0) && v.y == T(0) && v.z == T(0);
}
template <class T>
QELCU_HD bool is_zero(const vec4<T>& v) {
  return v.x == T(0) && v.y == T(0) && v.z == T(0) && v.w == T(0);
}

// The length: the sum of squares in T, then a single-precision square root.
template <class V>
QELCU_HD auto norm(const V& v) -> decltype(dot(v, v)) {
  return length_from_squares(dot(v, v));
}

// v divided component-wise by its length when that is greater than zero; otherwise (zero
// or NaN length) the zero vector. An infinite length divides every component by +inf.
template <class V>
QELCU_HD V normalized(const V& v) {
  const auto n = norm(v);
  if (n > 0) return v / n;
  return V();
}

// The projection of a onto the direction of b: u (a . u) with u = normalized(b). When b
// normalises to the zero vector the result is the zero vector, whatever a holds.
template <class V>
QELCU_HD V projection(const V& a, const V& b) {
  const V u = normalized(b);
  if (is_zero(u)) return V();
  const auto d = dot(a, u);
  return u * d;
}

// The z component of the cross product of (a, 0) and (b, 0).
template <class T>
QELCU_HD T cross(const vec2<T>& a, const vec2<T>& b) {
  return a.x * b.y - a.y * b.x;
}

template <class T>
QELCU_HD vec3<T> cross(const vec3<T>& a, const vec3<T>& b) {
  return vec3<T>(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// The skew-symmetric matrix of v, rows (0, z, -y), (-z, 0, x), (y, -x, 0): the negative of
// the usual cross-product matrix, so hodge(v) w = w x v.
template <class T>
QELCU_HD mat<3, T> hodge(const vec3<T>& v) {
  return mat<3, T>(T(0), v.z, -v.y, -v.z, T(0), v.x, v.y, -v.x, T(0));
}

// The vector of the skew-symmetric part of M; hodge(hodge(v)) gives v back exactly unless
// doubling a component overflows.
template <class T>
QELCU_HD vec3<T> hodge(const mat<3, T>& a) {
  const T h = T(0.5);
  return vec3<T>((a.m[7] - a.m[5]) * h,   // (a12 - a21)
                 (a.m[2] - a.m[6]) * h,   // (a20 - a02)
                 (a.m[3] - a.m[1]) * h);  // (a01 - a10)
}

// R = I + sn K + (1 - cs) K^2 with K = hodge(normalized(axis)), built as R = 0; R += K sn;
// R -= K^2 cs; R += (K^2 + I). The sine and cosine are those of the angle rounded to
// single precision, in single precision. R v turns v about the axis by -angle (clockwise
// seen from the tip of the axis); v^T R turns it by +angle. An axis that normalises to the
// zero vector gives the identity, whatever the angle (NaN and infinite ones included).
template <class T>
QELCU_HD mat<3, T> rotation(const vec3<T>& axis, const T& angle) {
  const vec3<T> n = normalized(axis);
  const mat<3, T> eye = identity<3, T>();
  if (is_zero(n)) return eye;
  const mat<3, T> k = hodge(n);
  const float af = static_cast<float>(angle);
  const T sn = static_cast<T>(::sinf(af));
  const T cs = static_cast<T>(::cosf(af));
  mat<3, T> r;
  r += k * sn;
  const mat<3, T> k2 = k * k;
  r -= k2 * cs;
  r += (k2 + eye);
  return r;
}

// Rows (cs, -sn), (sn, cs) from the single-precision cosine and sine of the angle rounded to
// single precision: R v turns v counterclockwise by +angle.
template <class T>
QELCU_HD mat<2, T> rotation(const T& angle) {
  const float af = static_cast<float>(angle);
  const T sn = static_cast<T>(::sinf(af));
  const T cs = static_cast<T>(::cosf(af));
  return mat<2, T>(cs, -sn, sn, cs);
}

/// @endcond

}  // namespace cuvec_detail
}  // namespace qelcuda
