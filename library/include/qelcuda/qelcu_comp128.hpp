/// @file
/// @brief cucomp128, the double-precision complex number of qelcuda::cmp, for host code and
/// kernels alike.
///
/// **Storage.** Exactly two doubles, the real part then the imaginary part, nothing else;
/// arrays of values are interleaved real and imaginary doubles. The value owns nothing and is
/// trivially copyable, so it crosses between host and device memory by plain copies.
///
/// **Arithmetic.** The textbook formulas evaluated directly in double precision. There is no
/// scaling against overflow or underflow and no special handling of infinities or NaN beyond
/// what IEEE arithmetic gives: |(1e200, 1e200)| is infinite, a division by a complex zero
/// gives NaN or infinite parts, exp of (800, 0) is (inf, NaN) because the zero sine meets an
/// infinite exponential. sin, cos, sinh, cosh, tan and tanh are built from this type's own
/// exp, product, sum and quotient, in a fixed order, so their roundings and their special
/// values follow from those operations.
///
/// **Angles.** arg is the angle from the positive real axis, counter-clockwise, in [0, 2*pi]
/// (0 for a zero or NaN magnitude). log uses that angle, so its branch cut is the positive
/// real axis: log(-1) = (0, pi), log(-i) = (0, 3*pi/2), log(0) = (-inf, 0). pow(a, b) is
/// exp(log(a) * b) on that branch and (0, 0) for a base whose magnitude is not above zero.
///
/// **Ordering.** <, >, <=, >= are lexicographic (real part first, imaginary part breaks
/// ties); they do not compare magnitudes. Equality is IEEE equality of both parts.
///
/// **Determinism.** Every function is a pure function of its arguments. Host and device run
/// the same definitions; on a GPU some product sums (the product's imaginary part, the divisor
/// of a quotient and its real part, the magnitude) are fused into multiply-adds, and the
/// device's exp, sin, cos, log and atan2 may differ from the host's in the last bit, so host
/// and device results may differ in the last bit.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "qelcu_backend.hpp"
#include "qelcumath.hpp"

namespace qelcuda {
/// @brief Complex numbers: cucomp128 (double) and cucomp64 (float) with their elementary
/// functions.
namespace cmp {

namespace comp_detail {

// The math of one precision of parts: its largest finite value, its own exp, cos, sin, log and
// sqrt, the angle arg returns and the angle log uses.
template <class R>
struct part_math;

template <>
struct part_math<double> {
  QELCU_HD static constexpr double largest() { return DBL_MAX; }
  QELCU_HD static double sqrt(const double& x) { return ::sqrt(x); }
  QELCU_HD static double exp(const double& x) { return ::exp(x); }
  QELCU_HD static double cos(const double& x) { return ::cos(x); }
  QELCU_HD static double sin(const double& x) { return ::sin(x); }
  QELCU_HD static double log(const double& x) { return ::log(x); }
  QELCU_HD static double arg(const double& im, const double& re) { return qelcuda::arg(im, re); }
  QELCU_HD static double log_angle(const double& im, const double& re) {
    return qelcuda::arg(im, re);
  }
};

template <>
struct part_math<float> {
  QELCU_HD static constexpr float largest() { return FLT_MAX; }
  QELCU_HD static float sqrt(const float& x) { return ::sqrtf(x); }
  QELCU_HD static float exp(const float& x) { return ::expf(x); }
  QELCU_HD static float cos(const float& x) { return ::cosf(x); }
  QELCU_HD static float sin(const float& x) { return ::sinf(x); }
  QELCU_HD static float log(const float& x) { return ::logf(x); }
  // argf (float atan2, the angle moved into [0, 2*pi] in double) rounded to float.
  QELCU_HD static float arg(const float& im, const float& re) {
    return static_cast<float>(qelcuda::argf(im, re));
  }
  // The double arg of the widened parts rounded to float.
  QELCU_HD static float log_angle(const float& im, const float& re) {
    return static_cast<float>(qelcuda::arg(static_cast<double>(im), static_cast<double>(re)));
  }
};

}  // namespace comp_detail

/// The definition behind cucomp128 (R = double) and cucomp64 (R = float); name the types by
/// those two aliases.
///
/// Exactly two parts, the real part then the imaginary part; trivially copyable.
template <class R>
class basic_cucomp {
  using math = comp_detail::part_math<R>;

 public:
  R re;  ///< real part
  R im;  ///< imaginary part

  /// (0, 0).
  QELCU_HD constexpr basic_cucomp() : re(R(0)), im(R(0)) {}
  /// (x, 0); implicit on purpose: a part value x is the complex value (x, 0).
  QELCU_HD constexpr basic_cucomp(const R& x) : re(x), im(R(0)) {}
  /// (re_, im_).
  QELCU_HD constexpr basic_cucomp(const R& re_, const R& im_) : re(re_), im(im_) {}
  /// A plain copy of both parts.
  basic_cucomp(const basic_cucomp&) = default;
  /// A plain copy of both parts.
  basic_cucomp& operator=(const basic_cucomp&) = default;

  /// Becomes (x, 0).
  QELCU_HD basic_cucomp& operator=(const R& x) {
    re = x;
    im = R(0);
    return *this;
  }

  /// @name Parts by index
  ///@{

  /// Index 0 is the real part; every other index (1, -1, 7, ...) the imaginary part. The
  /// non-const form takes an int lvalue.
  QELCU_HD R& operator[](int& k) { return (k == 0) ? re : im; }
  QELCU_HD const R& operator[](const int& k) const { return (k == 0) ? re : im; }
  ///@}

  /// @name Arithmetic with a complex operand
  ///@{

  /// The textbook formulas evaluated directly: (a + b), (a - b),
  /// (a.re b.re - a.im b.im, a.im b.re + a.re b.im), and the quotient with the divisor
  /// d = b.re b.re + b.im b.im: ((a.re b.re + a.im b.im) / d, (a.im b.re - a.re b.im) / d).
  QELCU_HD basic_cucomp operator+(const basic_cucomp& b) const {
    return basic_cucomp(re + b.re, im + b.im);
  }
  QELCU_HD basic_cucomp operator-(const basic_cucomp& b) const {
    return basic_cucomp(re - b.re, im - b.im);
  }
  QELCU_HD basic_cucomp operator*(const basic_cucomp& b) const {
    return basic_cucomp(re * b.re - im * b.im, im * b.re + re * b.im);
  }
  QELCU_HD basic_cucomp operator/(const basic_cucomp& b) const {
    const R d = b.re * b.re + b.im * b.im;
    return basic_cucomp((re * b.re + im * b.im) / d, (im * b.re - re * b.im) / d);
  }
  ///@}

  /// @name Compound assignment
  ///@{

  /// The compound forms of the operators. The product and the quotient are computed in full
  /// before anything is stored, so z *= z and z /= z see the old value on both sides. With a
  /// part value x: += and -= change the real part only, *= and /= scale both parts.
  QELCU_HD basic_cucomp& operator+=(const basic_cucomp& w) {
    re += w.re;
    im += w.im;
    return *this;
  }
  QELCU_HD basic_cucomp& operator-=(const basic_cucomp& w) {
    re -= w.re;
    im -= w.im;
    return *this;
  }
  QELCU_HD basic_cucomp& operator*=(const basic_cucomp& w) {
    const basic_cucomp p = *this * w;
    *this = p;
    return *this;
  }
  QELCU_HD basic_cucomp& operator/=(const basic_cucomp& w) {
    const basic_cucomp q = *this / w;
    *this = q;
    return *this;
  }
  QELCU_HD basic_cucomp& operator+=(const R& x) {
    re += x;
    return *this;
  }
  QELCU_HD basic_cucomp& operator-=(const R& x) {
    re -= x;
    return *this;
  }
  QELCU_HD basic_cucomp& operator*=(const R& x) {
    re *= x;
    im *= x;
    return *this;
  }
  QELCU_HD basic_cucomp& operator/=(const R& x) {
    re /= x;
    im /= x;
    return *this;
  }
  ///@}

  /// @name Comparison
  ///@{

  /// == and != are IEEE equality of both parts; <, >, <=, >= are lexicographic (real part
  /// first, the imaginary part breaks ties) and do not compare magnitudes.
  QELCU_HD bool operator==(const basic_cucomp& b) const { return re == b.re && im == b.im; }
  QELCU_HD bool operator!=(const basic_cucomp& b) const { return !(*this == b); }
  QELCU_HD bool operator>(const basic_cucomp& b) const {
    return re > b.re || (re == b.re && im > b.im);
  }
  QELCU_HD bool operator<(const basic_cucomp& b) const {
    return re < b.re || (re == b.re && im < b.im);
  }
  QELCU_HD bool operator>=(const basic_cucomp& b) const { return *this == b || *this > b; }
  QELCU_HD bool operator<=(const basic_cucomp& b) const { return *this == b || *this < b; }
  ///@}

  /// True when a part is NaN.
  QELCU_HD bool isnan() const { return re != re || im != im; }
  /// True when a part's magnitude exceeds the largest finite part value.
  QELCU_HD bool isinf() const {
    return re > math::largest() || re < -math::largest() || im > math::largest() ||
           im < -math::largest();
  }
  /// True when the imaginary part is zero.
  QELCU_HD bool isreal() const { return im == R(0); }
  /// True when the real part is zero.
  QELCU_HD bool isimag() const { return re == R(0); }
  /// True when both parts are zero.
  QELCU_HD bool iszero() const { return re == R(0) && im == R(0); }

  /// @name Magnitude
  ///@{

  /// sqrt(re*re + im*im), unscaled (|(1e200, 1e200)| is infinite in double).
  QELCU_HD R mag() const { return math::sqrt(re * re + im * im); }
  QELCU_HD R abs() const { return math::sqrt(re * re + im * im); }
  ///@}

  /// The angle from the positive real axis, counter-clockwise, in [0, 2*pi]; 0 for a zero or
  /// NaN magnitude.
  QELCU_HD R arg() const { return math::arg(im, re); }
  /// (re, -im).
  QELCU_HD basic_cucomp conj() const { return basic_cucomp(re, -im); }

  /// Both parts with their signs flipped.
  friend QELCU_HD basic_cucomp operator-(const basic_cucomp& z) {
    return basic_cucomp(-z.re, -z.im);
  }

  /// @name Arithmetic with a part value
  ///@{

  /// The operators with one part-valued operand x, found through the complex operand: a sum
  /// or difference changes the real part only (x - z also negates the imaginary part), a
  /// product scales both parts, z / x divides each part by x (not a multiplication by its
  /// reciprocal), x / z is (x z.re / d, -x z.im / d) with d = z.re z.re + z.im z.im.
  friend QELCU_HD basic_cucomp operator+(const basic_cucomp& z, const R& x) {
    return basic_cucomp(z.re + x, z.im);
  }
  friend QELCU_HD basic_cucomp operator+(const R& x, const basic_cucomp& z) {
    return basic_cucomp(x + z.re, z.im);
  }
  friend QELCU_HD basic_cucomp operator-(const basic_cucomp& z, const R& x) {
    return basic_cucomp(z.re - x, z.im);
  }
  friend QELCU_HD basic_cucomp operator-(const R& x, const basic_cucomp& z) {
    return basic_cucomp(x - z.re, -z.im);
  }
  friend QELCU_HD basic_cucomp operator*(const basic_cucomp& z, const R& x) {
    return basic_cucomp(z.re * x, z.im * x);
  }
  friend QELCU_HD basic_cucomp operator*(const R& x, const basic_cucomp& z) {
    return basic_cucomp(x * z.re, x * z.im);
  }
  friend QELCU_HD basic_cucomp operator/(const basic_cucomp& z, const R& x) {
    return basic_cucomp(z.re / x, z.im / x);
  }
  friend QELCU_HD basic_cucomp operator/(const R& x, const basic_cucomp& z) {
    const R d = z.re * z.re + z.im * z.im;
    return basic_cucomp((x * z.re) / d, ((-x) * z.im) / d);
  }
  ///@}
};

namespace comp_detail {

// (e^re cos(im), e^re sin(im)) with the precision's exponential, cosine and sine.
template <class R>
QELCU_HD basic_cucomp<R> exp(const basic_cucomp<R>& z) {
  const R e = part_math<R>::exp(z.re);
  return basic_cucomp<R>(e * part_math<R>::cos(z.im), e * part_math<R>::sin(z.im));
}

// (ln |z|, the precision's log angle): the angle lies in [0, 2*pi], the cut along the
// positive real axis.
template <class R>
QELCU_HD basic_cucomp<R> log(const basic_cucomp<R>& z) {
  return basic_cucomp<R>(part_math<R>::log(z.mag()), part_math<R>::log_angle(z.im, z.re));
}

// (exp(i z) - exp(-i z)) / (0, 2), i = (0, 1) and -i = (-0.0, -1) as the left factors.
template <class R>
QELCU_HD basic_cucomp<R> sin(const basic_cucomp<R>& z) {
  const basic_cucomp<R> i(R(0), R(1));
  const basic_cucomp<R> mi = -i;
  return (comp_detail::exp(i * z) - comp_detail::exp(mi * z)) / basic_cucomp<R>(R(0), R(2));
}

// (exp(i z) + exp(-i z)) / (2, 0).
template <class R>
QELCU_HD basic_cucomp<R> cos(const basic_cucomp<R>& z) {
  const basic_cucomp<R> i(R(0), R(1));
  const basic_cucomp<R> mi = -i;
  return (comp_detail::exp(i * z) + comp_detail::exp(mi * z)) / basic_cucomp<R>(R(2), R(0));
}

template <class R>
QELCU_HD basic_cucomp<R> tan(const basic_cucomp<R>& z) {
  return comp_detail::sin(z) / comp_detail::cos(z);
}

// (exp(z) - exp(-z)) / (2, 0).
template <class R>
QELCU_HD basic_cucomp<R> sinh(const basic_cucomp<R>& z) {
  return (comp_detail::exp(z) - comp_detail::exp(-z)) / basic_cucomp<R>(R(2), R(0));
}

// (exp(z) + exp(-z)) / (2, 0).
template <class R>
QELCU_HD basic_cucomp<R> cosh(const basic_cucomp<R>& z) {
  return (comp_detail::exp(z) + comp_detail::exp(-z)) / basic_cucomp<R>(R(2), R(0));
}

template <class R>
QELCU_HD basic_cucomp<R> tanh(const basic_cucomp<R>& z) {
  return comp_detail::sinh(z) / comp_detail::cosh(z);
}

// exp(log(a) * b) when |a| > 0 in the precision, otherwise (0, 0): a zero base gives 0 for
// every exponent (pow(0, 0) included), and so does a base with a NaN part.
template <class R>
QELCU_HD basic_cucomp<R> pow(const basic_cucomp<R>& a, const basic_cucomp<R>& b) {
  if (a.mag() > R(0)) return comp_detail::exp(comp_detail::log(a) * b);
  return basic_cucomp<R>(R(0), R(0));
}

// z / |z| when |z| > 0, otherwise (0, 0).
template <class R>
QELCU_HD basic_cucomp<R> csgn(const basic_cucomp<R>& z) {
  const R m = z.mag();
  if (m > R(0)) return z / m;
  return basic_cucomp<R>(R(0), R(0));
}

// Host only, for the self-tests: prints a and b, then their sum, difference, product and
// quotient, each part widened to double and printed with %1.4f (defined in qelcu_comp128.cu
// for double and float).
template <class R>
void print_arithmetic(const basic_cucomp<R>& a, const basic_cucomp<R>& b);

}  // namespace comp_detail

/// The double-precision complex number: two doubles, real part first.
using cucomp128 = basic_cucomp<double>;

static_assert(sizeof(cucomp128) == 2 * sizeof(double), "cucomp128 is exactly two doubles");
static_assert(alignof(cucomp128) == alignof(double), "cucomp128 packs like an array of doubles");
static_assert(std::is_trivially_copyable<cucomp128>::value, "cucomp128 crosses by plain copy");
static_assert(std::is_standard_layout<cucomp128>::value, "cucomp128 has a fixed layout");
static_assert(offsetof(cucomp128, re) == 0 && offsetof(cucomp128, im) == sizeof(double),
              "real part first, imaginary part second");

/// The real part.
QELCU_HD inline double real(const cucomp128& z) { return z.re; }
/// The imaginary part.
QELCU_HD inline double imag(const cucomp128& z) { return z.im; }
/// The magnitude, z.mag().
QELCU_HD inline double abs(const cucomp128& z) { return z.mag(); }
/// The angle in [0, 2*pi], z.arg().
QELCU_HD inline double arg(const cucomp128& z) { return z.arg(); }
/// The conjugate, z.conj().
QELCU_HD inline cucomp128 conj(const cucomp128& z) { return z.conj(); }

/// (e^re cos(im), e^re sin(im)); exp of (800, 0) is (inf, NaN).
QELCU_HD inline cucomp128 exp(const cucomp128& z) { return comp_detail::exp(z); }
/// (ln |z|, arg z): the branch cut is the positive real axis, log(-1) = (0, pi),
/// log(-i) = (0, 3*pi/2), log(0) = (-inf, 0).
QELCU_HD inline cucomp128 log(const cucomp128& z) { return comp_detail::log(z); }
/// (exp(i z) - exp(-i z)) / (0, 2).
QELCU_HD inline cucomp128 sin(const cucomp128& z) { return comp_detail::sin(z); }
/// (exp(i z) + exp(-i z)) / (2, 0).
QELCU_HD inline cucomp128 cos(const cucomp128& z) { return comp_detail::cos(z); }
/// sin(z) / cos(z).
QELCU_HD inline cucomp128 tan(const cucomp128& z) { return comp_detail::tan(z); }
/// (exp(z) - exp(-z)) / (2, 0).
QELCU_HD inline cucomp128 sinh(const cucomp128& z) { return comp_detail::sinh(z); }
/// (exp(z) + exp(-z)) / (2, 0).
QELCU_HD inline cucomp128 cosh(const cucomp128& z) { return comp_detail::cosh(z); }
/// sinh(z) / cosh(z).
QELCU_HD inline cucomp128 tanh(const cucomp128& z) { return comp_detail::tanh(z); }
/// exp(log(a) * b) when |a| > 0, otherwise (0, 0): a zero base gives 0 for every exponent
/// (pow(0, 0) included), and so does a base with a NaN part.
QELCU_HD inline cucomp128 pow(const cucomp128& a, const cucomp128& b) {
  return comp_detail::pow(a, b);
}
/// z / |z| when |z| > 0, otherwise (0, 0).
QELCU_HD inline cucomp128 csgn(const cucomp128& z) { return comp_detail::csgn(z); }

/// Prints the type's sizes and a few results for a person to read (host only):
/// `sizeof float=32`, `sizeof double=64`, `sizeof complex=128`, `sizeof cucomp128=128`, then
/// a, b, their sum, difference, product and quotient, abs(a) and arg(a) in units of pi.
void test_cucomp128_1();

}  // namespace cmp
}  // namespace qelcuda
