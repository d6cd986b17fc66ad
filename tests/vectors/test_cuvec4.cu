// cuvec4 / cumat4 and their single-precision twins: storage, indexing, operators, the
// 24-term determinant and the thresholded inverse, the free functions. Every table runs on
// the host and in a kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include <qelcuda/cuvec4.hpp>
#include <qelcuda/cuvec4f.hpp>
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

// The four-dimensional free functions take modifiable vectors only.
template <class V, class = void>
struct accepts_const : std::false_type {};
template <class V>
struct accepts_const<V,
                     decltype(void(cuvec4_dot(std::declval<const V&>(), std::declval<const V&>())))>
    : std::true_type {};
template <class V, class = void>
struct norm_accepts_const : std::false_type {};
template <class V>
struct norm_accepts_const<V, decltype(void(cuvec4_norm(std::declval<const V&>())))>
    : std::true_type {};
template <class V, class = void>
struct normf_accepts_const : std::false_type {};
template <class V>
struct normf_accepts_const<V, decltype(void(cuvec4f_norm(std::declval<const V&>())))>
    : std::true_type {};
template <class V, class = void>
struct projf_accepts_const : std::false_type {};
template <class V>
struct projf_accepts_const<V, decltype(void(
                                  cuvec4f_proj(std::declval<V&>(), std::declval<const V&>())))>
    : std::true_type {};
template <class V, class = void>
struct proj_accepts_modifiable : std::false_type {};
template <class V>
struct proj_accepts_modifiable<V,
                               decltype(void(cuvec4_proj(std::declval<V&>(), std::declval<V&>())))>
    : std::true_type {};

static_assert(!accepts_const<cuvec4>::value, "cuvec4_dot takes non-const references");
static_assert(!norm_accepts_const<cuvec4>::value, "cuvec4_norm takes a non-const reference");
static_assert(!normf_accepts_const<cuvec4f>::value, "cuvec4f_norm takes a non-const reference");
static_assert(!projf_accepts_const<cuvec4f>::value, "cuvec4f_proj takes non-const references");
static_assert(proj_accepts_modifiable<cuvec4>::value, "cuvec4_proj takes modifiable vectors");

struct fam4 {
  using V = cuvec4;
  using M = cumat4;
  using S = double;
  static QELCU_HD S dot(V& a, V& b) { return cuvec4_dot(a, b); }
  static QELCU_HD S norm(V& a) { return cuvec4_norm(a); }
  static QELCU_HD V normalize(V& a) { return cuvec4_normalize(a); }
  static QELCU_HD V proj(V& a, V& b) { return cuvec4_proj(a, b); }
};

struct fam4f {
  using V = cuvec4f;
  using M = cumat4f;
  using S = float;
  static QELCU_HD S dot(V& a, V& b) { return cuvec4f_dot(a, b); }
  static QELCU_HD S norm(V& a) { return cuvec4f_norm(a); }
  static QELCU_HD V normalize(V& a) { return cuvec4f_normalize(a); }
  static QELCU_HD V proj(V& a, V& b) { return cuvec4f_proj(a, b); }
};

enum fn_opcode : int { f_dot, f_norm, f_normalize, f_proj };

template <class F>
struct fn_in {
  int op;
  typename F::V a;
  typename F::V b;
};

template <class F>
struct fn_out {
  typename F::V v;
  typename F::V a;  // the arguments after the call: unchanged
  typename F::V b;
  typename F::S s = 0;
};

template <class F>
struct fn_op {
  QELCU_HD fn_out<F> operator()(const fn_in<F>& in) const {
    fn_out<F> r;
    typename F::V a = in.a, b = in.b;
    switch (in.op) {
      case f_dot:
        r.s = F::dot(a, b);
        break;
      case f_norm:
        r.s = F::norm(a);
        break;
      case f_normalize:
        r.v = F::normalize(a);
        break;
      case f_proj:
        r.v = F::proj(a, b);
        break;
      default:
        break;
    }
    r.a = a;
    r.b = b;
    return r;
  }
};

template <class F>
vec_test::row<fn_in<F>, fn_out<F>> frow(const char* name, int op, typename F::V a, typename F::V b,
                                        typename F::V v, typename F::S s) {
  fn_out<F> want;
  want.v = v;
  want.a = a;
  want.b = b;
  want.s = s;
  return {name, fn_in<F>{op, a, b}, want, match::bits};
}

// ---- storage and indexing ---------------------------------------------------------------

template <class S>
struct sixteen {
  S v[16];
};

template <class M, class S>
struct built4 {
  M by_rows;
  M by_ptr;
  S e01, e10;
};

template <class M, class S>
struct build4 {
  QELCU_HD built4<M, S> operator()(const sixteen<S>& n) const {
    const S* v = n.v;
    built4<M, S> r;
    r.by_rows = M(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12],
                  v[13], v[14], v[15]);
    r.by_ptr = M(v);
    r.e01 = r.by_rows(0, 1);
    r.e10 = r.by_rows(1, 0);
    return r;
  }
};

template <class M, class S>
void check_storage4() {
  sixteen<S> in;
  for (int k = 0; k < 16; ++k) in.v[k] = static_cast<S>(k + 1);
  const S rows_storage[16] = {1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16};
  const built4<M, S> want{M(rows_storage), M(in.v), 2, 5};
  vec_test::check_table<S>(
      std::vector<vec_test::row<sixteen<S>, built4<M, S>>>{
          {"cumat4(1, ..., 16) stores 1, 5, 9, 13, 2, ...", in, want, match::bits}},
      build4<M, S>{});
}

TEST(Cumat4Storage, ColumnMajorWithRowByRowConstructor) { check_storage4<cumat4, double>(); }
TEST(Cumat4Storage, SinglePrecisionTwin) { check_storage4<cumat4f, float>(); }

TEST(Cuvec4Index, OutOfRangeGivesX) {
  vec_test::check_table<double>(vec_test::vec_index_rows<cuvec4, double>(),
                                vec_test::vec_index<cuvec4, double>{});
  vec_test::check_table<float>(vec_test::vec_index_rows<cuvec4f, float>(),
                               vec_test::vec_index<cuvec4f, float>{});
}

TEST(Cumat4Index, OnlyTheCombinedIndexIsChecked) {
  vec_test::check_table<double>(vec_test::mat_index_rows<cumat4, double>(4),
                                vec_test::mat_index<cumat4, double>{});
  vec_test::check_table<float>(vec_test::mat_index_rows<cumat4f, float>(4),
                               vec_test::mat_index<cumat4f, float>{});
}

// ---- operators --------------------------------------------------------------------------

template <class V, class S>
void check_vector_operators4() {
  using namespace vec_test;
  const S inf = inf_of<S>(), mz = -S(0);
  const V o;
  std::vector<row<vec_in<V, S>, V>> rows = {
      vrow<V, S>("default is +0", v_default, o, o, 0, V(0, 0, 0, 0)),
      vrow<V, S>("sum", v_add, V(1, 2, 3, 4), V(4, 3, 2, -4), 0, V(5, 5, 5, 0)),
      vrow<V, S>("difference", v_sub, V(1, 2, 3, 4), V(4, 3, 2, 1), 0, V(-3, -1, 1, 3)),
      vrow<V, S>("product", v_mul, V(1, 2, 3, 4), V(4, 3, 2, -1), 0, V(4, 6, 6, -4)),
      vrow<V, S>("quotient", v_div, V(1, 2, 3, 4), V(4, 8, -12, 0), 0, V(0.25, 0.25, -0.25, inf)),
      vrow<V, S>("+=", v_add_to, V(1, 2, 3, 4), V(1, 1, 1, 1), 0, V(2, 3, 4, 5)),
      vrow<V, S>("-=", v_sub_from, V(1, 2, 3, 4), V(1, 1, 1, 1), 0, V(0, 1, 2, 3)),
      vrow<V, S>("*= s", v_scale_by, V(1, 2, 3, 4), o, 2, V(2, 4, 6, 8)),
      vrow<V, S>("/= s", v_divide_by, V(1, 2, 3, 4), o, 8, V(0.125, 0.25, 0.375, 0.5)),
      vrow<V, S>("v * s", v_times_s, V(1, 2, 3, 4), o, -1, V(-1, -2, -3, -4)),
      vrow<V, S>("s * v", v_s_times, V(1, 2, 3, 0), o, -1, V(-1, -2, -3, mz)),
      vrow<V, S>("v / s", v_over_s, V(1, 2, 3, 4), o, 2, V(0.5, 1, 1.5, 2)),
      vrow<V, S>("s / v", v_s_over, V(1, 2, 4, 8), o, 8, V(8, 4, 2, 1)),
      vrow<V, S>("-zero is four -0", v_neg, o, o, 0, V(mz, mz, mz, mz)),
      vrow<V, S>("v /= v[0]", v_divide_by_own_x, V(2, 4, 6, 8), o, 0, V(1, 2, 3, 4)),
      vrow<V, S>("v *= v[1]", v_scale_by_own_y, V(2, 3, 4, 5), o, 0, V(6, 9, 12, 15)),
  };
  check_table<S>(rows, vec_op<V, S>{});
}

TEST(Cuvec4Operators, KnownAnswers) { check_vector_operators4<cuvec4, double>(); }
TEST(Cuvec4Operators, SinglePrecisionTwin) { check_vector_operators4<cuvec4f, float>(); }

template <class M, class V, class S>
void check_matrix_operators4() {
  using namespace vec_test;
  using out = mat_out<M, V>;
  const M a(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  const M a_squared(90, 100, 110, 120, 202, 228, 254, 280, 314, 356, 398, 440, 426, 484, 542, 600);
  const M u(1, 2, 3, 4, 0, 1, 2, 3, 0, 0, 1, 2, 0, 0, 0, 1);
  const M u_inv(1, -2, 1, 0, 0, 1, -2, 1, 0, 0, 1, -2, 0, 0, 0, 1);
  const M eye(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  const M z;
  const V o;
  const S mz = -S(0);
  // Row 3 sums to ((big + 1) + 1) - big = 0 left to right (big + 1 rounds to big), to 1 or 2
  // in pairs or reversed.
  const S big = S(2) / std::numeric_limits<S>::epsilon();
  const M order_probe(0, 0, 0, big, 0, 0, 0, big, 0, 0, 0, -big, big, 1, 1, -big);
  const M ones(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
  std::vector<row<mat_in<M, V, S>, out>> rows = {
      mrow<M, V, S>("sum", m_add, a, eye, o, 0,
                    out{M(2, 2, 3, 4, 5, 7, 7, 8, 9, 10, 12, 12, 13, 14, 15, 17), o}),
      mrow<M, V, S>("difference", m_sub, a, a, o, 0, out{z, o}),
      mrow<M, V, S>("product", m_mul, u, u_inv, o, 0, out{eye, o}),
      mrow<M, V, S>("+=", m_add_to, a, a, o, 0, out{a * S(2), o}),
      mrow<M, V, S>("-=", m_sub_from, a, eye, o, 0,
                    out{M(0, 2, 3, 4, 5, 5, 7, 8, 9, 10, 10, 12, 13, 14, 15, 15), o}),
      mrow<M, V, S>("*= s", m_scale_by, a, z, o, 0.5,
                    out{M(0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7, 7.5, 8), o}),
      mrow<M, V, S>("/= s", m_divide_by, a, z, o, 2,
                    out{M(0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7, 7.5, 8), o}),
      mrow<M, V, S>("*= other", m_mul_by, u_inv, u, o, 0, out{eye, o}),
      mrow<M, V, S>("m *= m squares m", m_square_in_place, a, z, o, 0, out{a_squared, o}),
      mrow<M, V, S>("m * s", m_times_s, a, z, o, 2, out{a + a, o}),
      mrow<M, V, S>("s * m", m_s_times, a, z, o, 2, out{a + a, o}),
      mrow<M, V, S>("m / s", m_over_s, a, z, o, 2,
                    out{M(0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7, 7.5, 8), o}),
      mrow<M, V, S>("-zero is sixteen -0", m_neg, z, z, o, 0,
                    out{M(mz, mz, mz, mz, mz, mz, mz, mz, mz, mz, mz, mz, mz, mz, mz, mz), o}),
      mrow<M, V, S>("transpose", m_transpose, a, z, o, 0,
                    out{M(1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16), o}),
      mrow<M, V, S>("M (1, 1, 1, 1)", m_times_vec, a, z, V(1, 1, 1, 1), 0,
                    out{z, V(10, 26, 42, 58)}),
      mrow<M, V, S>("(1, 1, 1, 1) M", m_vec_times, a, z, V(1, 1, 1, 1), 0,
                    out{z, V(28, 32, 36, 40)}),
      mrow<M, V, S>("M v sums left to right", m_times_vec, order_probe, z, V(1, 1, 1, 1), 0,
                    out{z, V(big, big, -big, 0)}),
      mrow<M, V, S>("v M sums left to right", m_vec_times, order_probe.transpose(), z,
                    V(1, 1, 1, 1), 0, out{z, V(big, big, -big, 0)}),
      mrow<M, V, S>(
          "the product sums left to right", m_mul, order_probe, ones, o, 0,
          out{M(big, big, big, big, big, big, big, big, -big, -big, -big, -big, 0, 0, 0, 0), o}),
      mrow<M, V, S>("M (0, 0, 0, 1) is column 3", m_times_vec, a, z, V(0, 0, 0, 1), 0,
                    out{z, V(4, 8, 12, 16)}),
      mrow<M, V, S>("m /= m[0]", m_divide_by_own_first, a * S(2), z, o, 0, out{a, o}),
      mrow<M, V, S>("m *= m[0]", m_scale_by_own_first, a * S(2), z, o, 0, out{a * S(4), o}),
  };
  check_table<S>(rows, mat_op<M, V, S>{});
}

TEST(Cumat4Operators, KnownAnswers) { check_matrix_operators4<cumat4, cuvec4, double>(); }
TEST(Cumat4Operators, SinglePrecisionTwin) { check_matrix_operators4<cumat4f, cuvec4f, float>(); }

// ---- determinant and inverse ------------------------------------------------------------

template <class M, class S>
M diag4(S a, S b, S c, S d) {
  return M(a, 0, 0, 0, 0, b, 0, 0, 0, 0, c, 0, 0, 0, 0, d);
}

template <class M, class S>
vec_test::row<M, vec_test::det_inv_out<M, S>> drow(const char* name, const M& m, S det,
                                                   const M& inv, match how) {
  return {name, m, vec_test::det_inv_out<M, S>{inv, m, det}, how};
}

template <class M, class S>
void check_det_inverse4(double tol) {
  const S inf = inf_of<S>(), nan = nan_of<S>();
  const M all_inf(inf, inf, inf, inf, inf, inf, inf, inf, inf, inf, inf, inf, inf, inf, inf, inf);
  const M a(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  const M u(1, 2, 3, 4, 0, 1, 2, 3, 0, 0, 1, 2, 0, 0, 0, 1);
  const M u_inv(1, -2, 1, 0, 0, 1, -2, 1, 0, 0, 1, -2, 0, 0, 0, 1);
  const M p(0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0);  // a cyclic permutation, det -1
  const M eye = diag4<M, S>(1, 1, 1, 1);
  std::vector<vec_test::row<M, vec_test::det_inv_out<M, S>>> exact = {
      drow<M, S>("identity", eye, 1, eye, match::value),
      drow<M, S>("2 I", diag4<M, S>(2, 2, 2, 2), 16, diag4<M, S>(0.5, 0.5, 0.5, 0.5), match::value),
      drow<M, S>("diag(-1, 2, 4, 1)", diag4<M, S>(-1, 2, 4, 1), -8, diag4<M, S>(-1, 0.5, 0.25, 1),
                 match::value),
      drow<M, S>("unit upper triangular", u, 1, u_inv, match::value),
      drow<M, S>("cyclic permutation", p, -1, p.transpose(), match::value),
      drow<M, S>("1..16 is singular", a, 0, all_inf, match::value),
      drow<M, S>("zero", M(), 0, all_inf, match::bits),
      // The threshold is absolute: a well-conditioned matrix with small entries is singular.
      drow<M, S>("0.01 I: det 1e-8 is singular", diag4<M, S>(S(0.01), S(0.01), S(0.01), S(0.01)),
                 S(0.01) * S(0.01) * S(0.01) * S(0.01), all_inf, match::bits),
      // Unlike the 2x2 and 3x3 inverses, a NaN determinant gives infinities.
      drow<M, S>("a NaN element gives +inf", diag4<M, S>(1, nan, 1, 1), nan, all_inf, match::bits),
  };
  // The determinant, widened to double, is compared with the double constants +-1e-7.
  if (std::is_same<S, double>::value) {
    exact.push_back(drow<M, S>("det -1e-7 is singular", diag4<M, S>(S(-1e-7), 1, 1, 1), S(-1e-7),
                               all_inf, match::bits));
  } else {
    const S below = std::nextafter(S(1e-7), S(0));  // the float just below 1e-7
    exact.push_back(drow<M, S>("det just below 1e-7 is singular", diag4<M, S>(below, 1, 1, 1),
                               below, all_inf, match::bits));
  }
  vec_test::check_table<S>(exact, vec_test::det_inv<M, S>{});

  const S tenth = S(0.1);
  std::vector<vec_test::row<M, vec_test::det_inv_out<M, S>>> rounded = {
      drow<M, S>("0.1 I inverts to 10 I", diag4<M, S>(tenth, tenth, tenth, tenth),
                 tenth * tenth * tenth * tenth, diag4<M, S>(10, 10, 10, 10), match::near),
      drow<M, S>("det -2e-7 is not singular", diag4<M, S>(S(-2e-7), 1, 1, 1), S(-2e-7),
                 diag4<M, S>(S(-5e6), 1, 1, 1), match::near),
  };
  vec_test::check_table<S>(rounded, vec_test::det_inv<M, S>{}, tol);
}

TEST(Cumat4Inverse, KnownAnswers) { check_det_inverse4<cumat4, double>(1e-15); }
TEST(Cumat4Inverse, SinglePrecisionTwin) { check_det_inverse4<cumat4f, float>(1e-6); }

// The float determinant is widened and compared with the double constant 1e-7: 1e-7f is a
// little above it, so a float matrix of determinant 1e-7f inverts while the double matrix of
// determinant 1e-7 is singular.
TEST(Cumat4Inverse, ThresholdIsTheDoubleConstant) {
  cumat4 d = diag4<cumat4, double>(1e-7, 1, 1, 1);
  EXPECT_EQ(d.det(), 1e-7);
  EXPECT_TRUE(std::isinf(d.inverse()(0, 0)));
  cumat4f f = diag4<cumat4f, float>(1e-7f, 1, 1, 1);
  ASSERT_GT(static_cast<double>(1e-7f), 1e-7);
  EXPECT_EQ(f.det(), 1e-7f);
  EXPECT_EQ(f.inverse()(0, 0), 1.0f / 1e-7f);
  EXPECT_EQ(f.inverse()(1, 1), 1e-7f * (1.0f / 1e-7f));
}

// The determinant is the 24-term sum in its fixed order, starting from term 1. Here only
// terms 1 to 3 are non-zero: 1, -t (a02 a13 a21 a30) and -t (a03 a11 a22 a30) with t = 2^-54.
// In order, (1 - t) - t ties twice and rounds to 1 both times; any order that adds the two
// small terms first gives 1 - 2^-53 instead.
TEST(Cumat4Determinant, TermsInTheirOrder) {
  const double t = std::ldexp(1.0, -54);
  cumat4 m(0, 0, 1, 1, 0, t, 1, t, 0, 1, 1, 0, 1, 0, 0, 0);
  EXPECT_EQ(m.det(), 1.0);
  EXPECT_NE(1.0 - (t + t), 1.0);
  cumat4f f(0, 0, 1, 1, 0, std::ldexp(1.0f, -25), 1, std::ldexp(1.0f, -25), 0, 1, 1, 0, 1, 0, 0, 0);
  EXPECT_EQ(f.det(), 1.0f);
}

// ---- free functions ---------------------------------------------------------------------

template <class F>
void check_free_functions4() {
  using V = typename F::V;
  using S = typename F::S;
  const S nan = nan_of<S>();
  const S big = S(2) / std::numeric_limits<S>::epsilon();  // 1 + big rounds to big
  const V o;
  std::vector<vec_test::row<fn_in<F>, fn_out<F>>> rows = {
      frow<F>("dot", f_dot, V(1, 2, 3, 4), V(4, 3, 2, 1), o, 20),
      // ((big + 1) + 1) - big is 0: each 1 is lost; in pairs or reversed it would be 1 or 2.
      frow<F>("dot sums left to right", f_dot, V(big, 1, 1, -big), V(1, 1, 1, 1), o, 0),
      frow<F>("norm (1, 1, 1, 1) is 2", f_norm, V(1, 1, 1, 1), o, o, 2),
      frow<F>("norm (1, 1, 1, 0) is sqrtf(3)", f_norm, V(1, 1, 1, 0), o, o,
              static_cast<S>(::sqrtf(3.0f))),
      frow<F>("norm beyond single-precision range", f_norm, V(0, 0, 0, S(2e19)), o, o,
              std::numeric_limits<S>::infinity()),
      frow<F>("normalize", f_normalize, V(1, 1, 1, 1), o, V(0.5, 0.5, 0.5, 0.5), 0),
      frow<F>("normalize zero", f_normalize, o, o, o, 0),
      frow<F>("normalize NaN", f_normalize, V(1, 1, 1, nan), o, o, 0),
      frow<F>("proj onto w", f_proj, V(1, 2, 3, 4), V(0, 0, 0, 2), V(0, 0, 0, 4), 0),
      frow<F>("proj onto zero", f_proj, V(1, 2, 3, 4), o, o, 0),
  };
  vec_test::check_table<S>(rows, fn_op<F>{});
}

TEST(Cuvec4Functions, KnownAnswersAndArgumentsUnchanged) { check_free_functions4<fam4>(); }
TEST(Cuvec4Functions, SinglePrecisionTwin) { check_free_functions4<fam4f>(); }

}  // namespace
