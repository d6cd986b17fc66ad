/// @file
/// @brief cucomp64, the single-precision complex number of qelcuda::cmp, for host code and
/// kernels alike; the float twin of cucomp128 (qelcu_comp128.hpp), member for member.
///
/// **Storage.** Exactly two floats, the real part then the imaginary part, nothing else;
/// arrays of values are interleaved real and imaginary floats. The value owns nothing and is
/// trivially copyable. There is no conversion to or from cucomp128.
///
/// **Arithmetic.** The same textbook formulas as cucomp128, in the same order, in single
/// precision, with the single-precision exp, sin, cos, log and sqrt: no scaling, no special
/// handling of infinities or NaN beyond IEEE arithmetic. The float exponential overflows
/// above about 88.72, so exp of (100, 0) is already (inf, NaN), and |(1e20, 1e20)| is
/// infinite. isinf compares each part with the largest finite float.
///
/// **Angles.** arg is argf (the angle computed with the float atan2, widened to double, moved
/// into [0, 2*pi] in double) rounded to the nearest float. log's angle instead widens both
/// parts to double and rounds the double arg to float; its branch cut is the positive real
/// axis as for cucomp128: log(-1) = (0, pi), log(0) = (-inf, 0).
///
/// **Determinism.** Every function is a pure function of its arguments. On a GPU some product
/// sums are fused into multiply-adds and the device's float math functions may differ from
/// the host's in the last bit, so host and device results may differ in the last bit.
///
/// cucomp64 is basic_cucomp<float>, the class template of qelcu_comp128.hpp that cucomp128
/// instantiates for double.
#pragma once

#include <cstddef>
#include <type_traits>

#include "qelcu_backend.hpp"
#include "qelcu_comp128.hpp"

namespace qelcuda {
namespace cmp {

/// The single-precision complex number: two floats, real part first.
using cucomp64 = basic_cucomp<float>;

static_assert(sizeof(cucomp64) == 2 * sizeof(float), "cucomp64 is exactly two floats");
static_assert(alignof(cucomp64) == alignof(float), "cucomp64 packs like an array of floats");
static_assert(std::is_trivially_copyable<cucomp64>::value, "cucomp64 crosses by plain copy");
static_assert(std::is_standard_layout<cucomp64>::value, "cucomp64 has a fixed layout");
static_assert(offsetof(cucomp64, re) == 0 && offsetof(cucomp64, im) == sizeof(float),
              "real part first, imaginary part second");

/// The real part.
QELCU_HD inline float real(const cucomp64& z) { return z.re; }
/// The imaginary part.
QELCU_HD inline float imag(const cucomp64& z) { return z.im; }
/// The magnitude, z.mag().
QELCU_HD inline float abs(const cucomp64& z) { return z.mag(); }
/// The angle in [0, 2*pi] rounded to float, z.arg().
QELCU_HD inline float arg(const cucomp64& z) { return z.arg(); }
/// The conjugate, z.conj().
QELCU_HD inline cucomp64 conj(const cucomp64& z) { return z.conj(); }

/// @name Elementary functions in single precision
///@{

/// The formulas of the cucomp128 functions (exp, log, sin, cos, tan, sinh, cosh, tanh, pow,
/// csgn) in single precision: the float exp, cos, sin, log and sqrt; log's angle is the
/// double arg of the widened parts rounded to float, and pow compares the float |a| with 0.
QELCU_HD inline cucomp64 exp(const cucomp64& z) { return comp_detail::exp(z); }
QELCU_HD inline cucomp64 log(const cucomp64& z) { return comp_detail::log(z); }
QELCU_HD inline cucomp64 sin(const cucomp64& z) { return comp_detail::sin(z); }
QELCU_HD inline cucomp64 cos(const cucomp64& z) { return comp_detail::cos(z); }
QELCU_HD inline cucomp64 tan(const cucomp64& z) { return comp_detail::tan(z); }
QELCU_HD inline cucomp64 sinh(const cucomp64& z) { return comp_detail::sinh(z); }
QELCU_HD inline cucomp64 cosh(const cucomp64& z) { return comp_detail::cosh(z); }
QELCU_HD inline cucomp64 tanh(const cucomp64& z) { return comp_detail::tanh(z); }
QELCU_HD inline cucomp64 pow(const cucomp64& a, const cucomp64& b) {
  return comp_detail::pow(a, b);
}
QELCU_HD inline cucomp64 csgn(const cucomp64& z) { return comp_detail::csgn(z); }
///@}

/// Prints the type's sizes and a few results for a person to read (host only):
/// `sizeof float=32`, `sizeof double=64`, `sizeof complex64=64`, then a, b, their sum,
/// difference, product and quotient, abs(a) and arg(a) in units of pi.
void test_cucomp64_1();

}  // namespace cmp
}  // namespace qelcuda
