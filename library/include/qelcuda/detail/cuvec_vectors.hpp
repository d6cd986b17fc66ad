/// @file
/// @brief The vectors of 2, 3 and 4 components behind cuvec2 ... cuvec4i; internal, included
/// through the public headers (see detail/cuvec_detail.hpp for the family's rules).
#pragma once

#include <cmath>
#include <type_traits>

#include "../qelcu_backend.hpp"

namespace qelcuda {
/// @brief The class templates behind the vector and matrix types (cuvec2 ... cumat4f);
/// everything else here is internal.
namespace cuvec_detail {

/// @cond QELCU_INTERNAL
template <class T>
QELCU_HD constexpr T positive_infinity() {
  return static_cast<T>(__builtin_inff());
}

// The length of a vector from its sum of squares q: q rounded to single precision,
// square-rooted in single precision, widened back to T.
template <class T>
QELCU_HD T length_from_squares(const T& q) {
  return static_cast<T>(::sqrtf(static_cast<float>(q)));
}
/// @endcond

// ---------------------------------------------------------------------------------------
// Vectors

/// The vector of 2 components of type T behind cuvec2, cuvec2f and cuvec2i.
template <class T>
struct vec2 {
  /// @name Components
  ///@{

  /// The components, in this order and nothing else.
  T x, y;
  ///@}

  /// (0, 0).
  QELCU_HD constexpr vec2() : x(0), y(0) {}
  /// (x, y).
  QELCU_HD constexpr vec2(const T& x_, const T& y_) : x(x_), y(y_) {}

  /// @name Components by index
  ///@{

  /// 1 gives y; every other index, negative ones included, gives x.
  QELCU_HD T& operator[](int i) { return i == 1 ? y : x; }
  QELCU_HD const T& operator[](int i) const { return i == 1 ? y : x; }
  ///@}

  /// @name Component-wise arithmetic
  ///@{

  /// The component-wise sum, difference, product and quotient (not a dot product).
  QELCU_HD vec2 operator+(const vec2& o) const { return vec2(x + o.x, y + o.y); }
  QELCU_HD vec2 operator-(const vec2& o) const { return vec2(x - o.x, y - o.y); }
  QELCU_HD vec2 operator*(const vec2& o) const { return vec2(x * o.x, y * o.y); }
  QELCU_HD vec2 operator/(const vec2& o) const { return vec2(x / o.x, y / o.y); }
  ///@}

  /// @name Compound assignment
  ///@{

  /// += and -= add and subtract another vector component-wise; *= and /= multiply and
  /// divide every component by a scalar read once before the first component changes.
  QELCU_HD vec2& operator+=(const vec2& o) {
    x += o.x;
    y += o.y;
    return *this;
  }
  QELCU_HD vec2& operator-=(const vec2& o) {
    x -= o.x;
    y -= o.y;
    return *this;
  }
  QELCU_HD vec2& operator*=(const T& s) {
    const T f = s;  // s may be a component of this vector
    x *= f;
    y *= f;
    return *this;
  }
  QELCU_HD vec2& operator/=(const T& s) {
    const T f = s;
    x /= f;
    y /= f;
    return *this;
  }
  ///@}

  /// @name Arithmetic with a scalar
  ///@{

  /// v * s and s * v multiply every component, v / s divides every component by s (a true
  /// division), s / v divides s by every component; unary - flips every sign (+0.0 becomes
  /// -0.0).
  friend QELCU_HD vec2 operator*(const vec2& v, const T& s) { return vec2(v.x * s, v.y * s); }
  friend QELCU_HD vec2 operator*(const T& s, const vec2& v) { return vec2(s * v.x, s * v.y); }
  friend QELCU_HD vec2 operator/(const vec2& v, const T& s) { return vec2(v.x / s, v.y / s); }
  friend QELCU_HD vec2 operator/(const T& s, const vec2& v) { return vec2(s / v.x, s / v.y); }
  friend QELCU_HD vec2 operator-(const vec2& v) { return vec2(-v.x, -v.y); }
  ///@}
};

/// The vector of 3 components of type T behind cuvec3, cuvec3f and cuvec3i.
template <class T>
struct vec3 {
  /// @name Components
  ///@{

  /// The components, in this order and nothing else.
  T x, y, z;
  ///@}

  /// (0, 0, 0).
  QELCU_HD constexpr vec3() : x(0), y(0), z(0) {}
  /// (x, y, z).
  QELCU_HD constexpr vec3(const T& x_, const T& y_, const T& z_) : x(x_), y(y_), z(z_) {}

  /// @name Components by index
  ///@{

  /// 1 gives y, 2 gives z; every other index, negative ones included, gives x.
  QELCU_HD T& operator[](int i) { return i == 1 ? y : (i == 2 ? z : x); }
  QELCU_HD const T& operator[](int i) const { return i == 1 ? y : (i == 2 ? z : x); }
  ///@}

  /// @name Component-wise arithmetic
  ///@{

  /// The component-wise sum, difference, product and quotient (not a dot product).
  QELCU_HD vec3 operator+(const vec3& o) const { return vec3(x + o.x, y + o.y, z + o.z); }
  QELCU_HD vec3 operator-(const vec3& o) const { return vec3(x - o.x, y - o.y, z - o.z); }
  QELCU_HD vec3 operator*(const vec3& o) const { return vec3(x * o.x, y * o.y, z * o.z); }
  QELCU_HD vec3 operator/(const vec3& o) const { return vec3(x / o.x, y / o.y, z / o.z); }
  ///@}

  /// @name Compound assignment
  ///@{

  /// += and -= add and subtract another vector component-wise; *= and /= multiply and
  /// divide every component by a scalar read once before the first component changes.
  QELCU_HD vec3& operator+=(const vec3& o) {
    x += o.x;
    y += o.y;
    z += o.z;
    return *this;
  }
  QELCU_HD vec3& operator-=(const vec3& o) {
    x -= o.x;
    y -= o.y;
    z -= o.z;
    return *this;
  }
  QELCU_HD vec3& operator*=(const T& s) {
    const T f = s;  // s may be a component of this vector
    x *= f;
    y *= f;
    z *= f;
    return *this;
  }
  QELCU_HD vec3& operator/=(const T& s) {
    const T f = s;
    x /= f;
    y /= f;
    z /= f;
    return *this;
  }
  ///@}

  /// @name Arithmetic with a scalar
  ///@{

  /// v * s and s * v multiply every component, v / s divides every component by s (a true
  /// division), s / v divides s by every component; unary - flips every sign (+0.0 becomes
  /// -0.0).
  friend QELCU_HD vec3 operator*(const vec3& v, const T& s) {
    return vec3(v.x * s, v.y * s, v.z * s);
  }
  friend QELCU_HD vec3 operator*(const T& s, const vec3& v) {
    return vec3(s * v.x, s * v.y, s * v.z);
  }
  friend QELCU_HD vec3 operator/(const vec3& v, const T& s) {
    return vec3(v.x / s, v.y / s, v.z / s);
  }
  friend QELCU_HD vec3 operator/(const T& s, const vec3& v) {
    return vec3(s / v.x, s / v.y, s / v.z);
  }
  friend QELCU_HD vec3 operator-(const vec3& v) { return vec3(-v.x, -v.y, -v.z); }
  ///@}
};

/// The vector of 4 components of type T behind cuvec4, cuvec4f and cuvec4i.
template <class T>
struct vec4 {
  /// @name Components
  ///@{

  /// The components, in this order and nothing else.
  T x, y, z, w;
  ///@}

  /// (0, 0, 0, 0).
  QELCU_HD constexpr vec4() : x(0), y(0), z(0), w(0) {}
  /// (x, y, z, w).
  QELCU_HD constexpr vec4(const T& x_, const T& y_, const T& z_, const T& w_)
      : x(x_), y(y_), z(z_), w(w_) {}

  /// @name Components by index
  ///@{

  /// 1 gives y, 2 gives z, 3 gives w; every other index, negative ones included, gives x.
  QELCU_HD T& operator[](int i) { return i == 1 ? y : (i == 2 ? z : (i == 3 ? w : x)); }
  QELCU_HD const T& operator[](int i) const { return i == 1 ? y : (i == 2 ? z : (i == 3 ? w : x)); }
  ///@}

  /// @name Component-wise arithmetic
  ///@{

  /// The component-wise sum, difference, product and quotient (not a dot product).
  QELCU_HD vec4 operator+(const vec4& o) const { return vec4(x + o.x, y + o.y, z + o.z, w + o.w); }
  QELCU_HD vec4 operator-(const vec4& o) const { return vec4(x - o.x, y - o.y, z - o.z, w - o.w); }
  QELCU_HD vec4 operator*(const vec4& o) const { return vec4(x * o.x, y * o.y, z * o.z, w * o.w); }
  QELCU_HD vec4 operator/(const vec4& o) const { return vec4(x / o.x, y / o.y, z / o.z, w / o.w); }
  ///@}

  /// @name Compound assignment
  ///@{

  /// += and -= add and subtract another vector component-wise; *= and /= multiply and
  /// divide every component by a scalar read once before the first component changes.
  QELCU_HD vec4& operator+=(const vec4& o) {
    x += o.x;
    y += o.y;
    z += o.z;
    w += o.w;
    return *this;
  }
  QELCU_HD vec4& operator-=(const vec4& o) {
    x -= o.x;
    y -= o.y;
    z -= o.z;
    w -= o.w;
    return *this;
  }
  QELCU_HD vec4& operator*=(const T& s) {
    const T f = s;  // s may be a component of this vector
    x *= f;
    y *= f;
    z *= f;
    w *= f;
    return *this;
  }
  QELCU_HD vec4& operator/=(const T& s) {
    const T f = s;
    x /= f;
    y /= f;
    z /= f;
    w /= f;
    return *this;
  }
  ///@}

  /// @name Arithmetic with a scalar
  ///@{

  /// v * s and s * v multiply every component, v / s divides every component by s (a true
  /// division), s / v divides s by every component; unary - flips every sign (+0.0 becomes
  /// -0.0).
  friend QELCU_HD vec4 operator*(const vec4& v, const T& s) {
    return vec4(v.x * s, v.y * s, v.z * s, v.w * s);
  }
  friend QELCU_HD vec4 operator*(const T& s, const vec4& v) {
    return vec4(s * v.x, s * v.y, s * v.z, s * v.w);
  }
  friend QELCU_HD vec4 operator/(const vec4& v, const T& s) {
    return vec4(v.x / s, v.y / s, v.z / s, v.w / s);
  }
  friend QELCU_HD vec4 operator/(const T& s, const vec4& v) {
    return vec4(s / v.x, s / v.y, s / v.z, s / v.w);
  }
  friend QELCU_HD vec4 operator-(const vec4& v) { return vec4(-v.x, -v.y, -v.z, -v.w); }
  ///@}
};

/// @cond QELCU_INTERNAL
template <int N, class T>
struct vec_of;
template <class T>
struct vec_of<2, T> {
  using type = vec2<T>;
};
template <class T>
struct vec_of<3, T> {
  using type = vec3<T>;
};
template <class T>
struct vec_of<4, T> {
  using type = vec4<T>;
};
/// @endcond

}  // namespace cuvec_detail
}  // namespace qelcuda
