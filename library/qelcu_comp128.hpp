// qelcu_comp128: cucomp128, the double-precision complex number of qelcuda::cmp, for host code
// and kernels alike.
//
// Storage: exactly two doubles, the real part then the imaginary part, nothing else; arrays
// of values are interleaved real and imaginary doubles. The value owns nothing and is
// trivially copyable, so it crosses between host and device memory by plain copies.
//
// Arithmetic: the textbook formulas evaluated directly in double precision. There is no
// scaling against overflow or underflow and no special handling of infinities or NaN beyond
// what IEEE arithmetic gives: |(1e200, 1e200)| is infinite, a division by a complex zero
// gives NaN or infinite parts, exp of (800, 0) is (inf, NaN) because the zero sine meets an
// infinite exponential. sin, cos, sinh, cosh, tan and tanh are built from this type's own exp,
// product, sum and quotient, in a fixed order, so their roundings and their special values
// follow from those operations.
//
// Angles: arg is the angle from the positive real axis, counter-clockwise, in [0, 2*pi]
// (0 for a zero or NaN magnitude). log uses that angle, so its branch cut is the positive
// real axis: log(-1) = (0, pi), log(-i) = (0, 3*pi/2), log(0) = (-inf, 0). pow(a, b) is
// exp(log(a) * b) on that branch and (0, 0) for a base whose magnitude is not above zero.
//
// Ordering: <, >, <=, >= are lexicographic (real part first, imaginary part breaks ties);
// they do not compare magnitudes. Equality is IEEE equality of both parts.
//
// Determinism: every function is a pure function of its arguments. Host and device run the
// same definitions; on a GPU some product sums (the product's imaginary part, the divisor
// of a quotient and its real part, the magnitude) are fused into multiply-adds, and the
// device's exp, sin, cos, log and atan2 may differ from the host's in the last bit, so host
// and device results may differ in the last bit.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "qelcu_backend.hpp"
#include "qelcumath.hpp"

namespace qelcuda {
namespace cmp {

class cucomp128 {
 public:
  double re;  // real part
  double im;  // imaginary part

  QELCU_HD constexpr cucomp128() : re(0.0), im(0.0) {}
  // Implicit on purpose: a double is the complex value (x, 0).
  QELCU_HD constexpr cucomp128(const double& x) : re(x), im(0.0) {}
  QELCU_HD constexpr cucomp128(const double& re_, const double& im_) : re(re_), im(im_) {}
  cucomp128(const cucomp128&) = default;
  cucomp128& operator=(const cucomp128&) = default;

  // Becomes (x, 0).
  QELCU_HD cucomp128& operator=(const double& x) {
    re = x;
    im = 0.0;
    return *this;
  }

  // Index 0 is the real part; every other index (1, -1, 7, ...) the imaginary part.
  QELCU_HD double& operator[](int& k) { return (k == 0) ? re : im; }
  QELCU_HD const double& operator[](const int& k) const { return (k == 0) ? re : im; }

  QELCU_HD cucomp128 operator+(const cucomp128& b) const { return cucomp128(re + b.re, im + b.im); }
  QELCU_HD cucomp128 operator-(const cucomp128& b) const { return cucomp128(re - b.re, im - b.im); }
  QELCU_HD cucomp128 operator*(const cucomp128& b) const {
    return cucomp128(re * b.re - im * b.im, im * b.re + re * b.im);
  }
  QELCU_HD cucomp128 operator/(const cucomp128& b) const {
    const double d = b.re * b.re + b.im * b.im;
    return cucomp128((re * b.re + im * b.im) / d, (im * b.re - re * b.im) / d);
  }

  // Compound forms. The product and the quotient are computed in full before anything is
  // stored, so z *= z and z /= z see the old value on both sides.
  QELCU_HD cucomp128& operator+=(const cucomp128& w) {
    re += w.re;
    im += w.im;
    return *this;
  }
  QELCU_HD cucomp128& operator-=(const cucomp128& w) {
    re -= w.re;
    im -= w.im;
    return *this;
  }
  QELCU_HD cucomp128& operator*=(const cucomp128& w) {
    const cucomp128 p = *this * w;
    *this = p;
    return *this;
  }
  QELCU_HD cucomp128& operator/=(const cucomp128& w) {
    const cucomp128 q = *this / w;
    *this = q;
    return *this;
  }
  QELCU_HD cucomp128& operator+=(const double& x) {
    re += x;
    return *this;
  }
  QELCU_HD cucomp128& operator-=(const double& x) {
    re -= x;
    return *this;
  }
  QELCU_HD cucomp128& operator*=(const double& x) {
    re *= x;
    im *= x;
    return *this;
  }
  QELCU_HD cucomp128& operator/=(const double& x) {
    re /= x;
    im /= x;
    return *this;
  }

  QELCU_HD bool operator==(const cucomp128& b) const { return re == b.re && im == b.im; }
  QELCU_HD bool operator!=(const cucomp128& b) const { return !(*this == b); }
  QELCU_HD bool operator>(const cucomp128& b) const {
    return re > b.re || (re == b.re && im > b.im);
  }
  QELCU_HD bool operator<(const cucomp128& b) const {
    return re < b.re || (re == b.re && im < b.im);
  }
  QELCU_HD bool operator>=(const cucomp128& b) const { return *this == b || *this > b; }
  QELCU_HD bool operator<=(const cucomp128& b) const { return *this == b || *this < b; }

  QELCU_HD bool isnan() const { return re != re || im != im; }
  // A part counts as infinite when its magnitude exceeds the largest finite double.
  QELCU_HD bool isinf() const {
    return re > DBL_MAX || re < -DBL_MAX || im > DBL_MAX || im < -DBL_MAX;
  }
  QELCU_HD bool isreal() const { return im == 0.0; }
  QELCU_HD bool isimag() const { return re == 0.0; }
  QELCU_HD bool iszero() const { return re == 0.0 && im == 0.0; }

  QELCU_HD double mag() const { return ::sqrt(re * re + im * im); }
  QELCU_HD double abs() const { return ::sqrt(re * re + im * im); }
  QELCU_HD double arg() const { return qelcuda::arg(im, re); }
  QELCU_HD cucomp128 conj() const { return cucomp128(re, -im); }
};

static_assert(sizeof(cucomp128) == 2 * sizeof(double), "cucomp128 is exactly two doubles");
static_assert(alignof(cucomp128) == alignof(double), "cucomp128 packs like an array of doubles");
static_assert(std::is_trivially_copyable<cucomp128>::value, "cucomp128 crosses by plain copy");
static_assert(std::is_standard_layout<cucomp128>::value, "cucomp128 has a fixed layout");
static_assert(offsetof(cucomp128, re) == 0 && offsetof(cucomp128, im) == sizeof(double),
              "real part first, imaginary part second");

QELCU_HD inline cucomp128 operator-(const cucomp128& z) { return cucomp128(-z.re, -z.im); }

QELCU_HD inline cucomp128 operator+(const cucomp128& z, const double& x) {
  return cucomp128(z.re + x, z.im);
}
QELCU_HD inline cucomp128 operator+(const double& x, const cucomp128& z) {
  return cucomp128(x + z.re, z.im);
}
QELCU_HD inline cucomp128 operator-(const cucomp128& z, const double& x) {
  return cucomp128(z.re - x, z.im);
}
QELCU_HD inline cucomp128 operator-(const double& x, const cucomp128& z) {
  return cucomp128(x - z.re, -z.im);
}
QELCU_HD inline cucomp128 operator*(const cucomp128& z, const double& x) {
  return cucomp128(z.re * x, z.im * x);
}
QELCU_HD inline cucomp128 operator*(const double& x, const cucomp128& z) {
  return cucomp128(x * z.re, x * z.im);
}
// Each part divided by x (not multiplied by its reciprocal).
QELCU_HD inline cucomp128 operator/(const cucomp128& z, const double& x) {
  return cucomp128(z.re / x, z.im / x);
}
QELCU_HD inline cucomp128 operator/(const double& x, const cucomp128& z) {
  const double d = z.re * z.re + z.im * z.im;
  return cucomp128((x * z.re) / d, ((-x) * z.im) / d);
}

QELCU_HD inline double real(const cucomp128& z) { return z.re; }
QELCU_HD inline double imag(const cucomp128& z) { return z.im; }
QELCU_HD inline double abs(const cucomp128& z) { return z.mag(); }
QELCU_HD inline double arg(const cucomp128& z) { return z.arg(); }
QELCU_HD inline cucomp128 conj(const cucomp128& z) { return z.conj(); }

// (e^re cos(im), e^re sin(im)).
QELCU_HD inline cucomp128 exp(const cucomp128& z) {
  const double e = ::exp(z.re);
  return cucomp128(e * ::cos(z.im), e * ::sin(z.im));
}

// (ln |z|, arg z): the angle lies in [0, 2*pi], the cut along the positive real axis.
QELCU_HD inline cucomp128 log(const cucomp128& z) {
  return cucomp128(::log(z.mag()), z.arg());
}

// (exp(i z) - exp(-i z)) / (0, 2), i = (0, 1) and -i = (-0.0, -1) as the left factors.
QELCU_HD inline cucomp128 sin(const cucomp128& z) {
  const cucomp128 i(0.0, 1.0);
  const cucomp128 mi = -i;
  return (exp(i * z) - exp(mi * z)) / cucomp128(0.0, 2.0);
}

// (exp(i z) + exp(-i z)) / (2, 0).
QELCU_HD inline cucomp128 cos(const cucomp128& z) {
  const cucomp128 i(0.0, 1.0);
  const cucomp128 mi = -i;
  return (exp(i * z) + exp(mi * z)) / cucomp128(2.0, 0.0);
}

QELCU_HD inline cucomp128 tan(const cucomp128& z) { return sin(z) / cos(z); }

// (exp(z) - exp(-z)) / (2, 0).
QELCU_HD inline cucomp128 sinh(const cucomp128& z) {
  return (exp(z) - exp(-z)) / cucomp128(2.0, 0.0);
}

// (exp(z) + exp(-z)) / (2, 0).
QELCU_HD inline cucomp128 cosh(const cucomp128& z) {
  return (exp(z) + exp(-z)) / cucomp128(2.0, 0.0);
}

QELCU_HD inline cucomp128 tanh(const cucomp128& z) { return sinh(z) / cosh(z); }

// exp(log(a) * b) when |a| > 0, otherwise (0, 0): a zero base gives 0 for every exponent
// (pow(0, 0) included), and so does a base with a NaN part.
QELCU_HD inline cucomp128 pow(const cucomp128& a, const cucomp128& b) {
  if (a.mag() > 0.0) return exp(log(a) * b);
  return cucomp128(0.0, 0.0);
}

// z / |z| when |z| > 0, otherwise (0, 0).
QELCU_HD inline cucomp128 csgn(const cucomp128& z) {
  const double m = z.mag();
  if (m > 0.0) return z / m;
  return cucomp128(0.0, 0.0);
}

// Prints the type's sizes and a few results for a person to read (host only):
//   sizeof float=32, sizeof double=64, sizeof complex=128, sizeof cucomp128=128, then a, b,
//   their sum, difference, product and quotient, abs(a) and arg(a) in units of pi.
void test_cucomp128_1();

}  // namespace cmp
}  // namespace qelcuda
