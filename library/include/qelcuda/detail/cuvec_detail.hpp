/// @file
/// @brief The generic definitions of the small vector and matrix family; include the public
/// headers (cuvec2.hpp ... cuvec4i.hpp), never this file.
///
/// The public headers cuvec2.hpp, cuvec2f.hpp, cuvec2i.hpp, cuvec3.hpp, ... cuvec4i.hpp name
/// these class templates as cuvec2, cumat2, cuvec2f, ...; the reference documents the
/// members here, under the templates' own names. Nothing else of the namespace
/// qelcuda::cuvec_detail is public interface, and it may change without notice.
///
/// ### Shared rules of the family
/// Every function here is host-and-device and inline.
/// - Vectors hold their components x, y (, z (, w)) in that order and nothing else; matrices
///   hold N*N elements in one array m in column-major order: element (i, j), row i and
///   column j, lies at m[i + N*j].
/// - The element constructor of a matrix reads its arguments row by row (a00, a01, ...), the
///   pointer constructor reads the pointer in storage order.
/// - An out-of-range index reads or writes the first element (x, or storage element 0); for
///   (i, j) only the combined index i + N*j is checked, computed without overflow.
/// - Every sum of products is accumulated left to right in the order of the summation index,
///   each product rounded on its own (the host compiles with fp-contract off; a GPU may fuse
///   a product and the following sum, so its results may differ in the last bit).
/// - The length is the sum of squares rounded to single precision and square-rooted there,
///   so the double types' lengths carry single-precision accuracy and range.
/// - A compound operation with a scalar (v *= s, m /= s) reads the scalar once before the
///   first element changes, so v /= v[0] divides every component by the old x.
/// - Nothing is checked or reported: degenerate inputs give the defined values documented
///   at each function (zero vectors, all-infinite inverses, the identity rotation).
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

// ---------------------------------------------------------------------------------------
// Matrices

template <int N, class T>
struct mat;

template <class T>
QELCU_HD T determinant(const mat<2, T>& a);
template <class T>
QELCU_HD T determinant(const mat<3, T>& a);
template <class T>
QELCU_HD T determinant(const mat<4, T>& a);
template <class T>
QELCU_HD mat<2, T> inverse_of(const mat<2, T>& a);
template <class T>
QELCU_HD mat<3, T> inverse_of(const mat<3, T>& a);
template <class T>
QELCU_HD mat<4, T> inverse_of(const mat<4, T>& a);
/// @endcond

/// The N x N matrix of elements of type T behind cumat2, cumat2f, cumat3, cumat3f, cumat4 and
/// cumat4f: N*N elements in column-major storage, element (i, j) at m[i + N*j].
template <int N, class T>
struct mat {
  static_assert(N >= 2 && N <= 4, "the family has 2x2, 3x3 and 4x4 matrices");

  T m[N * N];  ///< column-major: element (i, j) at m[i + N*j]

  /// The zero matrix.
  QELCU_HD constexpr mat() : m{} {}

  /// @name Element constructors
  ///@{

  /// The N*N elements row by row (a00, a01, ..., a10, ...), transposed into column-major
  /// storage; each form exists for its own N only.
  template <int D = N, typename std::enable_if<D == 2, int>::type = 0>
  QELCU_HD mat(const T& a00, const T& a01, const T& a10, const T& a11) : m{a00, a10, a01, a11} {}

  template <int D = N, typename std::enable_if<D == 3, int>::type = 0>
  QELCU_HD mat(const T& a00, const T& a01, const T& a02, const T& a10, const T& a11, const T& a12,
               const T& a20, const T& a21, const T& a22)
      : m{a00, a10, a20, a01, a11, a21, a02, a12, a22} {}

  template <int D = N, typename std::enable_if<D == 4, int>::type = 0>
  QELCU_HD mat(const T& a00, const T& a01, const T& a02, const T& a03, const T& a10, const T& a11,
               const T& a12, const T& a13, const T& a20, const T& a21, const T& a22, const T& a23,
               const T& a30, const T& a31, const T& a32, const T& a33)
      : m{a00, a10, a20, a30, a01, a11, a21, a31, a02, a12, a22, a32, a03, a13, a23, a33} {}
  ///@}

  /// Storage element k takes p[k]: a matrix built from another one's data() is a copy of it.
  QELCU_HD explicit mat(const T* p) : m{} {
    for (int k = 0; k < N * N; ++k) m[k] = p[k];
  }

  /// @name Elements by storage index
  ///@{

  /// Storage element k for 0 <= k < N*N; every other value gives storage element 0.
  QELCU_HD T& operator[](int k) { return m[checked(k)]; }
  QELCU_HD const T& operator[](int k) const { return m[checked(k)]; }
  ///@}

  /// @name Elements by row and column
  ///@{

  /// Element (i, j): storage index i + N*j under the rule of operator[]; only the combined
  /// index is checked, so (N, 0) reaches element (0, 1). at() is the same and reports
  /// nothing.
  QELCU_HD T& operator()(int i, int j) { return m[combined(i, j)]; }
  QELCU_HD const T& operator()(int i, int j) const { return m[combined(i, j)]; }
  QELCU_HD T& at(int i, int j) { return m[combined(i, j)]; }
  QELCU_HD const T& at(int i, int j) const { return m[combined(i, j)]; }
  ///@}

  /// @name Storage
  ///@{

  /// A pointer to storage element 0.
  QELCU_HD T* data() { return m; }
  QELCU_HD const T* data() const { return m; }
  ///@}

  /// @name Element-wise sum and difference
  ///@{

  /// The element-wise sum and difference of two matrices.
  QELCU_HD mat operator+(const mat& o) const {
    mat r;
    for (int k = 0; k < N * N; ++k) r.m[k] = m[k] + o.m[k];
    return r;
  }
  QELCU_HD mat operator-(const mat& o) const {
    mat r;
    for (int k = 0; k < N * N; ++k) r.m[k] = m[k] - o.m[k];
    return r;
  }
  ///@}

  /// The matrix product this x o: p(i, j) = ((a(i,0) b(0,j) + a(i,1) b(1,j)) + ...).
  QELCU_HD mat operator*(const mat& o) const {
    mat r;
    for (int j = 0; j < N; ++j) {
      for (int i = 0; i < N; ++i) {
        T s = m[i] * o.m[N * j];
        for (int k = 1; k < N; ++k) s = s + m[i + N * k] * o.m[k + N * j];
        r.m[i + N * j] = s;
      }
    }
    return r;
  }

  /// @name Compound assignment
  ///@{

  /// += and -= work element-wise with another matrix; *= and /= multiply and divide every
  /// element by a scalar read once before the first element changes.
  QELCU_HD mat& operator+=(const mat& o) {
    for (int k = 0; k < N * N; ++k) m[k] += o.m[k];
    return *this;
  }
  QELCU_HD mat& operator-=(const mat& o) {
    for (int k = 0; k < N * N; ++k) m[k] -= o.m[k];
    return *this;
  }
  QELCU_HD mat& operator*=(const T& s) {
    const T f = s;  // s may be an element of this matrix
    for (int k = 0; k < N * N; ++k) m[k] *= f;
    return *this;
  }
  QELCU_HD mat& operator/=(const T& s) {
    const T f = s;
    for (int k = 0; k < N * N; ++k) m[k] /= f;
    return *this;
  }
  ///@}

  /// this = this x o, from the values both held before the call (m *= m squares m).
  QELCU_HD mat& operator*=(const mat& o) {
    const mat p = (*this) * o;
    *this = p;
    return *this;
  }

  /// The transposed matrix.
  QELCU_HD mat transpose() const {
    mat r;
    for (int j = 0; j < N; ++j)
      for (int i = 0; i < N; ++i) r.m[j + N * i] = m[i + N * j];
    return r;
  }

  /// The determinant: 2x2 (0 + a00 a11) - a01 a10; 3x3 the rule of Sarrus accumulated from
  /// zero; 4x4 the 24 products of the Leibniz expansion in a fixed order. A non-const member
  /// that does not change the matrix.
  QELCU_HD T det() { return cuvec_detail::determinant(*this); }
  /// The inverse, or the all-+inf matrix for a singular one; a non-const member that does not
  /// change the matrix.
  ///
  /// 2x2: each adjugate element divided by det. 3x3: the cofactors times 1/det. Both are
  /// singular when det compares equal to zero (a NaN det gives NaN elements). 4x4: the
  /// cofactors times 1/det, singular whenever det, widened to double, lies in [-1e-7, 1e-7]
  /// (an absolute threshold) or is NaN.
  QELCU_HD mat inverse() { return cuvec_detail::inverse_of(*this); }

  /// @name Arithmetic with a scalar
  ///@{

  /// a * s and s * a multiply every element, a / s divides every element by s (there is no
  /// s / a); unary - flips the sign of every element.
  friend QELCU_HD mat operator*(const mat& a, const T& s) {
    mat r;
    for (int k = 0; k < N * N; ++k) r.m[k] = a.m[k] * s;
    return r;
  }
  friend QELCU_HD mat operator*(const T& s, const mat& a) {
    mat r;
    for (int k = 0; k < N * N; ++k) r.m[k] = s * a.m[k];
    return r;
  }
  friend QELCU_HD mat operator/(const mat& a, const T& s) {
    mat r;
    for (int k = 0; k < N * N; ++k) r.m[k] = a.m[k] / s;
    return r;
  }
  friend QELCU_HD mat operator-(const mat& a) {
    mat r;
    for (int k = 0; k < N * N; ++k) r.m[k] = -a.m[k];
    return r;
  }
  ///@}

 private:
  static QELCU_HD int checked(int k) { return (k >= 0 && k < N * N) ? k : 0; }
  static QELCU_HD int combined(int i, int j) {
    const long long k = static_cast<long long>(i) + static_cast<long long>(N) * j;
    return (k >= 0 && k < N * N) ? static_cast<int>(k) : 0;
  }
};

/// M v, the vector as a column: component i = (a(i,0) v0 + a(i,1) v1) + ...
template <int N, class T>
QELCU_HD typename vec_of<N, T>::type operator*(const mat<N, T>& a,
                                               const typename vec_of<N, T>::type& v) {
  typename vec_of<N, T>::type r;
  for (int i = 0; i < N; ++i) {
    T s = a.m[i] * v[0];
    for (int j = 1; j < N; ++j) s = s + a.m[i + N * j] * v[j];
    r[i] = s;
  }
  return r;
}

/// v^T M, the vector as a row: component j = (v0 a(0,j) + v1 a(1,j)) + ...
template <int N, class T>
QELCU_HD typename vec_of<N, T>::type operator*(const typename vec_of<N, T>::type& v,
                                               const mat<N, T>& a) {
  typename vec_of<N, T>::type r;
  for (int j = 0; j < N; ++j) {
    T s = v[0] * a.m[N * j];
    for (int i = 1; i < N; ++i) s = s + v[i] * a.m[i + N * j];
    r[j] = s;
  }
  return r;
}

/// @cond QELCU_INTERNAL
template <int N, class T>
QELCU_HD mat<N, T> all_infinite() {
  mat<N, T> r;
  for (int k = 0; k < N * N; ++k) r.m[k] = positive_infinity<T>();
  return r;
}

template <int N, class T>
QELCU_HD mat<N, T> identity() {
  mat<N, T> r;
  for (int k = 0; k < N; ++k) r.m[k + N * k] = T(1);
  return r;
}

// 2x2: det = (0 + a00 a11) - a01 a10.
template <class T>
QELCU_HD T determinant(const mat<2, T>& a) {
  const T a00 = a.m[0], a10 = a.m[1], a01 = a.m[2], a11 = a.m[3];
  return (T(0) + a00 * a11) - a01 * a10;
}

// 2x2: each element of the adjugate divided by det (a true division); all +inf when det
// compares equal to zero, NaN elements when det is NaN.
template <class T>
QELCU_HD mat<2, T> inverse_of(const mat<2, T>& a) {
  const T d = determinant(a);
  if (d == T(0)) return all_infinite<2, T>();
  const T a00 = a.m[0], a10 = a.m[1], a01 = a.m[2], a11 = a.m[3];
  return mat<2, T>(a11 / d, (-a01) / d, (-a10) / d, a00 / d);
}

// 3x3: rule of Sarrus, accumulated from zero, the six terms in this order.
template <class T>
QELCU_HD T determinant(const mat<3, T>& a) {
  const T a00 = a.m[0], a10 = a.m[1], a20 = a.m[2];
  const T a01 = a.m[3], a11 = a.m[4], a21 = a.m[5];
  const T a02 = a.m[6], a12 = a.m[7], a22 = a.m[8];
  T d = T(0);
  d = d + a00 * a11 * a22;
  d = d + a01 * a12 * a20;
  d = d + a02 * a10 * a21;
  d = d - a20 * a11 * a02;
  d = d - a21 * a12 * a00;
  d = d - a22 * a10 * a01;
  return d;
}

// 3x3: the cofactors (sign applied to the bracket) times r = 1/det; all +inf when det
// compares equal to zero, NaN elements when det is NaN. No tolerance.
template <class T>
QELCU_HD mat<3, T> inverse_of(const mat<3, T>& a) {
  const T d = determinant(a);
  if (d == T(0)) return all_infinite<3, T>();
  const T r = T(1) / d;
  const T a00 = a.m[0], a10 = a.m[1], a20 = a.m[2];
  const T a01 = a.m[3], a11 = a.m[4], a21 = a.m[5];
  const T a02 = a.m[6], a12 = a.m[7], a22 = a.m[8];
  mat<3, T> q;
  q.m[0] = (a11 * a22 - a12 * a21) * r;   // (0, 0)
  q.m[1] = -(a10 * a22 - a12 * a20) * r;  // (1, 0)
  q.m[2] = (a10 * a21 - a11 * a20) * r;   // (2, 0)
  q.m[3] = -(a01 * a22 - a02 * a21) * r;  // (0, 1)
  q.m[4] = (a00 * a22 - a02 * a20) * r;   // (1, 1)
  q.m[5] = -(a00 * a21 - a01 * a20) * r;  // (2, 1)
  q.m[6] = (a01 * a12 - a02 * a11) * r;   // (0, 2)
  q.m[7] = -(a00 * a12 - a02 * a10) * r;  // (1, 2)
  q.m[8] = (a00 * a11 - a01 * a10) * r;   // (2, 2)
  return q;
}

// The determinant of the 3x3 block (b00 ... b22, row by row) as six triple products.
template <class T>
QELCU_HD T minor3(const T& b00, const T& b01, const T& b02, const T& b10, const T& b11,
                  const T& b12, const T& b20, const T& b21, const T& b22) {
  return b00 * b11 * b22 - b00 * b12 * b21 - b01 * b10 * b22 + b01 * b12 * b20 + b02 * b10 * b21 -
         b02 * b11 * b20;
}

// 4x4: the 24 signed products of the Leibniz expansion, each multiplied left to right, the
// terms combined strictly in this order (starting from term 1, not from zero).
template <class T>
QELCU_HD T determinant(const mat<4, T>& a) {
  const T a00 = a.m[0], a10 = a.m[1], a20 = a.m[2], a30 = a.m[3];
  const T a01 = a.m[4], a11 = a.m[5], a21 = a.m[6], a31 = a.m[7];
  const T a02 = a.m[8], a12 = a.m[9], a22 = a.m[10], a32 = a.m[11];
  const T a03 = a.m[12], a13 = a.m[13], a23 = a.m[14], a33 = a.m[15];
  T d = a03 * a12 * a21 * a30;    // term 1
  d = d - a02 * a13 * a21 * a30;  // term 2
  d = d - a03 * a11 * a22 * a30;
  d = d + a01 * a13 * a22 * a30;
  d = d + a02 * a11 * a23 * a30;
  d = d - a01 * a12 * a23 * a30;
  d = d - a03 * a12 * a20 * a31;
  d = d + a02 * a13 * a20 * a31;
  d = d + a03 * a10 * a22 * a31;
  d = d - a00 * a13 * a22 * a31;
  d = d - a02 * a10 * a23 * a31;
  d = d + a00 * a12 * a23 * a31;
  d = d + a03 * a11 * a20 * a32;
  d = d - a01 * a13 * a20 * a32;
  d = d - a03 * a10 * a21 * a32;
  d = d + a00 * a13 * a21 * a32;
  d = d + a01 * a10 * a23 * a32;
  d = d - a00 * a11 * a23 * a32;
  d = d - a02 * a11 * a20 * a33;
  d = d + a01 * a12 * a20 * a33;
  d = d + a02 * a10 * a21 * a33;
  d = d - a00 * a12 * a21 * a33;
  d = d - a01 * a10 * a22 * a33;
  d = d + a00 * a11 * a22 * a33;  // term 24
  return d;
}

// 4x4: singular (all sixteen elements +inf) unless det, widened to double, lies outside
// [-1e-7, 1e-7]; a NaN determinant is singular too. The threshold is absolute. Otherwise
// all sixteen cofactors are formed first, then each is multiplied by r = 1/det (in T).
template <class T>
QELCU_HD mat<4, T> inverse_of(const mat<4, T>& a) {
  const T d = determinant(a);
  const double dd = static_cast<double>(d);
  if (!(dd > 1e-7 || dd < -1e-7)) return all_infinite<4, T>();
  const T r = T(1) / d;
  const T a00 = a.m[0], a10 = a.m[1], a20 = a.m[2], a30 = a.m[3];
  const T a01 = a.m[4], a11 = a.m[5], a21 = a.m[6], a31 = a.m[7];
  const T a02 = a.m[8], a12 = a.m[9], a22 = a.m[10], a32 = a.m[11];
  const T a03 = a.m[12], a13 = a.m[13], a23 = a.m[14], a33 = a.m[15];
  // c_ij: element (i, j) of the adjugate, the signed minor of element (j, i).
  const T c00 = minor3(a11, a12, a13, a21, a22, a23, a31, a32, a33);
  const T c10 = -minor3(a10, a12, a13, a20, a22, a23, a30, a32, a33);
  const T c20 = minor3(a10, a11, a13, a20, a21, a23, a30, a31, a33);
  const T c30 = -minor3(a10, a11, a12, a20, a21, a22, a30, a31, a32);
  const T c01 = -minor3(a01, a02, a03, a21, a22, a23, a31, a32, a33);
  const T c11 = minor3(a00, a02, a03, a20, a22, a23, a30, a32, a33);
  const T c21 = -minor3(a00, a01, a03, a20, a21, a23, a30, a31, a33);
  const T c31 = minor3(a00, a01, a02, a20, a21, a22, a30, a31, a32);
  const T c02 = minor3(a01, a02, a03, a11, a12, a13, a31, a32, a33);
  const T c12 = -minor3(a00, a02, a03, a10, a12, a13, a30, a32, a33);
  const T c22 = minor3(a00, a01, a03, a10, a11, a13, a30, a31, a33);
  const T c32 = -minor3(a00, a01, a02, a10, a11, a12, a30, a31, a32);
  const T c03 = -minor3(a01, a02, a03, a11, a12, a13, a21, a22, a23);
  const T c13 = minor3(a00, a02, a03, a10, a12, a13, a20, a22, a23);
  const T c23 = -minor3(a00, a01, a03, a10, a11, a13, a20, a21, a23);
  const T c33 = minor3(a00, a01, a02, a10, a11, a12, a20, a21, a22);
  mat<4, T> q;
  q.m[0] = c00 * r;
  q.m[1] = c10 * r;
  q.m[2] = c20 * r;
  q.m[3] = c30 * r;
  q.m[4] = c01 * r;
  q.m[5] = c11 * r;
  q.m[6] = c21 * r;
  q.m[7] = c31 * r;
  q.m[8] = c02 * r;
  q.m[9] = c12 * r;
  q.m[10] = c22 * r;
  q.m[11] = c32 * r;
  q.m[12] = c03 * r;
  q.m[13] = c13 * r;
  q.m[14] = c23 * r;
  q.m[15] = c33 * r;
  return q;
}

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
