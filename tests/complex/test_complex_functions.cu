// cucomp128 and cucomp64: magnitude, angle and the elementary functions at the points where
// their conventions show: the branch cut of log on the positive real axis, the zero base of
// pow, overflow without scaling, infinities meeting zeros inside exp. Each table runs on the
// host and inside a kernel.
#include <gtest/gtest.h>

#include <vector>

#include "complex_cases.hpp"

namespace {

using namespace cplx_test;

// Tolerances of the rows marked near: a few units in the last place, which leaves room for
// the device's math functions and fused multiply-adds and nothing more.
constexpr double kTol128 = 1e-14;
constexpr float kTol64 = 1e-6f;

constexpr double kTwoPi = 6.283185307179587;     // 2 * qelcuda::pi
constexpr double kPi = 3.141592653589793;        // atan2(0, -1), the double nearest pi
constexpr double kThreeHalvesPi = 4.712388980384691;  // atan2(-1, 0) + 2 * qelcuda::pi

TEST(Comp128Scalars, MagnitudeAndAngle) {
  using C = cucomp128;
  const double nan = qnan<double>();
  const double inf = pinf<double>();
  check_scalar_rows<C>(
      {
          {"abs (1, 1)", {sop::abs, C(1, 1), 0}, 1.4142135623730951, match::bits},
          {"abs (1e200, 1e200): no scaling", {sop::abs, C(1e200, 1e200), 0}, inf, match::bits},
          {"mag (-3, 4)", {sop::mag, C(-3, 4), 0}, 5.0, match::bits},
          {"arg (1, 1)", {sop::arg, C(1, 1), 0}, 0.7853981633974483, match::near},
          {"arg (1, 0)", {sop::arg, C(1, 0), 0}, 0.0, match::bits},
          {"arg (0, 1)", {sop::arg, C(0, 1), 0}, 1.5707963267948966, match::near},
          {"arg (-1, 0)", {sop::arg, C(-1, 0), 0}, kPi, match::near},
          {"arg (0, -1)", {sop::arg, C(0, -1), 0}, kThreeHalvesPi, match::near},
          {"(0, -1).arg()", {sop::arg_member, C(0, -1), 0}, kThreeHalvesPi, match::near},
          {"arg (1, -1e-300): wraps to 2 pi", {sop::arg, C(1, -1e-300), 0}, kTwoPi, match::bits},
          {"arg (0, 0)", {sop::arg, C(0, 0), 0}, 0.0, match::bits},
          {"arg (nan, 1)", {sop::arg, C(nan, 1), 0}, 0.0, match::bits},
          {"arg (1e-200, 1e-200): squares underflow", {sop::arg, C(1e-200, 1e-200), 0}, 0.0,
           match::bits},
      },
      kTol128);
}

TEST(Comp128Functions, EdgeCases) {
  using C = cucomp128;
  const double nan = qnan<double>();
  const double inf = pinf<double>();
  const double r2 = 0.7071067811865476;
  check_value_rows<C>(
      {
          {"exp (0, 0)", {vop::exp, C(0, 0), C(), 0}, C(1, 0), match::bits},
          {"exp (1, 0)", {vop::exp, C(1, 0), C(), 0}, C(2.718281828459045, 0), match::near},
          {"exp (0, pi)", {vop::exp, C(0, kPi), C(), 0}, C(-1, 1.2246467991473532e-16),
           match::near},
          // The zero sine meets an infinite exponential.
          {"exp (800, 0)", {vop::exp, C(800, 0), C(), 0}, C(inf, nan), match::bits},
          {"exp (-inf, 0)", {vop::exp, C(-inf, 0), C(), 0}, C(0, 0), match::bits},

          {"log (1, 0)", {vop::log, C(1, 0), C(), 0}, C(0, 0), match::bits},
          {"log (-1, 0)", {vop::log, C(-1, 0), C(), 0}, C(0, kPi), match::near},
          {"log (-1, -0)", {vop::log, C(-1, -0.0), C(), 0}, C(0, kPi), match::near},
          {"log (0, -1)", {vop::log, C(0, -1), C(), 0}, C(0, kThreeHalvesPi), match::near},
          {"log (0, 0)", {vop::log, C(0, 0), C(), 0}, C(-inf, 0), match::bits},
          {"log (1, -1e-300): below the cut", {vop::log, C(1, -1e-300), C(), 0}, C(0, kTwoPi),
           match::bits},
          {"log (e, e)", {vop::log, C(2.718281828459045, 2.718281828459045), C(), 0},
           C(1.3465735902799727, 0.7853981633974483), match::near},

          {"sin (0, 0)", {vop::sin, C(0, 0), C(), 0}, C(0, 0), match::bits},
          {"cos (0, 0)", {vop::cos, C(0, 0), C(), 0}, C(1, 0), match::bits},
          {"tan (0, 0)", {vop::tan, C(0, 0), C(), 0}, C(0, 0), match::bits},
          {"sinh (0, 0)", {vop::sinh, C(0, 0), C(), 0}, C(0, 0), match::bits},
          {"cosh (0, 0)", {vop::cosh, C(0, 0), C(), 0}, C(1, 0), match::bits},
          {"tanh (0, 0)", {vop::tanh, C(0, 0), C(), 0}, C(0, 0), match::bits},
          {"sin (1, 1)", {vop::sin, C(1, 1), C(), 0}, C(1.2984575814159773, 0.6349639147847361),
           match::near},
          {"cos (0, 1)", {vop::cos, C(0, 1), C(), 0}, C(1.5430806348152437, 0), match::near},
          {"sinh (1, 0)", {vop::sinh, C(1, 0), C(), 0}, C(1.1752011936438014, 0), match::near},
          {"sinh (800, 0)", {vop::sinh, C(800, 0), C(), 0}, C(nan, nan), match::bits},
          {"cosh (800, 0)", {vop::cosh, C(800, 0), C(), 0}, C(nan, nan), match::bits},
          {"tanh (800, 0)", {vop::tanh, C(800, 0), C(), 0}, C(nan, nan), match::bits},

          {"pow ((0, 0), (0, 0))", {vop::pow, C(0, 0), C(0, 0), 0}, C(0, 0), match::bits},
          {"pow ((0, 0), (2, 0))", {vop::pow, C(0, 0), C(2, 0), 0}, C(0, 0), match::bits},
          {"pow ((0, 0), (-1, 0))", {vop::pow, C(0, 0), C(-1, 0), 0}, C(0, 0), match::bits},
          {"pow ((nan, 0), (1, 0))", {vop::pow, C(nan, 0), C(1, 0), 0}, C(0, 0), match::bits},
          {"pow ((-1, 0), (0.5, 0))", {vop::pow, C(-1, 0), C(0.5, 0), 0},
           C(6.123233995736766e-17, 1), match::near},
          // The root whose angle lies in [0, pi): half of 3 pi / 2.
          {"pow ((0, -1), (0.5, 0))", {vop::pow, C(0, -1), C(0.5, 0), 0}, C(-r2, r2),
           match::near},
          {"pow ((2, 0), (3, 0))", {vop::pow, C(2, 0), C(3, 0), 0}, C(8, 0), match::near},
          {"pow ((0, 1), (2, 0))", {vop::pow, C(0, 1), C(2, 0), 0}, C(-1, 0), match::near},

          {"csgn (3, 4)", {vop::csgn, C(3, 4), C(), 0}, C(0.6, 0.8), match::bits},
          {"csgn (0, -2)", {vop::csgn, C(0, -2), C(), 0}, C(0, -1), match::bits},
          {"csgn (0, 0)", {vop::csgn, C(0, 0), C(), 0}, C(0, 0), match::bits},
          {"csgn (nan, 1)", {vop::csgn, C(nan, 1), C(), 0}, C(0, 0), match::bits},
      },
      kTol128);
}

TEST(Comp64Scalars, MagnitudeAndAngle) {
  using C = cucomp64;
  const float nan = qnan<float>();
  const float inf = pinf<float>();
  check_scalar_rows<C>(
      {
          {"abs (1, 1)", {sop::abs, C(1, 1), 0}, 1.4142135381698608f, match::bits},
          {"abs (1e20, 1e20): no scaling", {sop::abs, C(1e20f, 1e20f), 0}, inf, match::bits},
          {"mag (-3, 4)", {sop::mag, C(-3, 4), 0}, 5.0f, match::bits},
          {"arg (1, 1)", {sop::arg, C(1, 1), 0}, 0.7853981852531433f, match::near},
          {"arg (1, 0)", {sop::arg, C(1, 0), 0}, 0.0f, match::bits},
          {"arg (-1, 0)", {sop::arg, C(-1, 0), 0}, 3.1415927410125732f, match::near},
          {"arg (0, -1)", {sop::arg, C(0, -1), 0}, 4.71238899230957f, match::near},
          {"(0, -1).arg()", {sop::arg_member, C(0, -1), 0}, 4.71238899230957f, match::near},
          {"arg (1, -1e-30): wraps to 2 pi", {sop::arg, C(1, -1e-30f), 0}, 6.2831854820251465f,
           match::bits},
          {"arg (0, 0)", {sop::arg, C(0, 0), 0}, 0.0f, match::bits},
          {"arg (nan, 1)", {sop::arg, C(nan, 1), 0}, 0.0f, match::bits},
          // The angle is taken in float: the float squares underflow.
          {"arg (1e-30, 1e-30)", {sop::arg, C(1e-30f, 1e-30f), 0}, 0.0f, match::bits},
      },
      kTol64);
}

TEST(Comp64Functions, EdgeCases) {
  using C = cucomp64;
  const float nan = qnan<float>();
  const float inf = pinf<float>();
  const float r2 = 0.70710677f;
  check_value_rows<C>(
      {
          {"exp (0, 0)", {vop::exp, C(0, 0), C(), 0}, C(1, 0), match::bits},
          {"exp (88, 0)", {vop::exp, C(88, 0), C(), 0}, C(1.6516363e38f, 0), match::near},
          // The float exponential overflows above about 88.72.
          {"exp (100, 0)", {vop::exp, C(100, 0), C(), 0}, C(inf, nan), match::bits},

          {"log (1, 0)", {vop::log, C(1, 0), C(), 0}, C(0, 0), match::bits},
          {"log (-1, 0)", {vop::log, C(-1, 0), C(), 0}, C(0, 3.1415927410125732f), match::near},
          {"log (0, -1)", {vop::log, C(0, -1), C(), 0}, C(0, 4.71238899230957f), match::near},
          {"log (0, 0)", {vop::log, C(0, 0), C(), 0}, C(-inf, 0), match::bits},
          {"log (1, -1e-30): below the cut", {vop::log, C(1, -1e-30f), C(), 0},
           C(0, 6.2831854820251465f), match::bits},
          // The magnitude underflows in float, but the angle is taken from the parts widened
          // to double, where it does not.
          {"log (1e-30, 1e-30)", {vop::log, C(1e-30f, 1e-30f), C(), 0},
           C(-inf, 0.7853981852531433f), match::near},

          {"sin (0, 0)", {vop::sin, C(0, 0), C(), 0}, C(0, 0), match::bits},
          {"cos (0, 0)", {vop::cos, C(0, 0), C(), 0}, C(1, 0), match::bits},
          {"tan (0, 0)", {vop::tan, C(0, 0), C(), 0}, C(0, 0), match::bits},
          {"sinh (0, 0)", {vop::sinh, C(0, 0), C(), 0}, C(0, 0), match::bits},
          {"cosh (0, 0)", {vop::cosh, C(0, 0), C(), 0}, C(1, 0), match::bits},
          {"tanh (0, 0)", {vop::tanh, C(0, 0), C(), 0}, C(0, 0), match::bits},
          {"sin (1, 1)", {vop::sin, C(1, 1), C(), 0}, C(1.2984576f, 0.63496391f), match::near},
          {"sinh (100, 0)", {vop::sinh, C(100, 0), C(), 0}, C(nan, nan), match::bits},
          {"cosh (100, 0)", {vop::cosh, C(100, 0), C(), 0}, C(nan, nan), match::bits},
          {"tanh (100, 0)", {vop::tanh, C(100, 0), C(), 0}, C(nan, nan), match::bits},

          {"pow ((0, 0), (0, 0))", {vop::pow, C(0, 0), C(0, 0), 0}, C(0, 0), match::bits},
          {"pow ((0, 0), (2, 0))", {vop::pow, C(0, 0), C(2, 0), 0}, C(0, 0), match::bits},
          {"pow ((nan, 0), (1, 0))", {vop::pow, C(nan, 0), C(1, 0), 0}, C(0, 0), match::bits},
          {"pow ((-1, 0), (0.5, 0))", {vop::pow, C(-1, 0), C(0.5f, 0), 0}, C(0, 1), match::near},
          {"pow ((0, -1), (0.5, 0))", {vop::pow, C(0, -1), C(0.5f, 0), 0}, C(-r2, r2),
           match::near},

          {"csgn (3, 4)", {vop::csgn, C(3, 4), C(), 0}, C(0.6f, 0.8f), match::bits},
          {"csgn (0, 0)", {vop::csgn, C(0, 0), C(), 0}, C(0, 0), match::bits},
      },
      kTol64);
}

TEST(Comp64Predicates, InfinityThresholdIsTheLargestFloat) {
  using C = cucomp64;
  check_bool_rows<C>({
      {"isinf (3.4028234663852886e38, 0)", {bop::isinf, C(3.4028234663852886e38f, 0), C()}, false},
      {"isinf (inf, 0)", {bop::isinf, C(pinf<float>(), 0), C()}, true},
      {"isinf (0, -inf)", {bop::isinf, C(0, -pinf<float>()), C()}, true},
  });
}

}  // namespace
