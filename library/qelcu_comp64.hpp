// qelcu_comp64: cucomp64, the single-precision complex number of qelcuda::cmp, for host code
// and kernels alike; the float twin of cucomp128 (qelcu_comp128.hpp), member for member.
//
// Storage: exactly two floats, the real part then the imaginary part, nothing else; arrays
// of values are interleaved real and imaginary floats. The value owns nothing and is
// trivially copyable. There is no conversion to or from cucomp128.
//
// Arithmetic: the same textbook formulas as cucomp128, in the same order, in single
// precision, with the single-precision exp, sin, cos, log and sqrt: no scaling, no special
// handling of infinities or NaN beyond IEEE arithmetic. The float exponential overflows
// above about 88.72, so exp of (100, 0) is already (inf, NaN), and |(1e20, 1e20)| is
// infinite. isinf compares each part with the largest finite float.
//
// Angles: arg is argf (the angle computed with the float atan2, widened to double, moved into
// [0, 2*pi] in double) rounded to the nearest float. log's angle instead widens both parts to
// double and rounds the double arg to float; its branch cut is the positive real axis as for
// cucomp128: log(-1) = (0, pi), log(0) = (-inf, 0).
//
// Determinism: every function is a pure function of its arguments. On a GPU some product
// sums are fused into multiply-adds and the device's float math functions may differ from
// the host's in the last bit, so host and device results may differ in the last bit.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "qelcu_backend.hpp"
#include "qelcumath.hpp"

namespace qelcuda {
namespace cmp {

class cucomp64 {
 public:
  float re;  // real part
  float im;  // imaginary part

  QELCU_HD constexpr cucomp64() : re(0.0f), im(0.0f) {}
  // Implicit on purpose: a float is the complex value (x, 0).
  QELCU_HD constexpr cucomp64(const float& x) : re(x), im(0.0f) {}
  QELCU_HD constexpr cucomp64(const float& re_, const float& im_) : re(re_), im(im_) {}
  cucomp64(const cucomp64&) = default;
  cucomp64& operator=(const cucomp64&) = default;

  // Becomes (x, 0).
  QELCU_HD cucomp64& operator=(const float& x) {
    re = x;
    im = 0.0f;
    return *this;
  }

  // Index 0 is the real part; every other index (1, -1, 7, ...) the imaginary part.
  QELCU_HD float& operator[](int& k) { return (k == 0) ? re : im; }
  QELCU_HD const float& operator[](const int& k) const { return (k == 0) ? re : im; }

  QELCU_HD cucomp64 operator+(const cucomp64& b) const { return cucomp64(re + b.re, im + b.im); }
  QELCU_HD cucomp64 operator-(const cucomp64& b) const { return cucomp64(re - b.re, im - b.im); }
  QELCU_HD cucomp64 operator*(const cucomp64& b) const {
    return cucomp64(re * b.re - im * b.im, im * b.re + re * b.im);
  }
  QELCU_HD cucomp64 operator/(const cucomp64& b) const {
    const float d = b.re * b.re + b.im * b.im;
    return cucomp64((re * b.re + im * b.im) / d, (im * b.re - re * b.im) / d);
  }

  // Compound forms. The product and the quotient are computed in full from the old values of
  // both operands before anything is stored, so z *= z and z /= z work.
  QELCU_HD cucomp64& operator+=(const cucomp64& w) {
    re += w.re;
    im += w.im;
    return *this;
  }
  QELCU_HD cucomp64& operator-=(const cucomp64& w) {
    re -= w.re;
    im -= w.im;
    return *this;
  }
  QELCU_HD cucomp64& operator*=(const cucomp64& w) {
    const cucomp64 p = *this * w;
    *this = p;
    return *this;
  }
  QELCU_HD cucomp64& operator/=(const cucomp64& w) {
    const cucomp64 q = *this / w;
    *this = q;
    return *this;
  }
  QELCU_HD cucomp64& operator+=(const float& x) {
    re += x;
    return *this;
  }
  QELCU_HD cucomp64& operator-=(const float& x) {
    re -= x;
    return *this;
  }
  QELCU_HD cucomp64& operator*=(const float& x) {
    re *= x;
    im *= x;
    return *this;
  }
  QELCU_HD cucomp64& operator/=(const float& x) {
    re /= x;
    im /= x;
    return *this;
  }

  QELCU_HD bool operator==(const cucomp64& b) const { return re == b.re && im == b.im; }
  QELCU_HD bool operator!=(const cucomp64& b) const { return !(*this == b); }
  QELCU_HD bool operator>(const cucomp64& b) const {
    return re > b.re || (re == b.re && im > b.im);
  }
  QELCU_HD bool operator<(const cucomp64& b) const {
    return re < b.re || (re == b.re && im < b.im);
  }
  QELCU_HD bool operator>=(const cucomp64& b) const { return *this == b || *this > b; }
  QELCU_HD bool operator<=(const cucomp64& b) const { return *this == b || *this < b; }

  QELCU_HD bool isnan() const { return re != re || im != im; }
  // A part counts as infinite when its magnitude exceeds the largest finite float.
  QELCU_HD bool isinf() const {
    return re > FLT_MAX || re < -FLT_MAX || im > FLT_MAX || im < -FLT_MAX;
  }
  QELCU_HD bool isreal() const { return im == 0.0f; }
  QELCU_HD bool isimag() const { return re == 0.0f; }
  QELCU_HD bool iszero() const { return re == 0.0f && im == 0.0f; }

  QELCU_HD float mag() const { return ::sqrtf(re * re + im * im); }
  QELCU_HD float abs() const { return ::sqrtf(re * re + im * im); }
  QELCU_HD float arg() const { return static_cast<float>(qelcuda::argf(im, re)); }
  QELCU_HD cucomp64 conj() const { return cucomp64(re, -im); }
};

static_assert(sizeof(cucomp64) == 2 * sizeof(float), "cucomp64 is exactly two floats");
static_assert(alignof(cucomp64) == alignof(float), "cucomp64 packs like an array of floats");
static_assert(std::is_trivially_copyable<cucomp64>::value, "cucomp64 crosses by plain copy");
static_assert(std::is_standard_layout<cucomp64>::value, "cucomp64 has a fixed layout");
static_assert(offsetof(cucomp64, re) == 0 && offsetof(cucomp64, im) == sizeof(float),
              "real part first, imaginary part second");

QELCU_HD inline cucomp64 operator-(const cucomp64& z) { return cucomp64(-z.re, -z.im); }

QELCU_HD inline cucomp64 operator+(const cucomp64& z, const float& x) {
  return cucomp64(z.re + x, z.im);
}
QELCU_HD inline cucomp64 operator+(const float& x, const cucomp64& z) {
  return cucomp64(x + z.re, z.im);
}
QELCU_HD inline cucomp64 operator-(const cucomp64& z, const float& x) {
  return cucomp64(z.re - x, z.im);
}
QELCU_HD inline cucomp64 operator-(const float& x, const cucomp64& z) {
  return cucomp64(x - z.re, -z.im);
}
QELCU_HD inline cucomp64 operator*(const cucomp64& z, const float& x) {
  return cucomp64(z.re * x, z.im * x);
}
QELCU_HD inline cucomp64 operator*(const float& x, const cucomp64& z) {
  return cucomp64(x * z.re, x * z.im);
}
// Each part divided by x (not multiplied by its reciprocal).
QELCU_HD inline cucomp64 operator/(const cucomp64& z, const float& x) {
  return cucomp64(z.re / x, z.im / x);
}
QELCU_HD inline cucomp64 operator/(const float& x, const cucomp64& z) {
  const float d = z.re * z.re + z.im * z.im;
  return cucomp64((x * z.re) / d, ((-x) * z.im) / d);
}

QELCU_HD inline float real(const cucomp64& z) { return z.re; }
QELCU_HD inline float imag(const cucomp64& z) { return z.im; }
QELCU_HD inline float abs(const cucomp64& z) { return z.mag(); }
QELCU_HD inline float arg(const cucomp64& z) { return z.arg(); }
QELCU_HD inline cucomp64 conj(const cucomp64& z) { return z.conj(); }

// (e^re cos(im), e^re sin(im)) with the float exponential, cosine and sine.
QELCU_HD inline cucomp64 exp(const cucomp64& z) {
  const float e = ::expf(z.re);
  return cucomp64(e * ::cosf(z.im), e * ::sinf(z.im));
}

// (ln |z| in float, the double arg of the widened parts rounded to float): the angle lies in
// [0, 2*pi], the cut along the positive real axis.
QELCU_HD inline cucomp64 log(const cucomp64& z) {
  const double angle = qelcuda::arg(static_cast<double>(z.im), static_cast<double>(z.re));
  return cucomp64(::logf(z.mag()), static_cast<float>(angle));
}

// (exp(i z) - exp(-i z)) / (0, 2), i = (0, 1) and -i = (-0.0, -1) as the left factors.
QELCU_HD inline cucomp64 sin(const cucomp64& z) {
  const cucomp64 i(0.0f, 1.0f);
  const cucomp64 mi = -i;
  return (exp(i * z) - exp(mi * z)) / cucomp64(0.0f, 2.0f);
}

// (exp(i z) + exp(-i z)) / (2, 0).
QELCU_HD inline cucomp64 cos(const cucomp64& z) {
  const cucomp64 i(0.0f, 1.0f);
  const cucomp64 mi = -i;
  return (exp(i * z) + exp(mi * z)) / cucomp64(2.0f, 0.0f);
}

QELCU_HD inline cucomp64 tan(const cucomp64& z) { return sin(z) / cos(z); }

// (exp(z) - exp(-z)) / (2, 0).
QELCU_HD inline cucomp64 sinh(const cucomp64& z) {
  return (exp(z) - exp(-z)) / cucomp64(2.0f, 0.0f);
}

// (exp(z) + exp(-z)) / (2, 0).
QELCU_HD inline cucomp64 cosh(const cucomp64& z) {
  return (exp(z) + exp(-z)) / cucomp64(2.0f, 0.0f);
}

QELCU_HD inline cucomp64 tanh(const cucomp64& z) { return sinh(z) / cosh(z); }

// exp(log(a) * b) when the float |a| > 0, otherwise (0, 0): a zero base gives 0 for every
// exponent (pow(0, 0) included), and so does a base with a NaN part.
QELCU_HD inline cucomp64 pow(const cucomp64& a, const cucomp64& b) {
  if (a.mag() > 0.0f) return exp(log(a) * b);
  return cucomp64(0.0f, 0.0f);
}

// z / |z| when |z| > 0, otherwise (0, 0).
QELCU_HD inline cucomp64 csgn(const cucomp64& z) {
  const float m = z.mag();
  if (m > 0.0f) return z / m;
  return cucomp64(0.0f, 0.0f);
}

// Prints the type's sizes and a few results for a person to read (host only):
//   sizeof float=32, sizeof double=64, sizeof complex64=64, then a, b, their sum,
//   difference, product and quotient, abs(a) and arg(a) in units of pi.
void test_cucomp64_1();

}  // namespace cmp
}  // namespace qelcuda
