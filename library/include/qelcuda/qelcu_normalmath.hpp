/// @file
/// @brief The library's own logarithm and cosine, the same bits on the host and on a GPU.
///
/// | function | computes | domain of the polynomial path |
/// |---|---|---|
/// | qelcuda::qelcu_logf(x), qelcuda::qelcu_log(x) | the natural logarithm | every x (0 gives -inf, x < 0 and NaN give NaN, +inf gives +inf) |
/// | qelcuda::qelcu_cosf(x), qelcuda::qelcu_cos(x) | the cosine | \|x\| <= 65536 (float), \|x\| <= 2^20 (double) |
///
/// The normal draws of qelcurandom1.hpp and qelcurandom2.hpp are built on these (with the
/// correctly rounded square root), so that a normal drawn on the host and the same normal
/// drawn in a kernel are bit-identical; the host fills compute them with vector
/// instructions that give every element the same bits again.
///
/// **How.** Every operation is spelled out: products, sums and fused multiply-adds are each
/// one explicit operation (fmaf / fma, which the host computes exactly rounded, with the
/// processor's instruction or in software; on the device the non-contracting `__fmul_rn`
/// and `__fadd_rn` intrinsics keep the compiler from fusing a product into a sum), so no
/// compiler can change a rounding. Only integer bit operations, the four basic operations
/// and fma are used, each correctly rounded on both sides.
///  * Logarithm: x = 2^e m with m in [sqrt(1/2), sqrt(2)), f = m - 1 (exact),
///    s = f / (2 + f), log(1 + f) = f - (f^2/2 - s (f^2/2 + z P(z))) with z = s^2, and
///    e ln 2 added in two parts, the leading sum error-free (Fast2Sum). P has 3 terms in
///    float, 7 in double.
///  * Cosine: q = the integer nearest to |x| 2/pi, r = |x| - q pi/2 in three parts (the
///    first product-difference exact, the rest summed error-free into a two-term r + rr), then the sine
///    or cosine polynomial on [-pi/4, pi/4] by the quadrant q mod 4 (4 terms in float, 6 in
///    double; 1 - r^2/2 is summed error-free). Beyond the domain above (and for infinities
///    and NaN) the cosine returns the platform's `cosf` / `cos`, whose last bits may then
///    differ between host and device.
/// The coefficients are minimax fits (Remez exchange) made by bench/normalmath_fit.py.
///
/// **Accuracy, measured** (tests/quality/test_normalmath_accuracy.cu, label `quality`:
/// largest error in units in the last place against a reference computed in double for the
/// float functions and in long double for the double ones):
///
/// | function | inputs | largest error |
/// |---|---|---|
/// | qelcu_logf | every positive float (subnormals included), so every u1 of randnf (all 2^32 outputs of the generator) and of randnf_from_u64 | 0.858 ulp (0.858 over the draws' u1) |
/// | qelcu_cosf | every float in [-65536, 65536] | 0.876 ulp |
/// | qelcu_cosf | every angle u2 * 2pi of randnf and randnf_from_u64 | 0.806 ulp |
/// | qelcu_log | 2^26 u1 of randn, 2^26 of randn_from_u64, 2^24 doubles over every binade | 0.859, 0.899, 0.735 ulp |
/// | qelcu_cos | 2^26 angles of randn, 2^26 of randn_from_u64, 2^24 doubles in [0, 2^20] | 0.873, 0.886, 0.863 ulp |
///
/// The test fails above 1 ulp for any function. The platform libraries' float logf and cosf
/// are typically within 1 ulp as well, so the normals keep their accuracy; only their last
/// bits differ from those built on the platform's functions.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "qelcu_backend.hpp"

namespace qelcuda {

namespace normalmath_detail {

// One rounding per operation on both sides: the device intrinsics are never fused into a
// multiply-add; the host compiles with -ffp-contract=off.
QELCU_HD inline float mul(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fmul_rn(a, b);
#else
  return a * b;
#endif
}
QELCU_HD inline float add(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fadd_rn(a, b);
#else
  return a + b;
#endif
}
QELCU_HD inline float sub(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fsub_rn(a, b);
#else
  return a - b;
#endif
}
QELCU_HD inline float div(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fdiv_rn(a, b);
#else
  return a / b;
#endif
}
QELCU_HD inline float fma(float a, float b, float c) { return ::fmaf(a, b, c); }

QELCU_HD inline double mul(double a, double b) {
#if defined(__CUDA_ARCH__)
  return __dmul_rn(a, b);
#else
  return a * b;
#endif
}
QELCU_HD inline double add(double a, double b) {
#if defined(__CUDA_ARCH__)
  return __dadd_rn(a, b);
#else
  return a + b;
#endif
}
QELCU_HD inline double sub(double a, double b) {
#if defined(__CUDA_ARCH__)
  return __dsub_rn(a, b);
#else
  return a - b;
#endif
}
QELCU_HD inline double div(double a, double b) {
#if defined(__CUDA_ARCH__)
  return __ddiv_rn(a, b);
#else
  return a / b;
#endif
}
QELCU_HD inline double fma(double a, double b, double c) { return ::fma(a, b, c); }

QELCU_HD inline std::uint32_t bits(float x) {
#if defined(__CUDA_ARCH__)
  return __float_as_uint(x);
#else
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
#endif
}
QELCU_HD inline float float_from_bits(std::uint32_t u) {
#if defined(__CUDA_ARCH__)
  return __uint_as_float(u);
#else
  float x;
  std::memcpy(&x, &u, sizeof x);
  return x;
#endif
}
QELCU_HD inline std::uint64_t bits(double x) {
#if defined(__CUDA_ARCH__)
  return static_cast<std::uint64_t>(__double_as_longlong(x));
#else
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
#endif
}
QELCU_HD inline double double_from_bits(std::uint64_t u) {
#if defined(__CUDA_ARCH__)
  return __longlong_as_double(static_cast<long long>(u));
#else
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
#endif
}

// ---- constants (the vector kernels of the host fills use the same ones) ----

// float: ln 2 = LN2F_HI + LN2F_LO; LN2F_HI has 13 significant bits, so e * LN2F_HI is
// exact for every exponent e of a float.
constexpr float kLn2fHi = 0x1.62ep-1f;
constexpr float kLn2fLo = 0x1.0bfbe8p-15f;
// Bits of the float just below sqrt(1/2) where the mantissa interval begins.
constexpr std::uint32_t kSqrtHalfBitsF = 0x3f3504f3u;
constexpr float kLogP0f = 0x1.55557ap-1f;
constexpr float kLogP1f = 0x1.995eb6p-2f;
constexpr float kLogP2f = 0x1.31e34cp-2f;

// double: LN2_HI has 42 significant bits (e * LN2_HI exact for every exponent).
constexpr double kLn2Hi = 0x1.62e42fefa3800p-1;
constexpr double kLn2Lo = 0x1.ef35793c76730p-45;
constexpr std::uint64_t kSqrtHalfBits = 0x3fe6a09e667f3bcdULL;
constexpr double kLogP0 = 0x1.5555555555592p-1;
constexpr double kLogP1 = 0x1.999999997fd77p-2;
constexpr double kLogP2 = 0x1.24924941f4f5dp-2;
constexpr double kLogP3 = 0x1.c71c52060dec3p-3;
constexpr double kLogP4 = 0x1.74663fa0b7d18p-3;
constexpr double kLogP5 = 0x1.39a1a7203bf5bp-3;
constexpr double kLogP6 = 0x1.2f0632c8bdbb9p-3;

// 2/pi, and pi/2 = PIO2_1 + PIO2_2 + PIO2_3 (each the rounding of what is left).
constexpr float kTwoOverPif = 0x1.45f306p-1f;
constexpr float kPio2f1 = 0x1.921fb6p+0f;
constexpr float kPio2f2 = -0x1.777a5cp-25f;
constexpr float kPio2f3 = -0x1.ee59dap-50f;
constexpr float kRoundMagicf = 0x1.8p23f;  // adding it rounds to an integer (|v| < 2^22)
constexpr float kCosLimitf = 65536.0f;
constexpr float kSinS0f = -0x1.555556p-3f;
constexpr float kSinS1f = 0x1.111108p-7f;
constexpr float kSinS2f = -0x1.a00f7ep-13f;
constexpr float kSinS3f = 0x1.6cd1d2p-19f;
constexpr float kCosC0f = 0x1.555556p-5f;
constexpr float kCosC1f = -0x1.6c16b8p-10f;
constexpr float kCosC2f = 0x1.a010dep-16f;
constexpr float kCosC3f = -0x1.241e84p-22f;

constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kPio2_1 = 0x1.921fb54442d18p+0;
constexpr double kPio2_2 = 0x1.1a62633145c07p-54;
constexpr double kPio2_3 = -0x1.f1976b7ed8fbcp-110;
constexpr double kRoundMagic = 0x1.8p52;
constexpr double kCosLimit = 1048576.0;
constexpr double kSinS0 = -0x1.5555555555548p-3;
constexpr double kSinS1 = 0x1.111111110f7cdp-7;
constexpr double kSinS2 = -0x1.a01a019bfd848p-13;
constexpr double kSinS3 = 0x1.71de356773bf5p-19;
constexpr double kSinS4 = -0x1.ae5e5a44483a8p-26;
constexpr double kSinS5 = 0x1.5d8fba9b7bd02p-33;
constexpr double kCosC0 = 0x1.555555555554bp-5;
constexpr double kCosC1 = -0x1.6c16c16c14f8ep-10;
constexpr double kCosC2 = 0x1.a01a019c83f00p-16;
constexpr double kCosC3 = -0x1.27e4f7ea7e18fp-22;
constexpr double kCosC4 = 0x1.1ee9d783b5476p-29;
constexpr double kCosC5 = -0x1.8fa47ffa9d3b3p-37;

// log(x 2^e0) for a positive normal finite x.
QELCU_HD inline float logf_normal(float x, int e0) {
  const std::uint32_t ix = bits(x) - kSqrtHalfBitsF;
  const int e = (static_cast<int>(ix) >> 23) + e0;  // arithmetic shift: the exponent of x / m
  const float m = float_from_bits((ix & 0x007fffffu) + kSqrtHalfBitsF);
  const float f = sub(m, 1.0f);
  const float s = div(f, add(2.0f, f));
  const float z = mul(s, s);
  float p = fma(z, kLogP2f, kLogP1f);
  p = fma(z, p, kLogP0f);
  const float r = mul(z, p);
  const float hfsq = mul(mul(0.5f, f), f);
  const float corr = fma(-s, add(hfsq, r), hfsq);  // f - corr = log(1 + f)
  const float k = static_cast<float>(e);
  const float big = mul(k, kLn2fHi);  // exact
  const float hi = add(big, f);
  const float err = add(sub(big, hi), f);  // big + f = hi + err exactly (|big| >= |f| or big = 0)
  const float lo = fma(k, kLn2fLo, sub(err, corr));
  return add(hi, lo);
}

QELCU_HD inline double log_normal(double x, int e0) {
  const std::uint64_t ix = bits(x) - kSqrtHalfBits;
  const int e = static_cast<int>(static_cast<std::int64_t>(ix) >> 52) + e0;
  const double m = double_from_bits((ix & 0x000fffffffffffffULL) + kSqrtHalfBits);
  const double f = sub(m, 1.0);
  const double s = div(f, add(2.0, f));
  const double z = mul(s, s);
  double p = fma(z, kLogP6, kLogP5);
  p = fma(z, p, kLogP4);
  p = fma(z, p, kLogP3);
  p = fma(z, p, kLogP2);
  p = fma(z, p, kLogP1);
  p = fma(z, p, kLogP0);
  const double r = mul(z, p);
  const double hfsq = mul(mul(0.5, f), f);
  const double corr = fma(-s, add(hfsq, r), hfsq);
  const double k = static_cast<double>(e);
  const double big = mul(k, kLn2Hi);
  const double hi = add(big, f);
  const double err = add(sub(big, hi), f);
  const double lo = fma(k, kLn2Lo, sub(err, corr));
  return add(hi, lo);
}

// cos(ax) for 0 <= ax <= kCosLimitf.
QELCU_HD inline float cosf_reduced(float ax) {
  const float t = fma(ax, kTwoOverPif, kRoundMagicf);
  const float q = sub(t, kRoundMagicf);
  const std::uint32_t j = bits(t);  // the low bits hold q mod 4
  const float r1 = fma(-q, kPio2f1, ax);  // exact
  // r + rr = r1 - q PIO2_2 - q PIO2_3: the product q PIO2_2 split exactly into p + pe, r1 - p
  // summed error-free (2Sum), the small rest added to the error term.
  const float p = mul(q, kPio2f2);
  const float pe = fma(q, kPio2f2, -p);
  const float r = sub(r1, p);
  const float bp = sub(r, r1);
  const float re = add(sub(r1, sub(r, bp)), sub(-p, bp));
  const float rr = sub(re, fma(q, kPio2f3, pe));
  const float z = mul(r, r);
  // sin(r + rr) ~ r + (r z S(z) + rr)
  float ps = fma(z, kSinS3f, kSinS2f);
  ps = fma(z, ps, kSinS1f);
  ps = fma(z, ps, kSinS0f);
  const float sn = add(r, fma(mul(r, z), ps, rr));
  // cos(r + rr) ~ (1 - z/2) + (z^2 C(z) - r rr), the first sum error-free
  float pc = fma(z, kCosC3f, kCosC2f);
  pc = fma(z, pc, kCosC1f);
  pc = fma(z, pc, kCosC0f);
  const float hz = mul(0.5f, z);
  const float w = sub(1.0f, hz);
  const float werr = sub(sub(1.0f, w), hz);
  const float cs = add(w, add(werr, fma(mul(z, z), pc, -mul(r, rr))));
  const float v = (j & 1u) != 0 ? sn : cs;
  // quadrants 1 and 2 are negative
  return float_from_bits(bits(v) ^ (((j + 1u) & 2u) << 30));
}

QELCU_HD inline double cos_reduced(double ax) {
  const double t = fma(ax, kTwoOverPi, kRoundMagic);
  const double q = sub(t, kRoundMagic);
  const std::uint64_t j = bits(t);
  const double r1 = fma(-q, kPio2_1, ax);
  const double p = mul(q, kPio2_2);
  const double pe = fma(q, kPio2_2, -p);
  const double r = sub(r1, p);
  const double bp = sub(r, r1);
  const double re = add(sub(r1, sub(r, bp)), sub(-p, bp));
  const double rr = sub(re, fma(q, kPio2_3, pe));
  const double z = mul(r, r);
  double ps = fma(z, kSinS5, kSinS4);
  ps = fma(z, ps, kSinS3);
  ps = fma(z, ps, kSinS2);
  ps = fma(z, ps, kSinS1);
  ps = fma(z, ps, kSinS0);
  const double sn = add(r, fma(mul(r, z), ps, rr));
  double pc = fma(z, kCosC5, kCosC4);
  pc = fma(z, pc, kCosC3);
  pc = fma(z, pc, kCosC2);
  pc = fma(z, pc, kCosC1);
  pc = fma(z, pc, kCosC0);
  const double hz = mul(0.5, z);
  const double w = sub(1.0, hz);
  const double werr = sub(sub(1.0, w), hz);
  const double cs = add(w, add(werr, fma(mul(z, z), pc, -mul(r, rr))));
  const double v = (j & 1u) != 0 ? sn : cs;
  return double_from_bits(bits(v) ^ (((j + 1u) & 2u) << 62));
}

}  // namespace normalmath_detail

namespace normalmath_detail {

// The functions' definitions, inlined into device code and into the host entry points.
QELCU_HD inline float logf_any(float x) {
  const std::uint32_t ix = bits(x);
  if (ix - 0x00800000u < 0x7f000000u) return logf_normal(x, 0);  // positive, normal, finite
  if ((ix & 0x7fffffffu) == 0) return -INFINITY;
  if (ix == 0x7f800000u) return x;
  if (ix > 0x7f800000u) return NAN;       // NaN, or negative
  return logf_normal(mul(x, 0x1p25f), -25);  // subnormal: scaled exactly
}

QELCU_HD inline double log_any(double x) {
  const std::uint64_t ix = bits(x);
  if (ix - 0x0010000000000000ULL < 0x7fe0000000000000ULL) return log_normal(x, 0);
  if ((ix & 0x7fffffffffffffffULL) == 0) return -static_cast<double>(INFINITY);
  if (ix == 0x7ff0000000000000ULL) return x;
  if (ix > 0x7ff0000000000000ULL) return static_cast<double>(NAN);  // NaN, or negative
  return log_normal(mul(x, 0x1p54), -54);  // subnormal: scaled exactly
}

QELCU_HD inline float cosf_any(float x) {
  const float ax = float_from_bits(bits(x) & 0x7fffffffu);
  if (ax <= kCosLimitf) return cosf_reduced(ax);
  return ::cosf(x);
}

QELCU_HD inline double cos_any(double x) {
  const double ax = double_from_bits(bits(x) & 0x7fffffffffffffffULL);
  if (ax <= kCosLimit) return cos_reduced(ax);
  return ::cos(x);
}

#if !defined(__CUDA_ARCH__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// On x86 hosts the functions are compiled twice (qelcu_normalmath_host.cpp), with the
// processor's fused multiply-add instruction and with the C library's fma, and the first
// call picks the one the processor runs: both round every fma exactly, so both give the
// same bits; the first saves a library call per fma.
#define QELCU_NORMALMATH_HOST_CLONES 1
float host_logf(float x);
double host_log(double x);
float host_cosf(float x);
double host_cos(double x);
#endif

}  // namespace normalmath_detail

/// @name Logarithm and cosine
/// Deterministic to the bit on host and device (see the file's summary for the method, the
/// domains and the measured accuracy). Host-and-device functions; no state, no allocation.
/// @{

/// The natural logarithm of x in float: log(0) = -inf, log(+inf) = +inf, NaN for x < 0 or
/// NaN; subnormal x are scaled into the normal range first.
QELCU_HD inline float qelcu_logf(float x) {
#if defined(QELCU_NORMALMATH_HOST_CLONES) && !defined(__CUDA_ARCH__)
  return normalmath_detail::host_logf(x);
#else
  return normalmath_detail::logf_any(x);
#endif
}

/// The natural logarithm of x in double, with the same special values as qelcu_logf.
QELCU_HD inline double qelcu_log(double x) {
#if defined(QELCU_NORMALMATH_HOST_CLONES) && !defined(__CUDA_ARCH__)
  return normalmath_detail::host_log(x);
#else
  return normalmath_detail::log_any(x);
#endif
}

/// The cosine of x in float; |x| <= 65536 by the library's own polynomials, beyond that (and
/// for infinities and NaN) by the platform's `cosf`.
QELCU_HD inline float qelcu_cosf(float x) {
#if defined(QELCU_NORMALMATH_HOST_CLONES) && !defined(__CUDA_ARCH__)
  return normalmath_detail::host_cosf(x);
#else
  return normalmath_detail::cosf_any(x);
#endif
}

/// The cosine of x in double; |x| <= 2^20 by the library's own polynomials, beyond that
/// (and for infinities and NaN) by the platform's `cos`.
QELCU_HD inline double qelcu_cos(double x) {
#if defined(QELCU_NORMALMATH_HOST_CLONES) && !defined(__CUDA_ARCH__)
  return normalmath_detail::host_cos(x);
#else
  return normalmath_detail::cos_any(x);
#endif
}
/// @}

}  // namespace qelcuda
