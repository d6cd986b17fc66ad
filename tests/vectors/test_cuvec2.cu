// cuvec2 / cumat2 and their single-precision twins. Every table runs on the host and in a
// kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <qelcuda/cuvec2.hpp>
#include <qelcuda/cuvec2f.hpp>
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

struct fam2 {
  using V = cuvec2;
  using M = cumat2;
  using S = double;
  static QELCU_HD S dot(const V& a, const V& b) { return cuvec2_dot(a, b); }
  static QELCU_HD S cross(const V& a, const V& b) { return cuvec2_cross(a, b); }
  static QELCU_HD S norm(const V& a) { return cuvec2_norm(a); }
  static QELCU_HD V normalize(const V& a) { return cuvec2_normalize(a); }
  static QELCU_HD V proj(const V& a, const V& b) { return cuvec2_proj(a, b); }
  static QELCU_HD M rot(const S& angle) { return cumat2_rot_from_angle(angle); }
};

struct fam2f {
  using V = cuvec2f;
  using M = cumat2f;
  using S = float;
  static QELCU_HD S dot(const V& a, const V& b) { return cuvec2f_dot(a, b); }
  static QELCU_HD S cross(const V& a, const V& b) { return cuvec2f_cross(a, b); }
  static QELCU_HD S norm(const V& a) { return cuvec2f_norm(a); }
  static QELCU_HD V normalize(const V& a) { return cuvec2f_normalize(a); }
  static QELCU_HD V proj(const V& a, const V& b) { return cuvec2f_proj(a, b); }
  static QELCU_HD M rot(const S& angle) { return cumat2f_rot_from_angle(angle); }
};

static_assert(std::is_same<decltype(cuvec2_cross(cuvec2(), cuvec2())), double>::value, "");
static_assert(std::is_same<decltype(cuvec2f_cross(cuvec2f(), cuvec2f())), float>::value, "");
static_assert(std::is_same<decltype(cumat2f_rot_from_angle(1.0f)), cumat2f>::value, "");

enum fn_opcode : int { f_dot, f_cross, f_norm, f_normalize, f_proj, f_rot, f_rot_times_b };

template <class F>
struct fn_in {
  int op;
  typename F::V a;
  typename F::V b;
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
        r.s = F::cross(in.a, in.b);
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
      case f_rot:
        r.m = F::rot(in.s);
        break;
      case f_rot_times_b:
        r.v = F::rot(in.s) * in.b;
        break;
      default:
        break;
    }
    return r;
  }
};

template <class F>
vec_test::row<fn_in<F>, fn_out<F>> frow(const char* name, int op, typename F::V a, typename F::V b,
                                        typename F::S s, fn_out<F> want, match how = match::bits) {
  return {name, fn_in<F>{op, a, b, s}, want, how};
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

// ---- storage and indexing ---------------------------------------------------------------

template <class S>
struct four {
  S v[4];
};

template <class M, class S>
struct built2 {
  M by_rows;
  M by_ptr;
  S e01, e10;
};

template <class M, class S>
struct build2 {
  QELCU_HD built2<M, S> operator()(const four<S>& n) const {
    built2<M, S> r;
    r.by_rows = M(n.v[0], n.v[1], n.v[2], n.v[3]);
    r.by_ptr = M(n.v);
    r.e01 = r.by_rows(0, 1);
    r.e10 = r.by_rows(1, 0);
    return r;
  }
};

template <class M, class S>
void check_storage2() {
  const four<S> in{{1, 2, 3, 4}};
  const S rows_storage[4] = {1, 3, 2, 4};
  const built2<M, S> want{M(rows_storage), M(in.v), 2, 3};
  vec_test::check_table<S>(
      std::vector<vec_test::row<four<S>, built2<M, S>>>{
          {"cumat2(1, 2, 3, 4) stores 1, 3, 2, 4", in, want, match::bits}},
      build2<M, S>{});
}

TEST(Cumat2Storage, ColumnMajorWithRowByRowConstructor) { check_storage2<cumat2, double>(); }
TEST(Cumat2Storage, SinglePrecisionTwin) { check_storage2<cumat2f, float>(); }

TEST(Cuvec2Index, OutOfRangeGivesX) {
  vec_test::check_table<double>(vec_test::vec_index_rows<cuvec2, double>(),
                                vec_test::vec_index<cuvec2, double>{});
  vec_test::check_table<float>(vec_test::vec_index_rows<cuvec2f, float>(),
                               vec_test::vec_index<cuvec2f, float>{});
}

TEST(Cumat2Index, OnlyTheCombinedIndexIsChecked) {
  vec_test::check_table<double>(vec_test::mat_index_rows<cumat2, double>(2),
                                vec_test::mat_index<cumat2, double>{});
  vec_test::check_table<float>(vec_test::mat_index_rows<cumat2f, float>(2),
                               vec_test::mat_index<cumat2f, float>{});
}

// ---- operators --------------------------------------------------------------------------

template <class V, class S>
void check_vector_operators2() {
  using namespace vec_test;
  const S inf = inf_of<S>(), nan = nan_of<S>();
  const V o;
  std::vector<row<vec_in<V, S>, V>> rows = {
      vrow<V, S>("default is +0", v_default, o, o, 0, V(0, 0)),
      vrow<V, S>("sum", v_add, V(1, 2), V(3, -2), 0, V(4, 0)),
      vrow<V, S>("difference", v_sub, V(1, 2), V(3, -2), 0, V(-2, 4)),
      vrow<V, S>("product is component-wise", v_mul, V(3, 4), V(2, -5), 0, V(6, -20)),
      vrow<V, S>("quotient is component-wise", v_div, V(3, 4), V(2, -8), 0, V(1.5, -0.5)),
      vrow<V, S>("+=", v_add_to, V(1, 2), V(3, -2), 0, V(4, 0)),
      vrow<V, S>("-=", v_sub_from, V(1, 2), V(3, -2), 0, V(-2, 4)),
      vrow<V, S>("*= s", v_scale_by, V(1, 2), o, -3, V(-3, -6)),
      vrow<V, S>("/= s", v_divide_by, V(1, 2), o, 3, V(S(1) / S(3), S(2) / S(3))),
      vrow<V, S>("v * s", v_times_s, V(1, 2), o, 2, V(2, 4)),
      vrow<V, S>("s * v", v_s_times, V(1, 2), o, 2, V(2, 4)),
      vrow<V, S>("v / s", v_over_s, V(1, 2), o, 4, V(0.25, 0.5)),
      vrow<V, S>("s / v", v_s_over, V(4, -S(0)), o, 2, V(0.5, -inf)),
      vrow<V, S>("-zero is two -0", v_neg, o, o, 0, V(-S(0), -S(0))),
      vrow<V, S>("-(nan, -1)", v_neg, V(nan, -1), o, 0, V(nan, 1)),
      vrow<V, S>("v /= v[0]", v_divide_by_own_x, V(2, 4), o, 0, V(1, 2)),
      vrow<V, S>("v *= v[1]", v_scale_by_own_y, V(2, 3), o, 0, V(6, 9)),
  };
  check_table<S>(rows, vec_op<V, S>{});
}

TEST(Cuvec2Operators, KnownAnswers) { check_vector_operators2<cuvec2, double>(); }
TEST(Cuvec2Operators, SinglePrecisionTwin) { check_vector_operators2<cuvec2f, float>(); }

template <class M, class V, class S>
void check_matrix_operators2() {
  using namespace vec_test;
  using out = mat_out<M, V>;
  const M a(1, 2, 3, 4), b(5, 6, 7, 8), z;
  const V o;
  const S mz = -S(0);
  std::vector<row<mat_in<M, V, S>, out>> rows = {
      mrow<M, V, S>("sum", m_add, a, b, o, 0, out{M(6, 8, 10, 12), o}),
      mrow<M, V, S>("difference", m_sub, a, b, o, 0, out{M(-4, -4, -4, -4), o}),
      mrow<M, V, S>("product", m_mul, a, b, o, 0, out{M(19, 22, 43, 50), o}),
      mrow<M, V, S>("+=", m_add_to, a, b, o, 0, out{M(6, 8, 10, 12), o}),
      mrow<M, V, S>("-=", m_sub_from, a, b, o, 0, out{M(-4, -4, -4, -4), o}),
      mrow<M, V, S>("*= s", m_scale_by, a, z, o, 2, out{M(2, 4, 6, 8), o}),
      mrow<M, V, S>("/= s", m_divide_by, a, z, o, 2, out{M(0.5, 1, 1.5, 2), o}),
      mrow<M, V, S>("*= other", m_mul_by, a, b, o, 0, out{M(19, 22, 43, 50), o}),
      mrow<M, V, S>("m *= m squares m", m_square_in_place, a, z, o, 0, out{M(7, 10, 15, 22), o}),
      mrow<M, V, S>("m * s", m_times_s, a, z, o, 3, out{M(3, 6, 9, 12), o}),
      mrow<M, V, S>("s * m", m_s_times, a, z, o, 3, out{M(3, 6, 9, 12), o}),
      mrow<M, V, S>("m / s", m_over_s, a, z, o, 2, out{M(0.5, 1, 1.5, 2), o}),
      mrow<M, V, S>("-zero is four -0", m_neg, z, z, o, 0, out{M(mz, mz, mz, mz), o}),
      mrow<M, V, S>("transpose", m_transpose, a, z, o, 0, out{M(1, 3, 2, 4), o}),
      mrow<M, V, S>("M (1, 1)", m_times_vec, a, z, V(1, 1), 0, out{z, V(3, 7)}),
      mrow<M, V, S>("(1, 1) M", m_vec_times, a, z, V(1, 1), 0, out{z, V(4, 6)}),
      mrow<M, V, S>("m /= m[0]", m_divide_by_own_first, a * S(2), z, o, 0, out{a, o}),
      mrow<M, V, S>("m *= m[0]", m_scale_by_own_first, a * S(2), z, o, 0, out{a * S(4), o}),
  };
  check_table<S>(rows, mat_op<M, V, S>{});
}

TEST(Cumat2Operators, KnownAnswers) { check_matrix_operators2<cumat2, cuvec2, double>(); }
TEST(Cumat2Operators, SinglePrecisionTwin) { check_matrix_operators2<cumat2f, cuvec2f, float>(); }

// ---- determinant and inverse ------------------------------------------------------------

template <class M, class S>
vec_test::row<M, vec_test::det_inv_out<M, S>> drow(const char* name, const M& m, S det,
                                                   const M& inv, match how = match::bits) {
  return {name, m, vec_test::det_inv_out<M, S>{inv, m, det}, how};
}

// k is a value whose k / k^2 differs from k * (1 / k^2) in S.
template <class M, class S>
void check_det_inverse2(S k) {
  const S inf = inf_of<S>(), nan = nan_of<S>(), mz = -S(0);
  const M all_inf(inf, inf, inf, inf);
  std::vector<vec_test::row<M, vec_test::det_inv_out<M, S>>> rows = {
      drow<M, S>("(1, 2, 3, 4)", M(1, 2, 3, 4), -2, M(-2, 1, 1.5, -0.5)),
      drow<M, S>("singular (1, 2, 2, 4)", M(1, 2, 2, 4), 0, all_inf),
      drow<M, S>("zero", M(), 0, all_inf),
      // (0 + (-1 * 0)) - 0 * 0 is +0: the sum starts from zero.
      drow<M, S>("det of diag(-1, 0) is +0", M(-1, 0, 0, 0), 0, all_inf),
      drow<M, S>("a NaN element gives NaN, not infinities", M(1, 0, 0, nan), nan,
                 M(nan, nan, nan, nan)),
      drow<M, S>("an infinite determinant", M(inf, 0, 0, 1), inf, M(0, mz, mz, nan)),
      drow<M, S>("each element is a true division", M(k, 0, 0, k), k * k,
                 M(k / (k * k), mz, mz, k / (k * k))),
  };
  vec_test::check_table<S>(rows, vec_test::det_inv<M, S>{});
  EXPECT_NE(k / (k * k), k * (S(1) / (k * k))) << "the division row shows nothing";
}

TEST(Cumat2Inverse, KnownAnswers) { check_det_inverse2<cumat2, double>(21); }
TEST(Cumat2Inverse, SinglePrecisionTwin) { check_det_inverse2<cumat2f, float>(5); }

// ---- free functions ---------------------------------------------------------------------

template <class F>
void check_free_functions2() {
  using V = typename F::V;
  using M = typename F::M;
  using S = typename F::S;
  const S nan = nan_of<S>(), inf = inf_of<S>();
  const V o;
  const S cs = static_cast<S>(::cosf(0.1f)), sn = static_cast<S>(::sinf(0.1f));
  std::vector<vec_test::row<fn_in<F>, fn_out<F>>> rows = {
      frow<F>("dot", f_dot, V(1, 2), V(3, 4), 0, gives_s<F>(11)),
      frow<F>("cross x y", f_cross, V(1, 0), V(0, 1), 0, gives_s<F>(1)),
      frow<F>("cross y x", f_cross, V(0, 1), V(1, 0), 0, gives_s<F>(-1)),
      frow<F>("cross general", f_cross, V(2, 3), V(5, 7), 0, gives_s<F>(-1)),
      frow<F>("norm (3, 4)", f_norm, V(3, 4), o, 0, gives_s<F>(5)),
      frow<F>("norm (1, 1) is sqrtf(2)", f_norm, V(1, 1), o, 0,
              gives_s<F>(static_cast<S>(::sqrtf(2.0f)))),
      frow<F>("norm beyond single-precision range", f_norm, V(S(3e19), S(4e19)), o, 0,
              gives_s<F>(inf)),
      frow<F>("normalize (3, 4)", f_normalize, V(3, 4), o, 0,
              gives_v<F>(V(S(3) / S(5), S(4) / S(5)))),
      frow<F>("normalize zero", f_normalize, o, o, 0, gives_v<F>(V(0, 0))),
      frow<F>("normalize NaN", f_normalize, V(1, nan), o, 0, gives_v<F>(V(0, 0))),
      frow<F>("normalize tiny", f_normalize, V(0, S(-1e-30)), o, 0, gives_v<F>(V(0, 0))),
      frow<F>("proj", f_proj, V(1, 2), V(0, 3), 0, gives_v<F>(V(0, 2))),
      frow<F>("proj onto zero", f_proj, V(1, 2), o, 0, gives_v<F>(V(0, 0))),
      frow<F>("proj of an infinite vector onto zero", f_proj, V(inf, 2), o, 0, gives_v<F>(V(0, 0))),
  };
  vec_test::check_table<S>(rows, fn_op<F>{});

  std::vector<vec_test::row<fn_in<F>, fn_out<F>>> exact_rot = {
      frow<F>("rot 0.1: float sine and cosine, rows (cs, -sn), (sn, cs)", f_rot, o, o, S(0.1),
              gives_m<F>(M(cs, -sn, sn, cs))),
      frow<F>("rot 0 is the identity", f_rot, o, o, 0, gives_m<F>(M(1, -S(0), 0, 1))),
  };
  vec_test::check_table<S>(exact_rot, fn_op<F>{}, 0.0, vec_test::kDeviceSharesHostMath);

  const S half_pi = static_cast<S>(1.57079632679489661923);
  std::vector<vec_test::row<fn_in<F>, fn_out<F>>> approx_rot = {
      frow<F>("rot pi/2", f_rot, o, o, half_pi, gives_m<F>(M(0, -1, 1, 0)), match::near),
      frow<F>("rot pi/2 turns (1, 0) counterclockwise", f_rot_times_b, o, V(1, 0), half_pi,
              gives_v<F>(V(0, 1)), match::near),
      frow<F>("rot -pi/2", f_rot_times_b, o, V(1, 0), -half_pi, gives_v<F>(V(0, -1)), match::near),
  };
  vec_test::check_table<S>(approx_rot, fn_op<F>{}, 1e-7, vec_test::kDeviceSharesHostMath);
}

TEST(Cuvec2Functions, KnownAnswers) { check_free_functions2<fam2>(); }
TEST(Cuvec2Functions, SinglePrecisionTwin) { check_free_functions2<fam2f>(); }

TEST(Cuvec2Functions, DoubleRotationUsesTheFloatAngle) {
  const cumat2 r = cumat2_rot_from_angle(0.1);
  EXPECT_TRUE(vec_test::same_bits(r(1, 0), static_cast<double>(::sinf(0.1f))));
  EXPECT_NE(r(1, 0), std::sin(0.1));
}

TEST(Cuvec2Logic, SelfTestEntryPointsRun) {
  test_cuvec2_1();
  test_cuvec2f_1();
}

}  // namespace
