// Host-and-device functors shared by the vector and matrix tests. Each takes one table input
// and applies one operation chosen by an op code, so a table of mixed cases runs through a
// single kernel. They are generic over the vector type V, matrix type M and scalar S.
#pragma once

#include <climits>

#include <qelcuda/qelcu_backend.hpp>
#include "vec_check.hpp"

namespace vec_test {

// Supplies the functors and the table rows that check_table in vec_check.hpp runs on the host and
// inside a kernel. Each input carries an op code or index that picks the operation, and each
// output struct holds nothing but S elements, because the results are split into S values and
// compared one by one. Row builders for the index tables write out the expected answer themselves:
// a counting pattern with -1 at the element that must be reached. dim_of derives the component
// count from sizes, so V or M must consist of S without padding; 12 bytes of float give 3.
template <class V, class S>
QELCU_HD constexpr int dim_of() {
  return static_cast<int>(sizeof(V) / sizeof(S));
}

// (start, 2 start, 3 start, ...) through the vector's own operator[].
template <class V, class S>
QELCU_HD V counting(S start) {
  V v;
  for (int k = 0; k < dim_of<V, S>(); ++k) v[k] = start * static_cast<S>(k + 1);
  return v;
}

// ---- vector operators -------------------------------------------------------------------

enum vec_opcode : int {
  // Has no case of its own in vec_op, so it lands in the default branch and its row checks what
  // V() holds.
  v_default,
  v_add,
  v_sub,
  v_mul,
  v_div,
  v_add_to,
  v_sub_from,
  v_scale_by,
  v_divide_by,
  v_times_s,
  v_s_times,
  v_over_s,
  v_s_over,
  v_neg,
  v_divide_by_own_x,  // a /= a[0]
  v_scale_by_own_y,   // a *= a[1]
};

// Every row carries all operands, even those its op ignores. The struct is copied to the device as
// bytes, so V and S must be trivially copyable.
template <class V, class S>
struct vec_in {
  int op;
  V a;
  V b;
  S s;
};

template <class V, class S>
struct vec_op {
  QELCU_HD V operator()(const vec_in<V, S>& in) const {
    // The input is const, so compound operators work on this copy. Returning the copy afterwards,
    // rather than the operator's result, checks that the object itself was modified.
    V a = in.a;
    switch (in.op) {
      case v_add:
        return in.a + in.b;
      case v_sub:
        return in.a - in.b;
      case v_mul:
        return in.a * in.b;
      case v_div:
        return in.a / in.b;
      case v_add_to:
        a += in.b;
        return a;
      case v_sub_from:
        a -= in.b;
        return a;
      case v_scale_by:
        a *= in.s;
        return a;
      case v_divide_by:
        a /= in.s;
        return a;
      case v_times_s:
        return in.a * in.s;
      case v_s_times:
        return in.s * in.a;
      case v_over_s:
        return in.a / in.s;
      case v_s_over:
        return in.s / in.a;
      case v_neg:
        return -in.a;
      case v_divide_by_own_x:
        // The divisor is an element of the vector being changed. (2, 4, 6) must give (1, 2, 3); an
        // operator that reread a[0] after storing 1 there would leave 4 and 6 as they were.
        a /= a[0];
        return a;
      case v_scale_by_own_y:
        // The same aliasing with the middle of the vector: (2, 3, 4) must become (6, 9, 12), while
        // rereading a[1] once it is 9 would turn the last component into 36.
        a *= a[1];
        return a;
      default:
        return V();
    }
  }
};

// Comparison defaults to bits, so a row expecting +0.0 fails on -0.0 unless it asks for another
// match.
template <class V, class S>
row<vec_in<V, S>, V> vrow(const char* name, int op, V a, V b, S s, V want,
                          match how = match::bits) {
  return row<vec_in<V, S>, V>{name, vec_in<V, S>{op, a, b, s}, want, how};
}

// ---- vector indexing --------------------------------------------------------------------

template <class V, class S>
struct vec_index_out {
  V written;  // (1, 2, ...) after v[i] = -1
  S read;     // const (10, 20, ...)[i]
};

template <class V, class S>
struct vec_index {
  QELCU_HD vec_index_out<V, S> operator()(const int& i) const {
    // The written and the read vector hold different patterns, and the same i goes through the
    // non-const and the const operator[]. For three components and i = 1 the result is (1, -1, 3)
    // and 20.
    V w = counting<V, S>(S(1));
    w[i] = S(-1);
    const V c = counting<V, S>(S(10));
    vec_index_out<V, S> r;
    r.written = w;
    r.read = c[i];
    return r;
  }
};

// The index table of a vector of D components: valid indices reach their component, every
// other one (negative, too large, extreme) reaches x.
template <class V, class S>
std::vector<row<int, vec_index_out<V, S>>> vec_index_rows() {
  constexpr int d = dim_of<V, S>();
  std::vector<row<int, vec_index_out<V, S>>> rows;
  // i is the index handed to the functor and k the component it must reach. The answer is built
  // with k, which is always valid, so it doesn't lean on the out-of-range handling being tested.
  // For i = 7, k = 0 the row expects -1 in x and a read of 10.
  auto add = [&](const char* name, int i, int k) {
    vec_index_out<V, S> want{counting<V, S>(S(1)), S(10) * static_cast<S>(k + 1)};
    want.written[k] = S(-1);
    rows.push_back({name, i, want, match::bits});
  };
  add("0 gives x", 0, 0);
  add("1 gives y", 1, 1);
  // Smaller vectors skip these rows, since k would lie outside them; index d itself is covered by
  // the dimension row below.
  if (d > 2) add("2 gives z", 2, 2);
  if (d > 3) add("3 gives w", 3, 3);
  add("dimension gives x", d, 0);
  add("7 gives x", 7, 0);
  add("-1 gives x", -1, 0);
  add("INT_MIN gives x", INT_MIN, 0);
  add("INT_MAX gives x", INT_MAX, 0);
  return rows;
}

// ---- matrix indexing --------------------------------------------------------------------

enum mat_index_opcode : int { mi_bracket, mi_paren, mi_at };

// b is ignored by mi_bracket, whose rows pass 0.
struct mat_index_in {
  int op;
  int a;
  int b;
};

template <class M, class S>
struct mat_index_out {
  M written;  // storage 1, 2, ... after the element reached is set to -1
  S read;     // the element reached on a const matrix
};

template <class M, class S>
struct mat_index {
  QELCU_HD mat_index_out<M, S> operator()(const mat_index_in& in) const {
    constexpr int n = dim_of<M, S>();
    S seq[n];
    for (int k = 0; k < n; ++k) seq[k] = static_cast<S>(k + 1);
    M w(seq);
    const M c(seq);
    mat_index_out<M, S> r;
    // One accessor does both the write and the const read, so a row fails if its two overloads
    // disagree about the element.
    switch (in.op) {
      case mi_bracket:
        w[in.a] = S(-1);
        r.read = c[in.a];
        break;
      case mi_paren:
        w(in.a, in.b) = S(-1);
        r.read = c(in.a, in.b);
        break;
      default:
        w.at(in.a, in.b) = S(-1);
        r.read = c.at(in.a, in.b);
        break;
    }
    r.written = w;
    return r;
  }
};

// Rows for one accessor: (a, b) must reach storage index k.
template <class M, class S>
row<mat_index_in, mat_index_out<M, S>> mat_index_row(const char* name, int op, int a, int b,
                                                     int k) {
  constexpr int n = dim_of<M, S>();
  S seq[n];
  for (int e = 0; e < n; ++e) seq[e] = static_cast<S>(e + 1);
  mat_index_out<M, S> want{M(seq), static_cast<S>(k + 1)};
  // Goes straight to the storage array, so the expected answer doesn't depend on the accessors
  // under test. For k = 4 the read is 5 and m[4] becomes -1.
  want.written.m[k] = S(-1);
  return {name, mat_index_in{op, a, b}, want, match::bits};
}

// The index table of an N x N matrix.
template <class M, class S>
std::vector<row<mat_index_in, mat_index_out<M, S>>> mat_index_rows(int nn) {
  // nn must be the dimension of M; nothing here checks it. For nn = 3 the last storage index is 8.
  const int last = nn * nn - 1;
  std::vector<row<mat_index_in, mat_index_out<M, S>>> r;
  r.push_back(mat_index_row<M, S>("[0]", mi_bracket, 0, 0, 0));
  r.push_back(mat_index_row<M, S>("[1]", mi_bracket, 1, 0, 1));
  r.push_back(mat_index_row<M, S>("[last]", mi_bracket, last, 0, last));
  r.push_back(mat_index_row<M, S>("[size] gives storage 0", mi_bracket, last + 1, 0, 0));
  r.push_back(mat_index_row<M, S>("[-1] gives storage 0", mi_bracket, -1, 0, 0));
  r.push_back(mat_index_row<M, S>("[INT_MIN] gives storage 0", mi_bracket, INT_MIN, 0, 0));
  r.push_back(mat_index_row<M, S>("(1, 0) is storage 1", mi_paren, 1, 0, 1));
  r.push_back(mat_index_row<M, S>("(0, 1) is storage n", mi_paren, 0, 1, nn));
  r.push_back(mat_index_row<M, S>("(n-1, n-1) is the last", mi_paren, nn - 1, nn - 1, last));
  // Storage index is a + n * b, and only that combined index is range-checked, not a and b
  // separately. With n = 3, (3, 0) gives 3, the same element as (0, 1), whereas (0, 3) gives 9 and
  // falls back to 0.
  r.push_back(mat_index_row<M, S>("(n, 0) reaches element (0, 1)", mi_paren, nn, 0, nn));
  r.push_back(mat_index_row<M, S>("(0, n) gives storage 0", mi_paren, 0, nn, 0));
  r.push_back(mat_index_row<M, S>("(-1, 0) gives storage 0", mi_paren, -1, 0, 0));
  r.push_back(mat_index_row<M, S>("(n, n-1) gives storage 0", mi_paren, nn, nn - 1, 0));
  // Here 0 is the true combined index, -n + n, not the fallback; the next row shows the difference
  // by reaching 1.
  r.push_back(mat_index_row<M, S>("(-n, 1) reaches storage 0", mi_paren, -nn, 1, 0));
  r.push_back(mat_index_row<M, S>("(1-n, 1) reaches storage 1", mi_paren, 1 - nn, 1, 1));
  // For n = 3 the combined index is 8589934588, which doesn't fit in 32 bits but must still count
  // as out of range.
  r.push_back(
      mat_index_row<M, S>("(INT_MAX, INT_MAX) does not wrap", mi_paren, INT_MAX, INT_MAX, 0));
  r.push_back(mat_index_row<M, S>("(INT_MIN, 1) does not wrap", mi_paren, INT_MIN, 1, 0));
  // n * INT_MIN wraps to 0 or INT_MIN in 32 bits; the combined index is far out of range.
  r.push_back(mat_index_row<M, S>("(1, INT_MIN) does not wrap", mi_paren, 1, INT_MIN, 0));
  // at() follows the same mapping and fallback as the parentheses, so a bad index yields storage 0
  // instead of an error.
  r.push_back(mat_index_row<M, S>("at(0, 1) is storage n", mi_at, 0, 1, nn));
  r.push_back(mat_index_row<M, S>("at(n, 0) reaches element (0, 1)", mi_at, nn, 0, nn));
  r.push_back(mat_index_row<M, S>("at(0, n) gives storage 0", mi_at, 0, nn, 0));
  return r;
}

// ---- matrix operators -------------------------------------------------------------------

enum mat_opcode : int {
  m_default,
  m_add,
  m_sub,
  m_mul,
  m_add_to,
  m_sub_from,
  m_scale_by,
  m_divide_by,
  m_mul_by,
  m_square_in_place,  // a *= a
  m_times_s,
  m_s_times,
  m_over_s,
  m_neg,
  m_transpose,
  m_times_vec,            // M v
  m_vec_times,            // v^T M
  m_divide_by_own_first,  // a /= a[0]
  m_scale_by_own_first,   // a *= a[0]
};

template <class M, class V, class S>
struct mat_in {
  int op;
  M a;
  M b;
  V v;
  S s;
};

template <class M, class V>
struct mat_out {
  M m;
  V v;
};

template <class M, class V, class S>
struct mat_op {
  QELCU_HD mat_out<M, V> operator()(const mat_in<M, V, S>& in) const {
    // Each op fills only m or v. The other member keeps its default-constructed value and is
    // compared as well, so the row's answer must contain that value; m_default leaves both
    // untouched.
    mat_out<M, V> r;
    M a = in.a;
    switch (in.op) {
      case m_add:
        r.m = in.a + in.b;
        break;
      case m_sub:
        r.m = in.a - in.b;
        break;
      case m_mul:
        r.m = in.a * in.b;
        break;
      case m_add_to:
        a += in.b;
        r.m = a;
        break;
      case m_sub_from:
        a -= in.b;
        r.m = a;
        break;
      case m_scale_by:
        a *= in.s;
        r.m = a;
        break;
      case m_divide_by:
        a /= in.s;
        r.m = a;
        break;
      case m_mul_by:
        a *= in.b;
        r.m = a;
        break;
      case m_square_in_place:
        // Both operands are the object being overwritten. A 2 x 2 matrix of ones must become all
        // twos; storing the first 2 before computing the rest would turn a neighbour into 2 * 1 +
        // 1 * 1 = 3.
        a *= a;
        r.m = a;
        break;
      case m_times_s:
        r.m = in.a * in.s;
        break;
      case m_s_times:
        r.m = in.s * in.a;
        break;
      case m_over_s:
        r.m = in.a / in.s;
        break;
      case m_neg:
        r.m = -in.a;
        break;
      case m_transpose:
        r.m = in.a.transpose();
        break;
      case m_times_vec:
        r.v = in.a * in.v;
        break;
      case m_vec_times:
        // Only a non-symmetric matrix tells this from M v: with storage 1, 2, 3, 4 and v = (1, 0),
        // M v is (1, 2) but v^T M is (1, 3).
        r.v = in.v * in.a;
        break;
      case m_divide_by_own_first:
        a /= a[0];
        r.m = a;
        break;
      case m_scale_by_own_first:
        a *= a[0];
        r.m = a;
        break;
      default:
        break;
    }
    return r;
  }
};

template <class M, class V, class S>
row<mat_in<M, V, S>, mat_out<M, V>> mrow(const char* name, int op, M a, M b, V v, S s,
                                         mat_out<M, V> want, match how = match::bits) {
  return {name, mat_in<M, V, S>{op, a, b, v, s}, want, how};
}

// ---- determinant and inverse ------------------------------------------------------------

template <class M, class S>
struct det_inv_out {
  M inv;
  M after;  // the matrix after det() and inverse(): unchanged
  S det;
};

template <class M, class S>
struct det_inv {
  QELCU_HD det_inv_out<M, S> operator()(const M& m) const {
    M c = m;
    det_inv_out<M, S> r;
    r.det = c.det();
    r.inv = c.inverse();
    // Copied only after both calls, so a change made by either one shows up here.
    r.after = c;
    return r;
  }
};

// M x inverse(M) and inverse(M) x M, for the property tests.
template <class M>
struct both_products {
  M right;
  M left;
};

template <class M>
struct inverse_products {
  QELCU_HD both_products<M> operator()(const M& m) const {
    M c = m;
    const M inv = c.inverse();
    both_products<M> r;
    // Multiplies by the untouched input, not by c, so a change inverse() made to its object can't
    // distort the products. Both orders are kept because rounding may make them differ.
    r.right = m * inv;
    r.left = inv * m;
    return r;
  }
};

}  // namespace vec_test
