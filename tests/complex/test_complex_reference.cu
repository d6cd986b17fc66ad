// cucomp128 against std::complex<double> and cucomp64 against std::complex<float>: exp, log,
// sin, cos, tan, sinh, cosh, tanh and pow over a few hundred finite sample points away from
// overflow, from the zeros where the textbook formulas cancel, and from the branch cuts.
// Each function is evaluated on the host and inside a kernel and both must agree with the
// reference within the relative tolerance below (measured as |ours - ref| / |ref|).
// log differs from std::log exactly by the branch convention: its angle lies in [0, 2 pi)
// where std::log's lies in (-pi, pi].
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "complex_cases.hpp"

namespace {

using namespace cplx_test;

// Relative tolerances. The worst cases seen over these points are below 4e-15 in double and
// 1.4e-6 in float (pow of a base below the real axis, whose reference takes one rounding step
// more); the bounds leave room for the device's math functions and fused multiply-adds, not
// for a wrong formula, sign or branch, which are off by far more.
template <class R>
struct tolerance;
template <>
struct tolerance<double> {
  static constexpr double value = 1e-13;
};
template <>
struct tolerance<float> {
  static constexpr float value = 2e-5f;
};

constexpr double kTwoPi = 6.283185307179586;
constexpr int kPoints = 300;

// A fixed 64-bit linear congruential sequence, so that the sample points are the same on
// every platform.
class sampler {
 public:
  explicit sampler(std::uint64_t seed) : s_(seed) {}
  double uniform(double lo, double hi) {
    s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(s_ >> 11) * (1.0 / 9007199254740992.0);
    return lo + (hi - lo) * u;
  }

 private:
  std::uint64_t s_;
};

template <class C>
C to_ours(const std::complex<real_t<C>>& z) {
  return C(z.real(), z.imag());
}

// Points with both parts in [-3, 3] at distance at least 0.3 from the origin and where none
// of sin, cos, sinh, cosh is smaller than 0.2 in magnitude: there the sums and differences of
// exponentials that build them cancel, which is a property of the formulas and not a fault.
template <class R>
std::vector<std::complex<R>> function_points(std::uint64_t seed) {
  sampler g(seed);
  std::vector<std::complex<R>> out;
  while (static_cast<int>(out.size()) < kPoints) {
    const std::complex<R> z(static_cast<R>(g.uniform(-3, 3)), static_cast<R>(g.uniform(-3, 3)));
    const std::complex<double> w(z.real(), z.imag());
    if (std::abs(w) < 0.3 || std::abs(std::sin(w)) < 0.2 || std::abs(std::cos(w)) < 0.2 ||
        std::abs(std::sinh(w)) < 0.2 || std::abs(std::cosh(w)) < 0.2) {
      continue;
    }
    out.push_back(z);
  }
  return out;
}

template <class R>
std::complex<R> reference(vop op, const std::complex<R>& z) {
  switch (op) {
    case vop::exp: return std::exp(z);
    case vop::sin: return std::sin(z);
    case vop::cos: return std::cos(z);
    case vop::tan: return std::tan(z);
    case vop::sinh: return std::sinh(z);
    case vop::cosh: return std::cosh(z);
    case vop::tanh: return std::tanh(z);
    default: break;
  }
  ADD_FAILURE() << "no reference for this operation";
  return {};
}

template <class C>
double rel_error(const C& got, const std::complex<real_t<C>>& want) {
  const std::complex<double> g(got.re, got.im);
  const std::complex<double> w(want.real(), want.imag());
  return std::abs(g - w) / std::abs(w);
}

// Runs the cases on the host and on the device and checks every result against WANT.
template <class C>
void expect_agreement(const char* what, const std::vector<vcase<C>>& in,
                      const std::vector<std::complex<real_t<C>>>& want) {
  const double tol = tolerance<real_t<C>>::value;
  const auto host = qelcuda_test::apply_on_host<C>(in, apply_vop<C>{});
  const auto dev = qelcuda_test::apply_on_device<C>(in, apply_vop<C>{});
  ASSERT_EQ(dev.size(), in.size());
  int failures = 0;
  for (std::size_t k = 0; k < in.size() && failures < 5; ++k) {
    const double eh = rel_error(host[k], want[k]);
    const double ed = rel_error(dev[k], want[k]);
    if (eh <= tol && ed <= tol) continue;
    ++failures;
    ADD_FAILURE() << what << " at a = " << show(in[k].a) << ", b = " << show(in[k].b)
                  << ": host " << show(host[k]) << " (error " << eh << "), device "
                  << show(dev[k]) << " (error " << ed << "), reference (" << show(want[k].real())
                  << ", " << show(want[k].imag()) << "), tolerance " << tol;
  }
}

template <class C>
class ComplexReference : public ::testing::Test {};
using complex_types = ::testing::Types<cucomp128, cucomp64>;
TYPED_TEST_SUITE(ComplexReference, complex_types);

TYPED_TEST(ComplexReference, ExpTrigAndHyperbolicAgreeWithStdComplex) {
  using C = TypeParam;
  using R = real_t<C>;
  const auto points = function_points<R>(1);
  struct named {
    vop op;
    const char* what;
  };
  for (const named f : {named{vop::exp, "exp"}, named{vop::sin, "sin"}, named{vop::cos, "cos"},
                        named{vop::tan, "tan"}, named{vop::sinh, "sinh"},
                        named{vop::cosh, "cosh"}, named{vop::tanh, "tanh"}}) {
    std::vector<vcase<C>> in;
    std::vector<std::complex<R>> want;
    for (const auto& z : points) {
      in.push_back({f.op, to_ours<C>(z), C(), 0});
      want.push_back(reference(f.op, z));
    }
    expect_agreement<C>(f.what, in, want);
  }
}

TYPED_TEST(ComplexReference, LogDiffersFromStdLogOnlyByTheBranch) {
  using C = TypeParam;
  using R = real_t<C>;
  const auto points = function_points<R>(2);
  std::vector<vcase<C>> in;
  std::vector<std::complex<R>> want;
  int below = 0;
  for (const auto& z : points) {
    std::complex<R> w = std::log(z);
    // std::log's angle is in (-pi, pi]; this library's in [0, 2 pi).
    if (w.imag() < 0) {
      w = std::complex<R>(w.real(), static_cast<R>(static_cast<double>(w.imag()) + kTwoPi));
      ++below;
    }
    in.push_back({vop::log, to_ours<C>(z), C(), 0});
    want.push_back(w);
  }
  // Both half planes are represented, so the shift is exercised and so is its absence.
  EXPECT_GT(below, kPoints / 4);
  EXPECT_LT(below, 3 * kPoints / 4);
  expect_agreement<C>("log", in, want);
}

// Bases in the upper half plane, where both branch conventions give the same logarithm, are
// checked against std::pow; bases in the lower half plane against exp(b (std::log(a) + 2 pi i)).
TYPED_TEST(ComplexReference, PowAgreesWithStdPowOnTheLibrarysBranch) {
  using C = TypeParam;
  using R = real_t<C>;
  sampler g(3);
  std::vector<vcase<C>> upper_in;
  std::vector<std::complex<R>> upper_want;
  std::vector<vcase<C>> lower_in;
  std::vector<std::complex<R>> lower_want;
  while (static_cast<int>(upper_in.size() + lower_in.size()) < kPoints) {
    const std::complex<R> a(static_cast<R>(g.uniform(-3, 3)), static_cast<R>(g.uniform(-3, 3)));
    const std::complex<R> b(static_cast<R>(g.uniform(-2, 2)), static_cast<R>(g.uniform(-1, 1)));
    if (std::abs(a) < 0.3 || std::abs(a.imag()) < 0.05) continue;  // away from both cuts
    if (a.imag() > 0) {
      upper_in.push_back({vop::pow, to_ours<C>(a), to_ours<C>(b), 0});
      upper_want.push_back(std::pow(a, b));
    } else {
      const std::complex<R> shifted(0, static_cast<R>(kTwoPi));
      lower_in.push_back({vop::pow, to_ours<C>(a), to_ours<C>(b), 0});
      lower_want.push_back(std::exp(b * (std::log(a) + shifted)));
    }
  }
  EXPECT_GT(upper_in.size(), static_cast<std::size_t>(kPoints / 4));
  EXPECT_GT(lower_in.size(), static_cast<std::size_t>(kPoints / 4));
  expect_agreement<C>("pow, base above the real axis", upper_in, upper_want);
  expect_agreement<C>("pow, base below the real axis", lower_in, lower_want);
}

}  // namespace
