// Properties over a few hundred random inputs drawn with a fixed seed: inverses, the
// hodge_dual round trip, rotations. Each batch also runs in a kernel, whose results must be
// the host's (bit for bit where vec_check.hpp promises it) and must have the property too.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <qelcuda/cuvec2.hpp>
#include <qelcuda/cuvec2f.hpp>
#include <qelcuda/cuvec3.hpp>
#include <qelcuda/cuvec3f.hpp>
#include <qelcuda/cuvec4.hpp>
#include <qelcuda/cuvec4f.hpp>
#include "vec_check.hpp"
#include "vec_functors.hpp"

namespace {

using namespace qelcuda;

constexpr int kSamples = 300;
constexpr unsigned kSeed = 20240611u;

// Diagonally dominant matrices: off-diagonal entries uniform in [-1, 1], diagonal entries of
// magnitude N + [0.5, 1.5) and random sign. Their condition numbers stay below about 10.
template <class M, class S, int N>
std::vector<M> well_conditioned(std::mt19937& gen) {
  std::uniform_real_distribution<double> off(-1.0, 1.0), diag(N + 0.5, N + 1.5);
  std::bernoulli_distribution negative(0.5);
  std::vector<M> out;
  for (int s = 0; s < kSamples; ++s) {
    M m;
    for (int j = 0; j < N; ++j) {
      for (int i = 0; i < N; ++i) {
        const double v = i == j ? (negative(gen) ? -diag(gen) : diag(gen)) : off(gen);
        m(i, j) = static_cast<S>(v);
      }
    }
    out.push_back(m);
  }
  return out;
}

template <class M, class S, int N>
double max_deviation_from_identity(const M& p) {
  double worst = 0;
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < N; ++i)
      worst = std::fmax(worst, std::fabs(static_cast<double>(p(i, j)) - (i == j ? 1.0 : 0.0)));
  return worst;
}

// M x inverse(M) and inverse(M) x M are the identity within tol, on the host and the device.
template <class M, class S, int N>
void check_inverse_property(double tol) {
  std::mt19937 gen(kSeed + N);
  const std::vector<M> ms = well_conditioned<M, S, N>(gen);
  const auto host =
      qelcuda_test::apply_on_host<vec_test::both_products<M>>(ms, vec_test::inverse_products<M>{});
  const auto dev = qelcuda_test::apply_on_device<vec_test::both_products<M>>(
      ms, vec_test::inverse_products<M>{});
  ASSERT_EQ(dev.size(), ms.size());
  double worst = 0;
  for (std::size_t k = 0; k < ms.size(); ++k) {
    SCOPED_TRACE(k);
    M c = ms[k];
    ASSERT_NE(c.det(), S(0));
    for (const auto* r : {&host[k], &dev[k]}) {
      worst = std::fmax(worst, max_deviation_from_identity<M, S, N>(r->right));
      worst = std::fmax(worst, max_deviation_from_identity<M, S, N>(r->left));
    }
    EXPECT_TRUE(vec_test::device_equals_host<S>(dev[k], host[k]));
  }
  EXPECT_LE(worst, tol) << "largest deviation of M inv(M) or inv(M) M from the identity";
}

TEST(InverseProperty, Cumat2TimesInverseIsIdentity) {
  check_inverse_property<cumat2, double, 2>(1e-14);
}
TEST(InverseProperty, Cumat3TimesInverseIsIdentity) {
  check_inverse_property<cumat3, double, 3>(1e-14);
}
TEST(InverseProperty, Cumat4TimesInverseIsIdentity) {
  check_inverse_property<cumat4, double, 4>(1e-14);
}
TEST(InverseProperty, Cumat2fTimesInverseIsIdentity) {
  check_inverse_property<cumat2f, float, 2>(5e-6);
}
TEST(InverseProperty, Cumat3fTimesInverseIsIdentity) {
  check_inverse_property<cumat3f, float, 3>(5e-6);
}
TEST(InverseProperty, Cumat4fTimesInverseIsIdentity) {
  check_inverse_property<cumat4f, float, 4>(5e-6);
}

// ---- hodge_dual -------------------------------------------------------------------------

template <class V, class M>
struct hodge_out {
  M k;     // hodge_dual(v)
  V back;  // hodge_dual(hodge_dual(v))
  V kw;    // hodge_dual(v) w
  V w_cross_v;
};

template <class V, class M>
struct hodge_in {
  V v;
  V w;
};

template <class V, class M, class Cross>
struct hodge_round_trip {
  QELCU_HD hodge_out<V, M> operator()(const hodge_in<V, M>& in) const {
    hodge_out<V, M> r;
    r.k = hodge_dual(in.v);
    r.back = hodge_dual(r.k);
    r.kw = r.k * in.w;
    r.w_cross_v = Cross{}(in.w, in.v);
    return r;
  }
};

struct cross3 {
  QELCU_HD cuvec3 operator()(const cuvec3& a, const cuvec3& b) const { return cuvec3_cross(a, b); }
};
struct cross3f {
  QELCU_HD cuvec3f operator()(const cuvec3f& a, const cuvec3f& b) const {
    return cuvec3f_cross(a, b);
  }
};

// Components of random sign and magnitude over a wide exponent range (and some exact zeros
// of either sign): hodge_dual(hodge_dual(v)) is v bit for bit; hodge_dual(v) w = w x v.
template <class V, class M, class S, class Cross>
void check_hodge_round_trip(int max_exponent) {
  std::mt19937 gen(kSeed);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-max_exponent, max_exponent);
  std::uniform_int_distribution<int> pick(0, 19);
  auto draw = [&]() -> S {
    const int p = pick(gen);
    if (p == 0) return S(0);
    if (p == 1) return -S(0);
    return static_cast<S>(std::ldexp(mant(gen), expo(gen)));
  };
  std::vector<hodge_in<V, M>> in;
  for (int s = 0; s < kSamples; ++s)
    in.push_back({V(draw(), draw(), draw()), V(draw(), draw(), draw())});
  const auto host =
      qelcuda_test::apply_on_host<hodge_out<V, M>>(in, hodge_round_trip<V, M, Cross>{});
  const auto dev =
      qelcuda_test::apply_on_device<hodge_out<V, M>>(in, hodge_round_trip<V, M, Cross>{});
  ASSERT_EQ(dev.size(), in.size());
  for (std::size_t k = 0; k < in.size(); ++k) {
    SCOPED_TRACE(k);
    for (const auto* r : {&host[k], &dev[k]}) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_TRUE(vec_test::same_bits(r->back[c], in[k].v[c]))
            << vec_test::show(r->back[c]) << " vs " << vec_test::show(in[k].v[c]);
        EXPECT_EQ(r->kw[c], r->w_cross_v[c]);
      }
      // Skew-symmetric: k^T = -k as numbers.
      const M kt = r->k.transpose();
      for (int e = 0; e < 9; ++e) EXPECT_EQ(kt[e], -r->k[e]);
    }
    EXPECT_TRUE(vec_test::device_equals_host<S>(dev[k], host[k]));
  }
}

TEST(HodgeDual, RoundTripsExactly) { check_hodge_round_trip<cuvec3, cumat3, double, cross3>(300); }
TEST(HodgeDual, SinglePrecisionRoundTripsExactly) {
  check_hodge_round_trip<cuvec3f, cumat3f, float, cross3f>(40);
}

// ---- rotations --------------------------------------------------------------------------

template <class V, class S>
struct rot_in {
  V axis;
  V v;
  S angle;
};

template <class V, class M>
struct rot_out {
  M r;
  V rv;  // R v
};

template <class V, class M, class S>
struct rotate3 {
  QELCU_HD rot_out<V, M> operator()(const rot_in<V, S>& in) const {
    rot_out<V, M> o;
    o.r = rotmat_from_axisangle(in.axis, in.angle);
    o.rv = o.r * in.v;
    return o;
  }
};

template <class V>
double length_of(const V& v) {
  return std::sqrt(static_cast<double>(v.x) * v.x + static_cast<double>(v.y) * v.y +
                   static_cast<double>(v.z) * v.z);
}

// Random axes (not of unit length) and angles: R preserves length, det R = 1, R R^T = I,
// R n = n for the axis, and R turns clockwise about the axis (n . (v x R v) < 0).
template <class V, class M, class S>
void check_rotation_properties(double tol) {
  std::mt19937 gen(kSeed + 7);
  std::uniform_real_distribution<double> comp(-3.0, 3.0), angle(0.2, 2.9);
  std::bernoulli_distribution negative(0.5);
  std::vector<rot_in<V, S>> in;
  while (static_cast<int>(in.size()) < kSamples) {
    const V axis(S(comp(gen)), S(comp(gen)), S(comp(gen)));
    if (length_of(axis) < 0.1) continue;
    const double a = negative(gen) ? -angle(gen) : angle(gen);
    in.push_back({axis, V(S(comp(gen)), S(comp(gen)), S(comp(gen))), S(a)});
  }
  const auto host = qelcuda_test::apply_on_host<rot_out<V, M>>(in, rotate3<V, M, S>{});
  const auto dev = qelcuda_test::apply_on_device<rot_out<V, M>>(in, rotate3<V, M, S>{});
  ASSERT_EQ(dev.size(), in.size());
  for (std::size_t k = 0; k < in.size(); ++k) {
    SCOPED_TRACE(k);
    for (const auto* o : {&host[k], &dev[k]}) {
      const double lv = length_of(in[k].v);
      EXPECT_NEAR(length_of(o->rv), lv, tol * (1 + lv));
      M r = o->r;
      EXPECT_NEAR(static_cast<double>(r.det()), 1.0, tol);
      EXPECT_LE((max_deviation_from_identity<M, S, 3>(r * r.transpose())), tol);
      const V n = in[k].axis;
      const V rn = r * n;
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(rn[c], n[c], tol * (1 + length_of(n)));
      // The sense: v x (R v) points against the axis for an angle in (0, pi), along it for a
      // negative one (checked where v is far enough from the axis to tell; |sin| > 0.19).
      const double ln = length_of(n);
      const double c_ = static_cast<double>(cuvec3_dot(cuvec3(in[k].v.x, in[k].v.y, in[k].v.z),
                                                       cuvec3(n.x, n.y, n.z))) /
                        ln;
      if (lv * lv - c_ * c_ > 0.25) {
        const cuvec3 v3(in[k].v.x, in[k].v.y, in[k].v.z), rv3(o->rv.x, o->rv.y, o->rv.z);
        const double side = cuvec3_dot(cuvec3_cross(v3, rv3), cuvec3(n.x, n.y, n.z));
        if (in[k].angle > 0)
          EXPECT_LT(side, 0.0);
        else
          EXPECT_GT(side, 0.0);
      }
    }
    if (vec_test::kDeviceSharesHostMath) {
      EXPECT_TRUE(vec_test::device_equals_host<S>(dev[k], host[k]));
    }
  }
}

TEST(RotationProperty, PreservesLengthWithDeterminantOne) {
  check_rotation_properties<cuvec3, cumat3, double>(1e-6);
}
TEST(RotationProperty, SinglePrecisionPreservesLengthWithDeterminantOne) {
  check_rotation_properties<cuvec3f, cumat3f, float>(1e-5);
}

// ---- the two-dimensional rotation and its sense -----------------------------------------

struct rot_pair {
  cumat2 r2;
  cumat3 r3;
};

struct rotate_both {
  QELCU_HD rot_pair operator()(const double& a) const {
    rot_pair p;
    p.r2 = cumat2_rot_from_angle(a);
    p.r3 = rotmat_from_axisangle(cuvec3(0, 0, 1), a);
    return p;
  }
};

// cumat2_rot_from_angle turns the other way round than rotmat_from_axisangle about z: the
// upper 2x2 block of the latter is exactly the transpose of the former. Both preserve length
// and have det 1.
TEST(RotationProperty, TwoDimensionalTurnsTheOtherWay) {
  std::mt19937 gen(kSeed + 2);
  std::uniform_real_distribution<double> angle(-7.0, 7.0);
  std::vector<double> in;
  for (int s = 0; s < kSamples; ++s) in.push_back(angle(gen));
  const auto host = qelcuda_test::apply_on_host<rot_pair>(in, rotate_both{});
  const auto dev = qelcuda_test::apply_on_device<rot_pair>(in, rotate_both{});
  ASSERT_EQ(dev.size(), in.size());
  for (std::size_t k = 0; k < in.size(); ++k) {
    SCOPED_TRACE(in[k]);
    for (const auto* p : {&host[k], &dev[k]}) {
      const cumat2 t = p->r2.transpose();
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_TRUE(vec_test::same_bits(p->r3(i, j), t(i, j)));
      cumat2 r2 = p->r2;
      EXPECT_NEAR(r2.det(), 1.0, 1e-6);
      const cuvec2 v = r2 * cuvec2(3, -4);
      EXPECT_NEAR(std::sqrt(v.x * v.x + v.y * v.y), 5.0, 5e-6);
      // Counterclockwise: the cross product of (1, 0) and R (1, 0) has the sign of sin(angle).
      const double s = cuvec2_cross(cuvec2(1, 0), r2 * cuvec2(1, 0));
      if (std::fabs(std::sin(in[k])) > 1e-3) {
        EXPECT_EQ(s > 0, std::sin(in[k]) > 0);
      }
    }
    if (vec_test::kDeviceSharesHostMath) {
      EXPECT_TRUE(vec_test::device_equals_host<double>(dev[k], host[k]));
    }
  }
}

// m *= m reads both operands before it writes: it equals m x m bit for bit.
TEST(ProductProperty, InPlaceSquareEqualsProduct) {
  std::mt19937 gen(kSeed + 3);
  for (const cumat4& m : well_conditioned<cumat4, double, 4>(gen)) {
    cumat4 a = m;
    a *= a;
    const cumat4 p = m * m;
    for (int e = 0; e < 16; ++e) ASSERT_TRUE(vec_test::same_bits(a[e], p[e])) << e;
  }
}

}  // namespace
