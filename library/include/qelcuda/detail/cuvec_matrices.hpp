/// @file
/// @brief The N x N matrices behind cumat2 ... cumat4f, their products with vectors, determinants
/// and inverses; internal, included through the public headers.
#pragma once

#include "cuvec_vectors.hpp"

namespace qelcuda {
namespace cuvec_detail {

// ---------------------------------------------------------------------------------------
// Matrices

/// @cond QELCU_INTERNAL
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
/// @endcond

}  // namespace cuvec_detail
}  // namespace qelcuda
