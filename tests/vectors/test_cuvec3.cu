// cuvec3 / cumat3 and their single-precision twins: storage, indexing, operators,
// determinant and inverse, the free functions. Every table runs on the host and in a kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <qelcuda/cuvec3.hpp>
#include <qelcuda/cuvec3f.hpp>
#include "vec_check.hpp"
#include "vec_functors.hpp"

namespace {

using namespace qelcuda;
using vec_test::match;

template <class S>
constexpr S inf_of() {
  return std::numeric_limits<S>::infinity();
}
template <class S>
constexpr S nan_of() {
  return std::numeric_limits<S>::quiet_NaN();
}

// ---- the free functions of the two precisions, behind one interface ---------------------

struct fam3 {
  using V = cuvec3;
  using M = cumat3;
  using S = double;
  static QELCU_HD S dot(const V& a, const V& b) { return cuvec3_dot(a, b); }
  static QELCU_HD V cross(const V& a, const V& b) { return cuvec3_cross(a, b); }
  static QELCU_HD S norm(const V& a) { return cuvec3_norm(a); }
  static QELCU_HD V normalize(const V& a) { return cuvec3_normalize(a); }
  static QELCU_HD V proj(const V& a, const V& b) { return cuvec3_proj(a, b); }
  static QELCU_HD M eye() { return cumat3_eye(); }
  static QELCU_HD M zeros() { return cumat3_zeros(); }
};

struct fam3f {
  using V = cuvec3f;
  using M = cumat3f;
  using S = float;
  static QELCU_HD S dot(const V& a, const V& b) { return cuvec3f_dot(a, b); }
  static QELCU_HD V cross(const V& a, const V& b) { return cuvec3f_cross(a, b); }
  static QELCU_HD S norm(const V& a) { return cuvec3f_norm(a); }
  static QELCU_HD V normalize(const V& a) { return cuvec3f_normalize(a); }
  static QELCU_HD V proj(const V& a, const V& b) { return cuvec3f_proj(a, b); }
  static QELCU_HD M eye() { return cumat3f_eye(); }
  static QELCU_HD M zeros() { return cumat3f_zeros(); }
};

static_assert(std::is_same<decltype(cuvec3_norm(cuvec3())), double>::value, "");
static_assert(std::is_same<decltype(cuvec3f_norm(cuvec3f())), float>::value, "");
static_assert(std::is_same<decltype(cumat3f().det()), float>::value, "");
static_assert(std::is_same<decltype(rotmat_from_axisangle(cuvec3f(), 1.0f)), cumat3f>::value, "");
static_assert(std::is_same<decltype(hodge_dual(cumat3f())), cuvec3f>::value, "");
static_assert(!std::is_convertible<const double*, cumat3>::value,
              "a pointer builds a matrix only when asked to");

enum fn_opcode : int {
  f_dot,
  f_cross,
  f_norm,
  f_normalize,
  f_proj,
  f_hodge_of_vec,
  f_hodge_of_mat,
  f_eye,
  f_zeros,
  f_rot,
  f_rot_times_b,  // rotmat_from_axisangle(a, s) * b
  f_b_times_rot,  // b * rotmat_from_axisangle(a, s)
};

template <class F>
struct fn_in {
  int op;
  typename F::V a;
  typename F::V b;
  typename F::M m;
  typename F::S s;
};

template <class F>
struct fn_out {
  typename F::M m;
  typename F::V v;
  typename F::S s = 0;
};

template <class F>
struct fn_op {
  QELCU_HD fn_out<F> operator()(const fn_in<F>& in) const {
    fn_out<F> r;
    switch (in.op) {
      case f_dot:
        r.s = F::dot(in.a, in.b);
        break;
      case f_cross:
        r.v = F::cross(in.a, in.b);
        break;
      case f_norm:
        r.s = F::norm(in.a);
        break;
      case f_normalize:
        r.v = F::normalize(in.a);
        break;
      case f_proj:
        r.v = F::proj(in.a, in.b);
        break;
      case f_hodge_of_vec:
        r.m = hodge_dual(in.a);
        break;
      case f_hodge_of_mat:
        r.v = hodge_dual(in.m);
        break;
      case f_eye:
        r.m = F::eye();
        break;
      case f_zeros:
        r.m = F::zeros();
        break;
      case f_rot:
        r.m = rotmat_from_axisangle(in.a, in.s);
        break;
      case f_rot_times_b:
        r.v = rotmat_from_axisangle(in.a, in.s) * in.b;
        break;
      case f_b_times_rot:
        r.v = in.b * rotmat_from_axisangle(in.a, in.s);
        break;
      default:
        break;
    }
    return r;
  }
};

template <class F>
vec_test::row<fn_in<F>, fn_out<F>> frow(const char* name, int op, typename F::V a, typename F::V b,
                                        typename F::M m, typename F::S s, fn_out<F> want,
                                        match how = match::bits) {
  return {name, fn_in<F>{op, a, b, m, s}, want, how};
}

template <class F>
fn_out<F> gives_s(typename F::S s) {
  fn_out<F> o;
  o.s = s;
  return o;
}
template <class F>
fn_out<F> gives_v(typename F::V v) {
  fn_out<F> o;
  o.v = v;
  return o;
}
template <class F>
fn_out<F> gives_m(typename F::M m) {
  fn_out<F> o;
  o.m = m;
  return o;
}

// ---- storage and constructors -----------------------------------------------------------

template <class S>
struct nine {
  S v[9];
};

template <class M, class S>
struct built3 {
  M by_rows;  // M(v0, ..., v8)
  M by_ptr;   // M(v)
  M copy;     // M(by_rows.data())
  S e01, e10, b1;
};

template <class M, class S>
struct build3 {
  QELCU_HD built3<M, S> operator()(const nine<S>& n) const {
    const S* v = n.v;
    built3<M, S> r;
    r.by_rows = M(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
    r.by_ptr = M(v);
    r.copy = M(r.by_rows.data());
    r.e01 = r.by_rows(0, 1);
    r.e10 = r.by_rows(1, 0);
    r.b1 = r.by_rows[1];
    return r;
  }
};

template <class M, class S>
void check_storage3() {
  const nine<S> in{{1, 2, 3, 4, 5, 6, 7, 8, 9}};
  const S rows_storage[9] = {1, 4, 7, 2, 5, 8, 3, 6, 9};
  built3<M, S> want;
  want.by_rows = M(rows_storage);
  want.by_ptr = M(in.v);
  want.copy = want.by_rows;
  want.e01 = 2;
  want.e10 = 4;
  want.b1 = 4;
  vec_test::check_table<S>(
      std::vector<vec_test::row<nine<S>, built3<M, S>>>{
          {"row-by-row values, pointer in storage order", in, want, match::bits}},
      build3<M, S>{});
  // The pointer constructor reads storage order: element (0, 1) of M(1..9) is 4.
  EXPECT_EQ(M(in.v)(0, 1), S(4));
  EXPECT_EQ(M(in.v)(1, 0), S(2));
}

TEST(Cumat3Storage, ColumnMajorWithRowByRowConstructor) { check_storage3<cumat3, double>(); }
TEST(Cumat3Storage, SinglePrecisionTwin) { check_storage3<cumat3f, float>(); }

TEST(Cuvec3Index, OutOfRangeGivesX) {
  vec_test::check_table<double>(vec_test::vec_index_rows<cuvec3, double>(),
                                vec_test::vec_index<cuvec3, double>{});
  vec_test::check_table<float>(vec_test::vec_index_rows<cuvec3f, float>(),
                               vec_test::vec_index<cuvec3f, float>{});
}

TEST(Cumat3Index, OnlyTheCombinedIndexIsChecked) {
  vec_test::check_table<double>(vec_test::mat_index_rows<cumat3, double>(3),
                                vec_test::mat_index<cumat3, double>{});
  vec_test::check_table<float>(vec_test::mat_index_rows<cumat3f, float>(3),
                               vec_test::mat_index<cumat3f, float>{});
}

// ---- vector operators -------------------------------------------------------------------

template <class V, class S>
void check_vector_operators3() {
  using namespace vec_test;
  const S inf = inf_of<S>(), nan = nan_of<S>();
  const V o;
  std::vector<row<vec_in<V, S>, V>> rows = {
      vrow<V, S>("default is +0", v_default, o, o, 0, V(0, 0, 0)),
      vrow<V, S>("sum", v_add, V(1, 2, 3), V(4, 5, 6), 0, V(5, 7, 9)),
      vrow<V, S>("difference", v_sub, V(1, 2, 3), V(4, 5, 6), 0, V(-3, -3, -3)),
      vrow<V, S>("product is component-wise", v_mul, V(1, 2, 3), V(4, 5, 6), 0, V(4, 10, 18)),
      vrow<V, S>("quotient is component-wise", v_div, V(1, 2, 4), V(4, 8, -16), 0,
                 V(0.25, 0.25, -0.25)),
      vrow<V, S>("quotient by zero components", v_div, V(1, -1, 0), V(0, 0, 0), 0,
                 V(inf, -inf, nan)),
      vrow<V, S>("+=", v_add_to, V(1, 2, 3), V(0.5, -2, 4), 0, V(1.5, 0, 7)),
      vrow<V, S>("-=", v_sub_from, V(1, 2, 3), V(0.5, -2, 4), 0, V(0.5, 4, -1)),
      vrow<V, S>("*= s", v_scale_by, V(1, 2, 3), o, 3, V(3, 6, 9)),
      vrow<V, S>("/= s is a true division", v_divide_by, V(1, 2, 3), o, 3,
                 V(S(1) / S(3), S(2) / S(3), 1)),
      vrow<V, S>("v * s", v_times_s, V(1, 2, 3), o, 2, V(2, 4, 6)),
      vrow<V, S>("s * v", v_s_times, V(1, 2, 3), o, 2, V(2, 4, 6)),
      vrow<V, S>("(1, 2, 4) / 2", v_over_s, V(1, 2, 4), o, 2, V(0.5, 1, 2)),
      vrow<V, S>("v / 0", v_over_s, V(1, -1, 0), o, 0, V(inf, -inf, nan)),
      vrow<V, S>("2 / (1, 2, 4)", v_s_over, V(1, 2, 4), o, 2, V(2, 1, 0.5)),
      vrow<V, S>("1 / (0, -0, inf)", v_s_over, V(0, -S(0), inf), o, 1, V(inf, -inf, 0)),
      vrow<V, S>("-(1, -2, 3)", v_neg, V(1, -2, 3), o, 0, V(-1, 2, -3)),
      vrow<V, S>("-(0, 0, 0) is three -0", v_neg, o, o, 0, V(-S(0), -S(0), -S(0))),
      vrow<V, S>("-(-0, 0, nan)", v_neg, V(-S(0), 0, nan), o, 0, V(0, -S(0), nan)),
      // The scalar is read once: every component is divided by the old x.
      vrow<V, S>("v /= v[0]", v_divide_by_own_x, V(2, 4, 6), o, 0, V(1, 2, 3)),
      vrow<V, S>("v *= v[1]", v_scale_by_own_y, V(2, 3, 4), o, 0, V(6, 9, 12)),
  };
  check_table<S>(rows, vec_op<V, S>{});
}

TEST(Cuvec3Operators, KnownAnswers) { check_vector_operators3<cuvec3, double>(); }
TEST(Cuvec3Operators, SinglePrecisionTwin) { check_vector_operators3<cuvec3f, float>(); }

TEST(Cuvec3Operators, CompoundAssignmentsReturnTheLeftOperand) {
  cuvec3 v(1, 2, 3);
  const cuvec3 w(1, 1, 1);
  EXPECT_EQ(&(v += w), &v);
  EXPECT_EQ(&(v -= w), &v);
  EXPECT_EQ(&(v *= 2.0), &v);
  EXPECT_EQ(&(v /= 2.0), &v);
  cumat3 m = cumat3_eye();
  EXPECT_EQ(&(m += m), &m);
  EXPECT_EQ(&(m -= m), &m);
  EXPECT_EQ(&(m *= 2.0), &m);
  EXPECT_EQ(&(m /= 2.0), &m);
  EXPECT_EQ(&(m *= m), &m);
}

// ---- matrix operators -------------------------------------------------------------------

template <class M, class V, class S>
void check_matrix_operators3() {
  using namespace vec_test;
  using out = mat_out<M, V>;
  const S inf = inf_of<S>(), nan = nan_of<S>();
  const M a(1, 2, 3, 4, 5, 6, 7, 8, 9);
  const M b(9, 8, 7, 6, 5, 4, 3, 2, 1);
  const M a_times_b(30, 24, 18, 84, 69, 54, 138, 114, 90);
  const M a_squared(30, 36, 42, 66, 81, 96, 102, 126, 150);
  const M z;
  const V o;
  const S mz = -S(0);
  const S big = S(2) / std::numeric_limits<S>::epsilon();
  const M order_probe(1, big, -big, big, 0, 0, -big, 0, 0);
  std::vector<row<mat_in<M, V, S>, out>> rows = {
      mrow<M, V, S>("default is +0", m_default, z, z, o, 0, out{M(), V()}),
      mrow<M, V, S>("sum", m_add, a, b, o, 0, out{M(10, 10, 10, 10, 10, 10, 10, 10, 10), o}),
      mrow<M, V, S>("difference", m_sub, a, b, o, 0, out{M(-8, -6, -4, -2, 0, 2, 4, 6, 8), o}),
      mrow<M, V, S>("product", m_mul, a, b, o, 0, out{a_times_b, o}),
      mrow<M, V, S>("+=", m_add_to, a, b, o, 0, out{M(10, 10, 10, 10, 10, 10, 10, 10, 10), o}),
      mrow<M, V, S>("-=", m_sub_from, a, b, o, 0, out{M(-8, -6, -4, -2, 0, 2, 4, 6, 8), o}),
      mrow<M, V, S>("*= s", m_scale_by, a, z, o, 2, out{M(2, 4, 6, 8, 10, 12, 14, 16, 18), o}),
      mrow<M, V, S>("/= s", m_divide_by, a, z, o, 2,
                    out{M(0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5), o}),
      mrow<M, V, S>("*= other is this x other", m_mul_by, a, b, o, 0, out{a_times_b, o}),
      mrow<M, V, S>("m *= m squares m", m_square_in_place, a, z, o, 0, out{a_squared, o}),
      mrow<M, V, S>("m * s", m_times_s, a, z, o, 2, out{M(2, 4, 6, 8, 10, 12, 14, 16, 18), o}),
      mrow<M, V, S>("s * m", m_s_times, a, z, o, 2, out{M(2, 4, 6, 8, 10, 12, 14, 16, 18), o}),
      mrow<M, V, S>("m / s", m_over_s, a, z, o, 4,
                    out{M(0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.25), o}),
      mrow<M, V, S>("m / 0", m_over_s, M(1, -1, 0, 1, 1, 1, 1, 1, 1), z, o, 0,
                    out{M(inf, -inf, nan, inf, inf, inf, inf, inf, inf), o}),
      mrow<M, V, S>("-m", m_neg, a, z, o, 0, out{M(-1, -2, -3, -4, -5, -6, -7, -8, -9), o}),
      mrow<M, V, S>("-zero is nine -0", m_neg, z, z, o, 0,
                    out{M(mz, mz, mz, mz, mz, mz, mz, mz, mz), o}),
      mrow<M, V, S>("transpose", m_transpose, a, z, o, 0, out{M(1, 4, 7, 2, 5, 8, 3, 6, 9), o}),
      mrow<M, V, S>("M (1, 0, 0) is column 0", m_times_vec, a, z, V(1, 0, 0), 0,
                    out{z, V(1, 4, 7)}),
      mrow<M, V, S>("(1, 0, 0) M is row 0", m_vec_times, a, z, V(1, 0, 0), 0, out{z, V(1, 2, 3)}),
      mrow<M, V, S>("M (1, 1, 1)", m_times_vec, a, z, V(1, 1, 1), 0, out{z, V(6, 15, 24)}),
      mrow<M, V, S>("(1, 1, 1) M", m_vec_times, a, z, V(1, 1, 1), 0, out{z, V(12, 15, 18)}),
      // Sums run left to right: (1 + big) - big is 0 where big = 2 / epsilon, since 1 + big
      // rounds to big; any other order gives 1.
      mrow<M, V, S>("M v sums left to right", m_times_vec, order_probe, z, V(1, 1, 1), 0,
                    out{z, V(0, big, -big)}),
      mrow<M, V, S>("v M sums left to right", m_vec_times, order_probe, z, V(1, 1, 1), 0,
                    out{z, V(0, big, -big)}),
      mrow<M, V, S>("the product sums left to right", m_mul, order_probe,
                    M(1, 1, 1, 1, 1, 1, 1, 1, 1), o, 0,
                    out{M(0, 0, 0, big, big, big, -big, -big, -big), o}),
      // The scalar is read once, before the first element changes.
      mrow<M, V, S>("m /= m[0]", m_divide_by_own_first, a * S(2), z, o, 0, out{a, o}),
      mrow<M, V, S>("m *= m[0]", m_scale_by_own_first, a * S(2), z, o, 0, out{a * S(4), o}),
  };
  check_table<S>(rows, mat_op<M, V, S>{});
}

TEST(Cumat3Operators, KnownAnswers) { check_matrix_operators3<cumat3, cuvec3, double>(); }
TEST(Cumat3Operators, SinglePrecisionTwin) { check_matrix_operators3<cumat3f, cuvec3f, float>(); }

// ---- determinant and inverse ------------------------------------------------------------

template <class M, class S>
vec_test::row<M, vec_test::det_inv_out<M, S>> drow(const char* name, const M& m, S det,
                                                   const M& inv, match how) {
  return {name, m, vec_test::det_inv_out<M, S>{inv, m, det}, how};
}

template <class M, class S>
void check_det_inverse3(double tol) {
  const S inf = inf_of<S>(), nan = nan_of<S>();
  const M all_inf(inf, inf, inf, inf, inf, inf, inf, inf, inf);
  const M all_nan(nan, nan, nan, nan, nan, nan, nan, nan, nan);
  const S third = S(1) / S(3);
  std::vector<vec_test::row<M, vec_test::det_inv_out<M, S>>> exact = {
      drow<M, S>("zero matrix: +inf inverse", M(), 0, all_inf, match::bits),
      drow<M, S>("1..9: det exactly 0, +inf inverse", M(1, 2, 3, 4, 5, 6, 7, 8, 9), 0, all_inf,
                 match::bits),
      drow<M, S>("rank one: +inf inverse", M(1, 2, 3, 2, 4, 6, -1, -2, -3), 0, all_inf,
                 match::bits),
      drow<M, S>("a NaN element: NaN inverse, not infinities", M(1, 0, 0, 0, nan, 0, 0, 0, 1), nan,
                 all_nan, match::bits),
      drow<M, S>("an infinite element: NaN determinant", M(inf, 0, 0, 0, 1, 0, 0, 0, 1), nan,
                 all_nan, match::bits),
      drow<M, S>("diagonal", M(2, 0, 0, 0, 4, 0, 0, 0, 8), 64,
                 M(0.5, 0, 0, 0, 0.25, 0, 0, 0, 0.125), match::value),
      drow<M, S>("identity", M(1, 0, 0, 0, 1, 0, 0, 0, 1), 1, M(1, 0, 0, 0, 1, 0, 0, 0, 1),
                 match::value),
      drow<M, S>("cofactors times one reciprocal", M(21, 0, 0, 0, 21, 0, 0, 0, 21), 9261,
                 M(S(441) * (S(1) / S(9261)), 0, 0, 0, S(441) * (S(1) / S(9261)), 0, 0, 0,
                   S(441) * (S(1) / S(9261))),
                 match::value),
      drow<M, S>("permutation", M(0, 1, 0, 0, 0, 1, 1, 0, 0), 1, M(0, 0, 1, 1, 0, 0, 0, 1, 0),
                 match::value),
  };
  vec_test::check_table<S>(exact, vec_test::det_inv<M, S>{});

  // Rounded cases: det exact, inverse within tol.
  std::vector<vec_test::row<M, vec_test::det_inv_out<M, S>>> rounded = {
      drow<M, S>("det -3", M(1, 2, 3, 4, 5, 6, 7, 8, 10), -3,
                 M(-2 * third, -4 * third, 1, -2 * third, 11 * third, -2, 1, -2, 1), match::near),
      // No tolerance: a nearly singular matrix is inverted like any other.
      drow<M, S>("det 1e-30 is not singular", M(S(1e-30), 0, 0, 0, 1, 0, 0, 0, 1), S(1e-30),
                 M(S(1) / S(1e-30), 0, 0, 0, 1, 0, 0, 0, 1), match::near),
  };
  vec_test::check_table<S>(rounded, vec_test::det_inv<M, S>{}, tol);
}

TEST(Cumat3Inverse, KnownAnswers) { check_det_inverse3<cumat3, double>(4e-16); }
TEST(Cumat3Inverse, SinglePrecisionTwin) { check_det_inverse3<cumat3f, float>(2e-7); }

TEST(Cumat3Inverse, TimesTheMatrixIsTheIdentity) {
  cumat3 m(1, 2, 3, 4, 5, 6, 7, 8, 10);
  const cumat3 p = m.inverse() * m;
  const cumat3 i = cumat3_eye();
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(p[k], i[k], 1e-14) << k;
}

// ---- free functions ---------------------------------------------------------------------

template <class F>
void check_free_functions3() {
  using V = typename F::V;
  using M = typename F::M;
  using S = typename F::S;
  const S inf = inf_of<S>(), nan = nan_of<S>();
  const S mz = -S(0);
  const V o;
  const M z;
  const M h123(0, 3, -2, -3, 0, 1, 2, -1, 0);
  const S big = S(2) / std::numeric_limits<S>::epsilon();  // 1 + big rounds to big
  std::vector<vec_test::row<fn_in<F>, fn_out<F>>> rows = {
      frow<F>("dot", f_dot, V(1, 2, 3), V(4, 5, 6), z, 0, gives_s<F>(32)),
      frow<F>("dot sums left to right", f_dot, V(1, big, -big), V(1, 1, 1), z, 0, gives_s<F>(0)),
      frow<F>("cross x y = z", f_cross, V(1, 0, 0), V(0, 1, 0), z, 0, gives_v<F>(V(0, 0, 1))),
      frow<F>("cross y x = -z", f_cross, V(0, 1, 0), V(1, 0, 0), z, 0, gives_v<F>(V(0, 0, -1))),
      frow<F>("cross general", f_cross, V(1, 2, 3), V(4, 5, 6), z, 0, gives_v<F>(V(-3, 6, -3))),
      frow<F>("norm (3, 4, 0)", f_norm, V(3, 4, 0), o, z, 0, gives_s<F>(5)),
      // The length is a single-precision square root, also for the double type.
      frow<F>("norm (1, 1, 1) is sqrtf(3)", f_norm, V(1, 1, 1), o, z, 0,
              gives_s<F>(static_cast<S>(::sqrtf(3.0f)))),
      frow<F>("norm beyond single-precision range is +inf", f_norm, V(S(3e19), S(4e19), 0), o, z, 0,
              gives_s<F>(inf)),
      frow<F>("norm below single-precision range is 0", f_norm, V(S(1e-30), 0, 0), o, z, 0,
              gives_s<F>(0)),
      frow<F>("norm of a NaN vector", f_norm, V(1, nan, 1), o, z, 0, gives_s<F>(nan)),
      frow<F>("normalize (3, 0, 4)", f_normalize, V(3, 0, 4), o, z, 0,
              gives_v<F>(V(S(3) / S(5), 0, S(4) / S(5)))),
      frow<F>("normalize zero", f_normalize, o, o, z, 0, gives_v<F>(V(0, 0, 0))),
      frow<F>("normalize NaN", f_normalize, V(nan, 1, 1), o, z, 0, gives_v<F>(V(0, 0, 0))),
      frow<F>("normalize tiny", f_normalize, V(S(1e-30), 0, 0), o, z, 0, gives_v<F>(V(0, 0, 0))),
      frow<F>("normalize (1e20, 0, 0): length +inf", f_normalize, V(S(1e20), 0, 0), o, z, 0,
              gives_v<F>(V(0, 0, 0))),
      frow<F>("normalize (-1e20, 1, 0) keeps signed zeros", f_normalize, V(S(-1e20), 1, 0), o, z, 0,
              gives_v<F>(V(mz, 0, 0))),
      frow<F>("normalize (inf, 1, 0)", f_normalize, V(inf, 1, 0), o, z, 0,
              gives_v<F>(V(nan, 0, 0))),
      frow<F>("proj onto z", f_proj, V(1, 2, 3), V(0, 0, 5), z, 0, gives_v<F>(V(0, 0, 3))),
      // u = (0, 0, -1) and d = -3: the zero components of u times d are -0.
      frow<F>("proj onto -z", f_proj, V(1, 2, 3), V(0, 0, -5), z, 0, gives_v<F>(V(mz, mz, 3))),
      frow<F>("proj onto zero", f_proj, V(1, 2, 3), o, z, 0, gives_v<F>(V(0, 0, 0))),
      frow<F>("proj of an infinite vector onto zero", f_proj, V(inf, 1, nan), o, z, 0,
              gives_v<F>(V(0, 0, 0))),
      frow<F>("proj onto a NaN vector", f_proj, V(1, 2, 3), V(0, nan, 1), z, 0,
              gives_v<F>(V(0, 0, 0))),
      frow<F>("hodge_dual (1, 2, 3)", f_hodge_of_vec, V(1, 2, 3), o, z, 0, gives_m<F>(h123)),
      frow<F>("hodge_dual zero has -0 where a component is negated", f_hodge_of_vec, o, o, z, 0,
              gives_m<F>(M(0, 0, mz, mz, 0, 0, 0, mz, 0))),
      frow<F>("hodge_dual back", f_hodge_of_mat, o, o, h123, 0, gives_v<F>(V(1, 2, 3))),
      frow<F>("hodge_dual discards the symmetric part", f_hodge_of_mat, o, o,
              M(1, 5, -1, 1, 2, 3, 4, 5, 6), 0, gives_v<F>(V(-1, 2.5, 2))),
      frow<F>("eye", f_eye, o, o, z, 0, gives_m<F>(M(1, 0, 0, 0, 1, 0, 0, 0, 1))),
      frow<F>("zeros", f_zeros, o, o, z, 0, gives_m<F>(M())),
      // An axis that normalises to zero gives exactly the identity, whatever the angle.
      frow<F>("rotation about zero", f_rot, o, o, z, 1, gives_m<F>(M(1, 0, 0, 0, 1, 0, 0, 0, 1))),
      frow<F>("rotation about zero, NaN angle", f_rot, o, o, z, nan,
              gives_m<F>(M(1, 0, 0, 0, 1, 0, 0, 0, 1))),
      frow<F>("rotation about zero, infinite angle", f_rot, o, o, z, inf,
              gives_m<F>(M(1, 0, 0, 0, 1, 0, 0, 0, 1))),
      frow<F>("rotation about a tiny axis", f_rot, V(S(1e-30), 0, 0), o, z, 2,
              gives_m<F>(M(1, 0, 0, 0, 1, 0, 0, 0, 1))),
  };
  vec_test::check_table<S>(rows, fn_op<F>{});
}

TEST(Cuvec3Functions, KnownAnswers) { check_free_functions3<fam3>(); }
TEST(Cuvec3Functions, SinglePrecisionTwin) { check_free_functions3<fam3f>(); }

TEST(Cuvec3Functions, DoubleLengthIsTheWidenedFloatRoot) {
  EXPECT_TRUE(vec_test::same_bits(cuvec3_norm(cuvec3(1, 1, 1)), 1.7320507764816284));
  EXPECT_NE(cuvec3_norm(cuvec3(1, 1, 1)), std::sqrt(3.0));
}

// The rotation's sine and cosine are single-precision values of the angle rounded to float;
// its sense is clockwise about the axis for R v.
template <class F>
void check_rotations3() {
  using V = typename F::V;
  using M = typename F::M;
  using S = typename F::S;
  const V o;
  const M z;
  const S half_pi = static_cast<S>(1.57079632679489661923);
  const S cs = static_cast<S>(::cosf(0.1f)), sn = static_cast<S>(::sinf(0.1f));
  std::vector<vec_test::row<fn_in<F>, fn_out<F>>> exact = {
      frow<F>("about z by 0.1: float sine and cosine", f_rot, V(0, 0, 1), o, z, S(0.1),
              gives_m<F>(M(cs, sn, 0, -sn, cs, 0, 0, 0, 1))),
      frow<F>("the axis length does not matter", f_rot, V(0, 0, 7), o, z, S(0.1),
              gives_m<F>(M(cs, sn, 0, -sn, cs, 0, 0, 0, 1))),
  };
  vec_test::check_table<S>(exact, fn_op<F>{}, 0.0, vec_test::kDeviceSharesHostMath);

  std::vector<vec_test::row<fn_in<F>, fn_out<F>>> approx = {
      frow<F>("(0, 0, 2), pi/2", f_rot, V(0, 0, 2), o, z, half_pi,
              gives_m<F>(M(0, 1, 0, -1, 0, 0, 0, 0, 1)), match::near),
      frow<F>("R (1, 0, 0) turns clockwise", f_rot_times_b, V(0, 0, 2), V(1, 0, 0), z, half_pi,
              gives_v<F>(V(0, -1, 0)), match::near),
      frow<F>("(1, 0, 0) R turns counterclockwise", f_b_times_rot, V(0, 0, 2), V(1, 0, 0), z,
              half_pi, gives_v<F>(V(0, 1, 0)), match::near),
      frow<F>("about x, pi/2", f_rot_times_b, V(3, 0, 0), V(0, 1, 0), z, half_pi,
              gives_v<F>(V(0, 0, -1)), match::near),
      frow<F>("the axis stays", f_rot_times_b, V(1, 2, 3), V(1, 2, 3), z, S(0.7),
              gives_v<F>(V(1, 2, 3)), match::near),
  };
  vec_test::check_table<S>(approx, fn_op<F>{}, 1e-6, vec_test::kDeviceSharesHostMath);
}

TEST(Cuvec3Rotation, KnownAnswers) { check_rotations3<fam3>(); }
TEST(Cuvec3Rotation, SinglePrecisionTwin) { check_rotations3<fam3f>(); }

TEST(Cuvec3Rotation, DoubleAngleIsRoundedToFloat) {
  const cumat3 r = rotmat_from_axisangle(cuvec3(0, 0, 1), 0.1);
  EXPECT_TRUE(vec_test::same_bits(r(0, 1), static_cast<double>(::sinf(0.1f))));
  EXPECT_NE(r(0, 1), std::sin(0.1));
}

TEST(Cuvec3Logic, SelfTestEntryPointsRun) {
  test_cudavect_logic1();
  test_cudavectf_logic1();
}

}  // namespace
