/// @file
/// @brief Scalar helpers shared by host code and kernels.
///
/// | name | what it computes |
/// |---|---|
/// | qelcuda::dabs, qelcuda::fabs | absolute values (double, float); NaN and -0.0 come back unchanged |
/// | qelcuda::mod | remainder folded once by the divisor when negative (double, float, int, long) |
/// | qelcuda::truediv | integer division rounded toward negative infinity (int, long) |
/// | qelcuda::min, qelcuda::max | NaN-skipping minimum and maximum (double and float) |
/// | qelcuda::arg, qelcuda::argf | polar angle of the point (b, a) in [0, 2*pi] |
/// | qelcuda::get_azel, qelcuda::get_azelf | azimuth and elevation of a 3-D direction |
/// | qelcuda::test_qelcumath1 | prints the library's pi (host only) |
///
/// Every function except test_qelcumath1 is a host-and-device function that allocates
/// nothing and touches no global state; arguments are taken by constant reference. The angle
/// helpers use the library constant qelcuda::pi (0x400921FB54442D19, one ulp above the double
/// nearest to pi); 2*pi and pi/2 are derived from it exactly and inherit that last bit.
///
/// **Determinism.** Host and device run the same definitions. On a GPU the compiler fuses a
/// product with the following sum (`a*a + b*b`, `z*z + h2`) into one multiply-add with a
/// single rounding, and the device's atan2/atan/fmod may differ from the host's in the last
/// bit, so results built on those may differ in the last bit between host and device.
/// Everything else (dabs, fabs, the integer forms, min, max, and the branch decisions for
/// zero, NaN and the poles) is bit-identical on both sides.
///
/// **Integer division by zero** does not trap: mod and truediv on ints or longs return 0 for
/// a zero divisor, and 0 for the most negative value divided by -1 (whose quotient does not
/// fit the type). mod by -1 is 0 for every dividend. Where r + a (a negative remainder
/// folded by the divisor) leaves the type's range, which takes a divisor within |r| of the
/// most negative value, the sum wraps around in two's complement, as the GPU's integer
/// addition does.
///
/// **Name clashes** to keep in mind inside namespace qelcuda: `fabs(float)`, `min` and `max` shadow
/// the global and std names; qualify such calls with
/// `::` or `qelcuda::`.
#pragma once

#include <climits>
#include <cmath>
#include <type_traits>

#include "qelcu_backend.hpp"
#include "qelcu_common.hpp"

namespace qelcuda {

static_assert(sizeof(long) == 8, "the long forms work in 64 bits");

/// @name Absolute values
///@{

/// -v when v < 0, otherwise v unchanged (so NaN keeps its sign and -0.0 stays -0.0).
QELCU_HD inline double dabs(const double& v) { return (v < 0.0) ? -v : v; }
QELCU_HD inline float fabs(const float& v) { return (v < 0.0f) ? -v : v; }
///@}

/// @name mod
///@{

/// mod(x, a): r = the remainder of x / a truncated toward zero (fmod for the floating forms);
/// r + a when r < 0, otherwise r.
///
/// - a > 0: [0, a) for integers, [0, a] for floating values (`mod(-1e-20, 1.0) == 1.0`).
/// - a < 0: nothing is folded toward the divisor's sign (`mod(-1, -3) == -4`,
///   `mod(1, -3) == 1`).
/// - A floating remainder of -0.0 stays -0.0 (`mod(-4.0, 2.0)`); a floating zero divisor or
///   an infinite x gives NaN. Integer forms: 0 for a == 0 and for a == -1 (see the file's
///   description for the wrap-around of r + a).
QELCU_HD inline double mod(const double& x, const double& a) {
  double r = ::fmod(x, a);
  if (r < 0.0) r = r + a;
  return r;
}

QELCU_HD inline float mod(const float& x, const float& a) {
  float r = ::fmodf(x, a);
  if (r < 0.0f) r = r + a;
  return r;
}

QELCU_HD inline int mod(const int& x, const int& a) {
  if (a == 0 || a == -1) return 0;
  const int r = x % a;
  if (r < 0) {
    return static_cast<int>(static_cast<unsigned int>(r) + static_cast<unsigned int>(a));
  }
  return r;
}

QELCU_HD inline long mod(const long& x, const long& a) {
  if (a == 0 || a == -1) return 0;
  const long r = x % a;
  if (r < 0) {
    return static_cast<long>(static_cast<unsigned long>(r) + static_cast<unsigned long>(a));
  }
  return r;
}
///@}

/// @name truediv
///@{

/// truediv(x, a): the quotient rounded toward negative infinity (7 / -2 == -4,
/// -7 / 2 == -4, 6 / -3 == -2, 0 / -3 == 0). 0 for a == 0 and for the most negative value
/// divided by -1.
QELCU_HD inline int truediv(const int& x, const int& a) {
  if (a == 0) return 0;
  if (a == -1 && x == INT_MIN) return 0;
  int q = x / a;
  if ((x % a != 0) && ((x < 0) != (a < 0))) q = q - 1;
  return q;
}

QELCU_HD inline long truediv(const long& x, const long& a) {
  if (a == 0) return 0;
  if (a == -1 && x == LONG_MIN) return 0;
  long q = x / a;
  if ((x % a != 0) && ((x < 0) != (a < 0))) q = q - 1;
  return q;
}
///@}

/// @name min and max
///@{

/// min(a, b), max(a, b) for double and float. A NaN operand is skipped: a NaN gives b (so
/// two NaNs give b), otherwise a NaN b gives a. For operands that compare equal (+0.0 and
/// -0.0) min returns its first argument and max its second.
template <typename T>
QELCU_HD inline T min(const T& a, const T& b) {
  static_assert(std::is_floating_point<T>::value, "min is provided for double and float");
  if (a != a) return b;
  if (b != b) return a;
  return (a > b) ? b : a;
}

template <typename T>
QELCU_HD inline T max(const T& a, const T& b) {
  static_assert(std::is_floating_point<T>::value, "max is provided for double and float");
  if (a != a) return b;
  if (b != b) return a;
  return (a > b) ? a : b;
}
///@}

/// arg(a, b): the angle of the point (b, a), a the ordinate and b the abscissa.
///
/// atan2(a, b) moved into [0, 2*pi] by adding 2*pi to a negative angle (2*pi itself comes
/// out only when a tiny negative angle is absorbed by the addition). 0 when
/// sqrt(a*a + b*b) is not greater than zero: the origin, squares that underflow, or a NaN.
QELCU_HD inline double arg(const double& a, const double& b) {
  constexpr double twopi = 2.0 * pi;
  const double s = ::sqrt(a * a + b * b);
  if (!(s > 0.0)) return 0.0;
  double t = ::atan2(a, b);
  if (t < 0.0) t = t + twopi;
  return t;
}

/// argf(a, b): arg in single precision (the magnitude and atan2f in float), the angle widened
/// to double before the double 2*pi is added; returns a double.
QELCU_HD inline double argf(const float& a, const float& b) {
  constexpr double twopi = 2.0 * pi;
  const float s = ::sqrtf(a * a + b * b);
  if (!(s > 0.0f)) return 0.0;
  double t = static_cast<double>(::atan2f(a, b));
  if (t < 0.0) t = t + twopi;
  return t;
}

/// @name get_azel
///@{

/// get_azel(x, y, z, az, el): azimuth arg(x, y), the angle from the +y axis toward the +x
/// axis in [0, 2*pi], and elevation atan(z / h) above the x-y plane, h = sqrt(x*x + y*y).
///
/// On the z axis: azimuth 0, elevation +pi/2 when z > 0 and -pi/2 otherwise. At the origin,
/// on underflow or for a NaN input: both 0. The pointer form writes an output only when its
/// pointer is non-null; the reference form writes both.
QELCU_HD inline void get_azel(const double& x, const double& y, const double& z, double* az,
                              double* el) {
  constexpr double halfpi = pi / 2.0;
  double a = 0.0;
  double e = 0.0;
  const double h2 = y * y + x * x;
  const double r = ::sqrt(z * z + h2);
  if (r > 0.0) {
    const double h = ::sqrt(h2);
    if (h > 0.0) {
      a = arg(x, y);
      e = ::atan(z / h);
    } else {
      e = (z > 0.0) ? halfpi : -halfpi;
    }
  }
  if (az != nullptr) *az = a;
  if (el != nullptr) *el = e;
}

QELCU_HD inline void get_azel(const double& x, const double& y, const double& z, double& az,
                              double& el) {
  get_azel(x, y, z, &az, &el);
}
///@}

/// get_azelf: get_azel in single precision; the azimuth is argf(x, y) converted to float,
/// the poles are at +-1.5707964f (pif / 2).
QELCU_HD inline void get_azelf(const float& x, const float& y, const float& z, float& az,
                               float& el) {
  constexpr float halfpif = pif / 2.0f;
  float a = 0.0f;
  float e = 0.0f;
  const float h2 = y * y + x * x;
  const float r = ::sqrtf(z * z + h2);
  if (r > 0.0f) {
    const float h = ::sqrtf(h2);
    if (h > 0.0f) {
      a = static_cast<float>(argf(x, y));
      e = ::atanf(z / h);
    } else {
      e = (z > 0.0f) ? halfpif : -halfpif;
    }
  }
  az = a;
  el = e;
}

/// Prints `pi = 3.1415926535897936` (the library constant pi with `%1.16f`) and a newline.
/// Host only.
void test_qelcumath1();

}  // namespace qelcuda
