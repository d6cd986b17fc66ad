/// @file
/// @brief Stateless float hashes: fhash1d_su, fhash3d_su and fhash4d_su turn one, three or
/// four floats into a float in [0, 1) that looks random and depends on the inputs alone.
///
/// No state, no seed, no side effects.
///
/// | function | steps |
/// |---|---|
/// | fhash1d_su(x) | t = \|x\| (as x*p - x*n with p = [x > 0], n = [x < 0]; NaN for an infinite or NaN x), then q = fmod(t, 10000), q = fmod(q*(q + 3678.453) + 7890.453, 10000), q = fmod(q*(q + 8927.214), 10000), q = fmod(q*(q + 3656.234), 10000); the result is q / 10000 |
/// | fhash3d_su(x1, x2, x3), fhash4d_su(x1, x2, x3, x4) | chain fhash1d_su from the last input to the first: h = fhash1d_su(last), then h = fhash1d_su((1000*h)*h + next input) |
///
/// The sign of the input is ignored, and inputs that differ by a multiple of 10000 (as
/// floats) hash alike. Every step is single precision, rounded in the order written.
///
/// **Determinism.** The host rounds every product and every sum separately. GPU code fuses
/// the multiply-add of the second step and of each chaining step into one rounding, and since
/// the hash amplifies any difference, a kernel and a host caller get different values for
/// many inputs; each side is deterministic on its own.
#pragma once

#include <cmath>

#include "qelcu_backend.hpp"

/// @brief Stateless float hashes.
namespace qelcuda::random::fhash {

/// The hash of one float, in [0, 1); the steps are listed in qelcufhash.hpp.
QELCU_HD inline float fhash1d_su(float x) {
  const float m = 10000.0f;
  const float k1 = 3678.453f;
  const float k2 = 7890.453f;
  const float k3 = 8927.214f;
  const float k4 = 3656.234f;
  const float p = x > 0.0f ? 1.0f : 0.0f;
  const float n = x < 0.0f ? 1.0f : 0.0f;
  const float t = x * p - x * n;
  const float q1 = ::fmodf(t, m);
  const float q2 = ::fmodf(q1 * (q1 + k1) + k2, m);
  const float q3 = ::fmodf(q2 * (q2 + k3), m);
  const float q4 = ::fmodf(q3 * (q3 + k4), m);
  return q4 / m;
}

/// The hash of three floats: fhash1d_su chained from x3 to x1.
QELCU_HD inline float fhash3d_su(float x1, float x2, float x3) {
  const float s = 1000.0f;
  float h = fhash1d_su(x3);
  h = fhash1d_su((s * h) * h + x2);
  return fhash1d_su((s * h) * h + x1);
}

/// The hash of four floats: fhash1d_su chained from x4 to x1.
QELCU_HD inline float fhash4d_su(float x1, float x2, float x3, float x4) {
  const float s = 1000.0f;
  float h = fhash1d_su(x4);
  h = fhash1d_su((s * h) * h + x3);
  h = fhash1d_su((s * h) * h + x2);
  return fhash1d_su((s * h) * h + x1);
}

}  // namespace qelcuda::random::fhash
