// qelcu_normalmath_lanes_detail: internal; the lane-by-lane kernels of
// qelcu_normalmath_simd_detail.hpp, which includes this file once per vector width inside a
// namespace that defines the wrappers f32 and f64 (no include guard on purpose).
//
// Each kernel performs, in every lane, exactly the operations of its scalar form in
// qelcu_normalmath.hpp (normalmath_detail), in the same order.

namespace nm = ::qelcuda::normalmath_detail;

// log(x) for x = +0 (-inf) or a positive normal float: logf_normal(x, 0), qelcu_logf.
inline f32::V logf_lanes(f32::V x) {
  using W = f32;
  using V = W::V;
  using I = W::I;
  // Splits x into 2^k * m with m between about sqrt(1/2) and sqrt(2), so f = m - 1 stays small and
  // is 0 at x = 1. Subtracting the bits of sqrt(1/2) first moves the exponent step there: x = 1.5
  // gives k = 1, m = 0.75, f = -0.25.
  const I ix = W::isub(W::bits(x), W::seti(nm::kSqrtHalfBitsF));
  const V k = W::exponent(ix);
  const V m = W::from(W::iadd(W::iand(ix, W::seti(0x007fffffu)), W::seti(nm::kSqrtHalfBitsF)));
  const V f = W::sub(m, W::set(1.0f));
  const V s = W::div(f, W::add(W::set(2.0f), f));
  const V z = W::mul(s, s);
  // With s = f / (2 + f), log(1 + f) is 2s plus a series in odd powers of s; p holds that series'
  // coefficients in z = s * s.
  V p = W::fma(z, W::set(nm::kLogP2f), W::set(nm::kLogP1f));
  p = W::fma(z, p, W::set(nm::kLogP0f));
  const V r = W::mul(z, p);
  const V hfsq = W::mul(W::mul(W::set(0.5f), f), f);
  // hfsq - s * (hfsq + r), so that log(1 + f) = f - corr; f itself stays unrounded until the final
  // sums.
  const V corr = W::fnma(s, W::add(hfsq, r), hfsq);
  const V big = W::mul(k, W::set(nm::kLn2fHi));
  const V hi = W::add(big, f);
  // Recovers what rounding lost in hi. This short form needs big to be zero or larger in magnitude
  // than f, which holds as k is an integer and |f| stays below ln 2. Reordering the operations
  // would cancel the term.
  const V err = W::add(W::sub(big, hi), f);
  const V lo = W::fma(k, W::set(nm::kLn2fLo), W::sub(err, corr));
  // A zero lane has gone through the arithmetic as if it were normal, so its meaningless result is
  // replaced here.
  return W::select_zero(x, W::set(-INFINITY), W::add(hi, lo));
}

// Double counterpart of logf_lanes, with a longer polynomial. Zero is the one special input
// handled: negative, subnormal, infinite or NaN lanes would give wrong values.
inline f64::V log_lanes(f64::V x) {
  using W = f64;
  using V = W::V;
  using I = W::I;
  const I ix = W::isub(W::bits(x), W::seti(nm::kSqrtHalfBits));
  const V k = W::exponent(ix);
  const V m = W::from(W::iadd(W::iand(ix, W::seti(0x000fffffffffffffULL)), W::seti(nm::kSqrtHalfBits)));
  const V f = W::sub(m, W::set(1.0));
  const V s = W::div(f, W::add(W::set(2.0), f));
  const V z = W::mul(s, s);
  V p = W::fma(z, W::set(nm::kLogP6), W::set(nm::kLogP5));
  p = W::fma(z, p, W::set(nm::kLogP4));
  p = W::fma(z, p, W::set(nm::kLogP3));
  p = W::fma(z, p, W::set(nm::kLogP2));
  p = W::fma(z, p, W::set(nm::kLogP1));
  p = W::fma(z, p, W::set(nm::kLogP0));
  const V r = W::mul(z, p);
  const V hfsq = W::mul(W::mul(W::set(0.5), f), f);
  const V corr = W::fnma(s, W::add(hfsq, r), hfsq);
  const V big = W::mul(k, W::set(nm::kLn2Hi));
  const V hi = W::add(big, f);
  const V err = W::add(W::sub(big, hi), f);
  const V lo = W::fma(k, W::set(nm::kLn2Lo), W::sub(err, corr));
  return W::select_zero(x, W::set(-static_cast<double>(INFINITY)), W::add(hi, lo));
}

// cos(ax) for ax in [0, 2pi]: cosf_reduced.
inline f32::V cosf_lanes(f32::V ax) {
  using W = f32;
  using V = W::V;
  using I = W::I;
  // Adding the large constant rounds ax * 2/pi to an integer, left in the low bits of t;
  // subtracting it again gives that integer as q. For ax = 3, 1.91 rounds to q = 2 and r becomes 3
  // - pi = -0.1416.
  const V t = W::fma(ax, W::set(nm::kTwoOverPif), W::set(nm::kRoundMagicf));
  const V q = W::sub(t, W::set(nm::kRoundMagicf));
  const I j = W::bits(t);
  const V r1 = W::fnma(q, W::set(nm::kPio2f1), ax);
  const V p = W::mul(q, W::set(nm::kPio2f2));
  // The fused operation yields the exact rounding error of p, which rr takes in below.
  const V pe = W::fms(q, W::set(nm::kPio2f2), p);
  const V r = W::sub(r1, p);
  const V bp = W::sub(r, r1);
  const V neg_p = W::from(W::ixor(W::bits(p), W::seti(0x80000000u)));
  // Rounding error of r1 - p, in the long form that holds whichever operand is larger; r1 can be
  // tiny when ax is near a multiple of pi/2.
  const V re = W::add(W::sub(r1, W::sub(r, bp)), W::sub(neg_p, bp));
  const V rr = W::sub(re, W::fma(q, W::set(nm::kPio2f3), pe));
  const V z = W::mul(r, r);
  V ps = W::fma(z, W::set(nm::kSinS3f), W::set(nm::kSinS2f));
  ps = W::fma(z, ps, W::set(nm::kSinS1f));
  ps = W::fma(z, ps, W::set(nm::kSinS0f));
  const V sn = W::add(r, W::fma(W::mul(r, z), ps, rr));
  V pc = W::fma(z, W::set(nm::kCosC3f), W::set(nm::kCosC2f));
  pc = W::fma(z, pc, W::set(nm::kCosC1f));
  pc = W::fma(z, pc, W::set(nm::kCosC0f));
  const V hz = W::mul(W::set(0.5f), z);
  const V w = W::sub(W::set(1.0f), hz);
  const V werr = W::sub(W::sub(W::set(1.0f), w), hz);
  // cos(r + rr) is taken as cos(r) - r * rr, with werr restoring what 1 - hz lost.
  const V cs = W::add(w, W::add(werr, W::fms(W::mul(z, z), pc, W::mul(r, rr))));
  // Both polynomials run in every lane; odd quadrants take the sine.
  const V v = W::select_odd(j, sn, cs);
  // Moves bit 1 of j + 1 to the sign bit, negating quadrants 1 and 2. For ax = 3, j = 2 gives
  // -cos(-0.1416) = -0.99.
  const I sign = W::shl<30>(W::iand(W::iadd(j, W::seti(1u)), W::seti(2u)));
  return W::from(W::ixor(W::bits(v), sign));
}

// Double counterpart of cosf_lanes, for ax in [0, 2pi]. For ax = 1.5, j = 1 and r = -0.0708, so
// the sine is selected and negated to 0.0707.
inline f64::V cos_lanes(f64::V ax) {
  using W = f64;
  using V = W::V;
  using I = W::I;
  const V t = W::fma(ax, W::set(nm::kTwoOverPi), W::set(nm::kRoundMagic));
  const V q = W::sub(t, W::set(nm::kRoundMagic));
  const I j = W::bits(t);
  const V r1 = W::fnma(q, W::set(nm::kPio2_1), ax);
  const V p = W::mul(q, W::set(nm::kPio2_2));
  const V pe = W::fms(q, W::set(nm::kPio2_2), p);
  const V r = W::sub(r1, p);
  const V bp = W::sub(r, r1);
  const V neg_p = W::from(W::ixor(W::bits(p), W::seti(0x8000000000000000ULL)));
  const V re = W::add(W::sub(r1, W::sub(r, bp)), W::sub(neg_p, bp));
  const V rr = W::sub(re, W::fma(q, W::set(nm::kPio2_3), pe));
  const V z = W::mul(r, r);
  V ps = W::fma(z, W::set(nm::kSinS5), W::set(nm::kSinS4));
  ps = W::fma(z, ps, W::set(nm::kSinS3));
  ps = W::fma(z, ps, W::set(nm::kSinS2));
  ps = W::fma(z, ps, W::set(nm::kSinS1));
  ps = W::fma(z, ps, W::set(nm::kSinS0));
  const V sn = W::add(r, W::fma(W::mul(r, z), ps, rr));
  V pc = W::fma(z, W::set(nm::kCosC5), W::set(nm::kCosC4));
  pc = W::fma(z, pc, W::set(nm::kCosC3));
  pc = W::fma(z, pc, W::set(nm::kCosC2));
  pc = W::fma(z, pc, W::set(nm::kCosC1));
  pc = W::fma(z, pc, W::set(nm::kCosC0));
  const V hz = W::mul(W::set(0.5), z);
  const V w = W::sub(W::set(1.0), hz);
  const V werr = W::sub(W::sub(W::set(1.0), w), hz);
  const V cs = W::add(w, W::add(werr, W::fms(W::mul(z, z), pc, W::mul(r, rr))));
  const V v = W::select_odd(j, sn, cs);
  // The shift is 62 here because bit 1 must reach bit 63.
  const I sign = W::shl<62>(W::iand(W::iadd(j, W::seti(1u)), W::seti(2u)));
  return W::from(W::ixor(W::bits(v), sign));
}

// The Box-Muller step of the normal draws: cos(u2 * two_pi) * sqrt(-2 log u1), with the
// draw's own 2pi constant (randn's and randn_from_u64's differ in the last bit).
inline f32::V normalf_lanes(f32::V u1, f32::V u2, float two_pi) {
  using W = f32;
  // u1 must lie in [0, 1], or the root is of a negative number; u1 = 0 makes r infinite.
  const W::V r = W::sqrt(W::mul(W::set(-2.0f), logf_lanes(u1)));
  return W::mul(cosf_lanes(W::mul(u2, W::set(two_pi))), r);
}

// Needs u2 in [0, 1] as well, so that the angle stays within the range cos_lanes reduces.
inline f64::V normal_lanes(f64::V u1, f64::V u2, double two_pi) {
  using W = f64;
  const W::V r = W::sqrt(W::mul(W::set(-2.0), log_lanes(u1)));
  return W::mul(cos_lanes(W::mul(u2, W::set(two_pi))), r);
}

