// Known answers of the scalar math helpers, each row evaluated on the host and inside a
// kernel through the same functor.
//
// Results are compared as bit patterns, so signed zeros and NaN payloads count. On the host
// every row must match its known answer exactly. Device results must equal the host's bit for
// bit, except that on a real GPU the rows marked `gpu_ulps` (angles built from fused
// a*a + b*b sums and from the device's atan2/atan) may be that many units in the last place
// off, and rows whose answer is NaN only need to be NaN there.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "device_apply.hpp"
#include <qelcuda/qelcumath.hpp>

namespace {

#if defined(QELCUDA_BACKEND_CUDA)
constexpr bool kernels_run_on_gpu = true;
#else
constexpr bool kernels_run_on_gpu = false;
#endif

// Signatures and result types the callers rely on.
static_assert(std::is_same<decltype(qelcuda::argf(1.0f, 1.0f)), double>::value,
              "argf returns a double");
static_assert(std::is_same<decltype(qelcuda::fabs(1.0f)), float>::value, "fabs is float");
static_assert(std::is_same<decltype(qelcuda::mod(1L, 1L)), long>::value, "mod on longs");
static_assert(std::is_same<decltype(qelcuda::truediv(1L, 1L)), long>::value, "truediv on longs");
static_assert(std::is_same<decltype(qelcuda::min(1.0f, 2.0f)), float>::value, "min on floats");

enum class fn {
  dabs,
  fabs,
  mod_d,
  mod_f,
  mod_i,
  mod_l,
  truediv_i,
  truediv_l,
  min_d,
  max_d,
  min_f,
  max_f,
  arg,
  argf,
  azel_ref,
  azel_ptr,
  azel_ptr_no_az,  // pointer form with a null azimuth: r0 = elevation
  azel_ptr_no_el,  // pointer form with a null elevation: r0 = azimuth
  azelf
};

// Inputs of one call; the fields the function does not take stay zero.
struct math_in {
  fn f;
  double x, y, z;
  float fx, fy, fz;
  long ix, iy;
};

// Up to two results as bit patterns (floats and ints in the low bits).
struct math_out {
  std::uint64_t r0, r1;
};

QELCU_HD inline std::uint64_t bits_of(const double& v) {
  std::uint64_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}
QELCU_HD inline std::uint64_t bits_of(const float& v) {
  std::uint32_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}
QELCU_HD inline std::uint64_t bits_of(const long& v) { return static_cast<std::uint64_t>(v); }
QELCU_HD inline std::uint64_t bits_of(const int& v) {
  return static_cast<std::uint32_t>(v);
}

struct evaluate {
  QELCU_HD math_out operator()(const math_in& c) const {
    math_out o{0, 0};
    const int ix = static_cast<int>(c.ix);
    const int iy = static_cast<int>(c.iy);
    switch (c.f) {
      case fn::dabs: o.r0 = bits_of(qelcuda::dabs(c.x)); break;
      case fn::fabs: o.r0 = bits_of(qelcuda::fabs(c.fx)); break;
      case fn::mod_d: o.r0 = bits_of(qelcuda::mod(c.x, c.y)); break;
      case fn::mod_f: o.r0 = bits_of(qelcuda::mod(c.fx, c.fy)); break;
      case fn::mod_i: o.r0 = bits_of(qelcuda::mod(ix, iy)); break;
      case fn::mod_l: o.r0 = bits_of(qelcuda::mod(c.ix, c.iy)); break;
      case fn::truediv_i: o.r0 = bits_of(qelcuda::truediv(ix, iy)); break;
      case fn::truediv_l: o.r0 = bits_of(qelcuda::truediv(c.ix, c.iy)); break;
      case fn::min_d: o.r0 = bits_of(qelcuda::min(c.x, c.y)); break;
      case fn::max_d: o.r0 = bits_of(qelcuda::max(c.x, c.y)); break;
      case fn::min_f: o.r0 = bits_of(qelcuda::min(c.fx, c.fy)); break;
      case fn::max_f: o.r0 = bits_of(qelcuda::max(c.fx, c.fy)); break;
      case fn::arg: o.r0 = bits_of(qelcuda::arg(c.x, c.y)); break;
      case fn::argf: o.r0 = bits_of(qelcuda::argf(c.fx, c.fy)); break;
      case fn::azel_ref: {
        double az = -7.0, el = -7.0;
        qelcuda::get_azel(c.x, c.y, c.z, az, el);
        o.r0 = bits_of(az);
        o.r1 = bits_of(el);
        break;
      }
      case fn::azel_ptr: {
        double az = -7.0, el = -7.0;
        qelcuda::get_azel(c.x, c.y, c.z, &az, &el);
        o.r0 = bits_of(az);
        o.r1 = bits_of(el);
        break;
      }
      case fn::azel_ptr_no_az: {
        double el = -7.0;
        qelcuda::get_azel(c.x, c.y, c.z, nullptr, &el);
        o.r0 = bits_of(el);
        break;
      }
      case fn::azel_ptr_no_el: {
        double az = -7.0;
        qelcuda::get_azel(c.x, c.y, c.z, &az, nullptr);
        o.r0 = bits_of(az);
        break;
      }
      case fn::azelf: {
        float az = -7.0f, el = -7.0f;
        qelcuda::get_azelf(c.fx, c.fy, c.fz, az, el);
        o.r0 = bits_of(az);
        o.r1 = bits_of(el);
        break;
      }
    }
    return o;
  }
};

// How a result is judged.
enum class want { bits, nan };

struct row {
  std::string name;
  math_in in;
  want kind;
  std::uint64_t r0, r1;
  int gpu_ulps;         // last-place difference a real GPU may show (0: bit-identical)
  bool is_float;        // results are floats
  bool float_angle;     // a double result whose angle was computed in float (argf)
};

double from_bits(std::uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}
float from_bits32(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

const double dnan = std::nan("");
const double neg_nan = from_bits(0xFFF8000000000000ull);
const float fnan_ = std::nanf("");
const double dinf = HUGE_VAL;
const long two40 = 1L << 40;

math_in d_in(fn f, double x, double y = 0, double z = 0) {
  return math_in{f, x, y, z, 0, 0, 0, 0, 0};
}
math_in f_in(fn f, float x, float y = 0, float z = 0) {
  return math_in{f, 0, 0, 0, x, y, z, 0, 0};
}
math_in i_in(fn f, long x, long y) { return math_in{f, 0, 0, 0, 0, 0, 0, x, y}; }

row d_row(std::string name, math_in in, double r0, double r1 = 0.0, int gpu_ulps = 0) {
  return row{std::move(name), in, want::bits, bits_of(r0), bits_of(r1), gpu_ulps, false, false};
}
// A double result of an angle computed in single precision (argf).
row df_row(std::string name, math_in in, double r0, int gpu_ulps = 0) {
  return row{std::move(name), in, want::bits, bits_of(r0), 0, gpu_ulps, false, true};
}
row f_row(std::string name, math_in in, float r0, float r1 = 0.0f, int gpu_ulps = 0) {
  return row{std::move(name), in, want::bits, bits_of(r0), bits_of(r1), gpu_ulps, true, false};
}
row i_row(std::string name, math_in in, long r0) {
  const bool is_int = in.f == fn::mod_i || in.f == fn::truediv_i;
  const std::uint64_t b = is_int ? bits_of(static_cast<int>(r0)) : bits_of(r0);
  return row{std::move(name), in, want::bits, b, 0, 0, false, false};
}
row nan_row(std::string name, math_in in, bool is_float) {
  return row{std::move(name), in, want::nan, 0, 0, 0, is_float, false};
}

bool is_nan_bits(std::uint64_t b, bool is_float) {
  return is_float ? std::isnan(from_bits32(static_cast<std::uint32_t>(b)))
                  : std::isnan(from_bits(b));
}

// Whether a device result lies within the row's allowance of the host's, counted in units
// in the last place of the precision the value was computed in.
bool within_gpu_allowance(std::uint64_t dev, std::uint64_t host, const row& r) {
  if (dev == host) return true;
  if (r.gpu_ulps == 0) return false;
  if (r.is_float) {
    const float d = from_bits32(static_cast<std::uint32_t>(dev));
    const float h = from_bits32(static_cast<std::uint32_t>(host));
    const float ulp = std::nextafter(std::fabs(h), HUGE_VALF) - std::fabs(h);
    return std::fabs(d - h) <= static_cast<float>(r.gpu_ulps) * ulp;
  }
  const double d = from_bits(dev);
  const double h = from_bits(host);
  const double ulp =
      r.float_angle
          ? static_cast<double>(std::nextafter(static_cast<float>(std::fabs(h)), HUGE_VALF)) -
                static_cast<double>(static_cast<float>(std::fabs(h)))
          : std::nextafter(std::fabs(h), HUGE_VAL) - std::fabs(h);
  return std::fabs(d - h) <= r.gpu_ulps * ulp;
}

std::string hex(std::uint64_t b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(b));
  return buf;
}

// Checks every row on the host against its answer and inside a kernel against the host.
void check_table(const std::vector<row>& rows) {
  std::vector<math_in> in;
  for (const row& r : rows) in.push_back(r.in);
  const std::vector<math_out> host = qelcuda_test::apply_on_host<math_out>(in, evaluate{});
  const std::vector<math_out> dev = qelcuda_test::apply_on_device<math_out>(in, evaluate{});
  ASSERT_EQ(dev.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(r.name);
    if (r.kind == want::nan) {
      EXPECT_TRUE(is_nan_bits(host[i].r0, r.is_float)) << "host " << hex(host[i].r0);
    } else {
      EXPECT_EQ(hex(host[i].r0), hex(r.r0)) << "host, first result";
      EXPECT_EQ(hex(host[i].r1), hex(r.r1)) << "host, second result";
    }
    if (!kernels_run_on_gpu) {
      EXPECT_EQ(hex(dev[i].r0), hex(host[i].r0)) << "device differs from host";
      EXPECT_EQ(hex(dev[i].r1), hex(host[i].r1)) << "device differs from host";
    } else if (r.kind == want::nan) {
      EXPECT_TRUE(is_nan_bits(dev[i].r0, r.is_float)) << "device " << hex(dev[i].r0);
    } else {
      EXPECT_TRUE(within_gpu_allowance(dev[i].r0, host[i].r0, r))
          << "device " << hex(dev[i].r0) << " host " << hex(host[i].r0);
      EXPECT_TRUE(within_gpu_allowance(dev[i].r1, host[i].r1, r))
          << "device " << hex(dev[i].r1) << " host " << hex(host[i].r1);
    }
  }
}

TEST(MathAbs, KnownAnswers) {
  check_table({
      d_row("dabs(-2.5)", d_in(fn::dabs, -2.5), 2.5),
      d_row("dabs(3)", d_in(fn::dabs, 3.0), 3.0),
      d_row("dabs(-0.0) stays -0.0", d_in(fn::dabs, -0.0), -0.0),
      d_row("dabs(-inf)", d_in(fn::dabs, -dinf), dinf),
      d_row("dabs(-denormal)", d_in(fn::dabs, -4.9e-324), 4.9e-324),
      d_row("dabs(NaN) unchanged", d_in(fn::dabs, dnan), dnan),
      d_row("dabs(-NaN) keeps its sign", d_in(fn::dabs, neg_nan), neg_nan),
      f_row("fabs(-2.5f)", f_in(fn::fabs, -2.5f), 2.5f),
      f_row("fabs(-0.0f) stays -0.0f", f_in(fn::fabs, -0.0f), -0.0f),
      f_row("fabs(NaN) unchanged", f_in(fn::fabs, fnan_), fnan_),
      f_row("fabs(-1e-45f)", f_in(fn::fabs, -1e-45f), 1e-45f),
  });
}

TEST(MathMod, SmallCasesInEveryForm) {
  struct small {
    int x, a, r;
  };
  const small cases[] = {{-1, 3, 2}, {7, 3, 1}, {-3, 3, 0}, {-1, -3, -4}, {1, -3, 1},
                         {3, 3, 0},  {0, -3, 0}, {-7, 3, 2}, {7, -3, 1}};
  std::vector<row> rows;
  for (const small& s : cases) {
    const std::string args = "(" + std::to_string(s.x) + ", " + std::to_string(s.a) + ")";
    // A floating remainder of -0.0 (negative x, exact quotient) is returned as -0.0.
    const bool neg_zero = s.r == 0 && s.x < 0;
    const double d = neg_zero ? -0.0 : s.r;
    const float f = neg_zero ? -0.0f : static_cast<float>(s.r);
    rows.push_back(d_row("double mod" + args, d_in(fn::mod_d, s.x, s.a), d));
    rows.push_back(f_row("float mod" + args, f_in(fn::mod_f, s.x, s.a), f));
    rows.push_back(i_row("int mod" + args, i_in(fn::mod_i, s.x, s.a), s.r));
    rows.push_back(i_row("long mod" + args, i_in(fn::mod_l, s.x, s.a), s.r));
  }
  check_table(rows);
}

TEST(MathMod, FloatingEdges) {
  check_table({
      d_row("mod(-1e-20, 1.0) reaches the divisor", d_in(fn::mod_d, -1e-20, 1.0), 1.0),
      f_row("mod(-1e-20f, 1.0f) reaches the divisor", f_in(fn::mod_f, -1e-20f, 1.0f), 1.0f),
      d_row("mod(-4.0, 2.0) is -0.0", d_in(fn::mod_d, -4.0, 2.0), -0.0),
      f_row("mod(-4.0f, 2.0f) is -0.0f", f_in(fn::mod_f, -4.0f, 2.0f), -0.0f),
      d_row("mod(5.5, 2.0)", d_in(fn::mod_d, 5.5, 2.0), 1.5),
      d_row("mod(-5.5, 2.0)", d_in(fn::mod_d, -5.5, 2.0), 0.5),
      d_row("mod(-0.1, 1.0)", d_in(fn::mod_d, -0.1, 1.0), -0.1 + 1.0),
      d_row("mod(3.0, inf)", d_in(fn::mod_d, 3.0, dinf), 3.0),
      nan_row("mod(1.0, 0.0) is NaN", d_in(fn::mod_d, 1.0, 0.0), false),
      nan_row("mod(inf, 1.0) is NaN", d_in(fn::mod_d, dinf, 1.0), false),
      nan_row("mod(NaN, 1.0) is NaN", d_in(fn::mod_d, dnan, 1.0), false),
      nan_row("mod(1.0f, 0.0f) is NaN", f_in(fn::mod_f, 1.0f, 0.0f), true),
  });
}

TEST(MathMod, IntegerEdges) {
  check_table({
      i_row("long mod(2^40 + 5, 2^40)", i_in(fn::mod_l, two40 + 5, two40), 5),
      i_row("long mod(-(2^40 + 5), 2^40)", i_in(fn::mod_l, -(two40 + 5), two40), two40 - 5),
      i_row("int mod(INT_MIN, 3)", i_in(fn::mod_i, INT_MIN, 3), 1),
      i_row("int mod(INT_MIN, INT_MAX)", i_in(fn::mod_i, INT_MIN, INT_MAX), INT_MAX - 1),
      i_row("int mod(INT_MAX, INT_MIN)", i_in(fn::mod_i, INT_MAX, INT_MIN), INT_MAX),
      // No trap: a zero divisor gives 0; by -1 every remainder is 0, INT_MIN included.
      i_row("int mod(5, 0)", i_in(fn::mod_i, 5, 0), 0),
      i_row("int mod(-5, 0)", i_in(fn::mod_i, -5, 0), 0),
      i_row("int mod(INT_MIN, -1)", i_in(fn::mod_i, INT_MIN, -1), 0),
      i_row("int mod(7, -1)", i_in(fn::mod_i, 7, -1), 0),
      i_row("long mod(5, 0)", i_in(fn::mod_l, 5, 0), 0),
      i_row("long mod(LONG_MIN, -1)", i_in(fn::mod_l, LONG_MIN, -1), 0),
      // r + a beyond the type's range wraps around in two's complement.
      i_row("int mod(-1, INT_MIN) wraps", i_in(fn::mod_i, -1, INT_MIN), INT_MAX),
      i_row("long mod(-1, LONG_MIN) wraps", i_in(fn::mod_l, -1, LONG_MIN), LONG_MAX),
  });
}

TEST(MathTruediv, FloorsTheQuotient) {
  struct small {
    int x, a, q;
  };
  const small cases[] = {{7, 2, 3},   {-7, 2, -4}, {7, -2, -4}, {-7, -2, 3}, {6, -3, -2},
                         {-6, 3, -2}, {0, -3, 0},  {0, 3, 0},   {7, -3, -3}, {-7, 3, -3},
                         {5, 0, 0},   {-5, 0, 0},  {0, 0, 0},   {-1, 5, -1}, {1, -5, -1}};
  std::vector<row> rows;
  for (const small& s : cases) {
    const std::string args = "(" + std::to_string(s.x) + ", " + std::to_string(s.a) + ")";
    rows.push_back(i_row("int truediv" + args, i_in(fn::truediv_i, s.x, s.a), s.q));
    rows.push_back(i_row("long truediv" + args, i_in(fn::truediv_l, s.x, s.a), s.q));
  }
  check_table(rows);
}

TEST(MathTruediv, RangeEdges) {
  check_table({
      i_row("long truediv(2^40, 1)", i_in(fn::truediv_l, two40, 1), two40),
      i_row("long truediv(-2^40 - 1, 2^40)", i_in(fn::truediv_l, -two40 - 1, two40), -2),
      i_row("long truediv(2^40, -3)", i_in(fn::truediv_l, two40, -3), -366503875926L),
      i_row("int truediv(INT_MIN, 1)", i_in(fn::truediv_i, INT_MIN, 1), INT_MIN),
      i_row("int truediv(INT_MIN, 2)", i_in(fn::truediv_i, INT_MIN, 2), -(1L << 30)),
      i_row("int truediv(INT_MIN, 3)", i_in(fn::truediv_i, INT_MIN, 3), -715827883),
      i_row("int truediv(INT_MAX, INT_MIN)", i_in(fn::truediv_i, INT_MAX, INT_MIN), -1),
      i_row("int truediv(INT_MIN, INT_MAX)", i_in(fn::truediv_i, INT_MIN, INT_MAX), -2),
      i_row("int truediv(INT_MIN, INT_MIN)", i_in(fn::truediv_i, INT_MIN, INT_MIN), 1),
      i_row("int truediv(INT_MAX, -1)", i_in(fn::truediv_i, INT_MAX, -1), -INT_MAX),
      // The quotient does not fit: 0, no trap.
      i_row("int truediv(INT_MIN, -1)", i_in(fn::truediv_i, INT_MIN, -1), 0),
      i_row("long truediv(LONG_MIN, -1)", i_in(fn::truediv_l, LONG_MIN, -1), 0),
      i_row("long truediv(LONG_MIN, 0)", i_in(fn::truediv_l, LONG_MIN, 0), 0),
  });
}

TEST(MathMinMax, SkipsNanAndKeepsArgumentOrder) {
  // Two NaNs with different payloads show which one comes back.
  const double nan_a = from_bits(0x7FF8000000000001ull);
  const double nan_b = from_bits(0x7FF8000000000002ull);
  const float fnan_a = from_bits32(0x7FC00001u);
  const float fnan_b = from_bits32(0x7FC00002u);
  check_table({
      d_row("min(NaN, 2)", d_in(fn::min_d, dnan, 2.0), 2.0),
      d_row("min(2, NaN)", d_in(fn::min_d, 2.0, dnan), 2.0),
      d_row("max(NaN, 2)", d_in(fn::max_d, dnan, 2.0), 2.0),
      d_row("max(2, NaN)", d_in(fn::max_d, 2.0, dnan), 2.0),
      d_row("min(NaN a, NaN b) is b", d_in(fn::min_d, nan_a, nan_b), nan_b),
      d_row("max(NaN a, NaN b) is b", d_in(fn::max_d, nan_a, nan_b), nan_b),
      d_row("min(+0.0, -0.0) is the first", d_in(fn::min_d, 0.0, -0.0), 0.0),
      d_row("min(-0.0, +0.0) is the first", d_in(fn::min_d, -0.0, 0.0), -0.0),
      d_row("max(+0.0, -0.0) is the second", d_in(fn::max_d, 0.0, -0.0), -0.0),
      d_row("max(-0.0, +0.0) is the second", d_in(fn::max_d, -0.0, 0.0), 0.0),
      d_row("min(1, 2)", d_in(fn::min_d, 1.0, 2.0), 1.0),
      d_row("min(2, 1)", d_in(fn::min_d, 2.0, 1.0), 1.0),
      d_row("max(1, 2)", d_in(fn::max_d, 1.0, 2.0), 2.0),
      d_row("max(2, 1)", d_in(fn::max_d, 2.0, 1.0), 2.0),
      d_row("min(-inf, 1)", d_in(fn::min_d, -dinf, 1.0), -dinf),
      d_row("max(-inf, 1)", d_in(fn::max_d, -dinf, 1.0), 1.0),
      f_row("float min(NaN, 2)", f_in(fn::min_f, fnan_, 2.0f), 2.0f),
      f_row("float min(2, NaN)", f_in(fn::min_f, 2.0f, fnan_), 2.0f),
      f_row("float max(NaN, 2)", f_in(fn::max_f, fnan_, 2.0f), 2.0f),
      f_row("float max(2, NaN)", f_in(fn::max_f, 2.0f, fnan_), 2.0f),
      f_row("float min(NaN a, NaN b) is b", f_in(fn::min_f, fnan_a, fnan_b), fnan_b),
      f_row("float min(+0, -0) is the first", f_in(fn::min_f, 0.0f, -0.0f), 0.0f),
      f_row("float max(+0, -0) is the second", f_in(fn::max_f, 0.0f, -0.0f), -0.0f),
      f_row("float min(3, -1)", f_in(fn::min_f, 3.0f, -1.0f), -1.0f),
      f_row("float max(3, -1)", f_in(fn::max_f, 3.0f, -1.0f), 3.0f),
  });
}

// Last-place allowance on a GPU for rows built on atan2/atan and on fused sums.
constexpr int kGpuUlps = 2;

// Angles from the host's correctly rounded atan2 and the library's 2*pi (0x401921FB54442D19).
const double atan2_pi = 0x1.921fb54442d18p+1;      // atan2(0, -1): the double nearest to pi
const double atan2_half_pi = 0x1.921fb54442d18p+0;  // atan2(1, 0)
const double atan2_quarter_pi = 0x1.921fb54442d18p-1;
const double lib_two_pi = 0x1.921fb54442d19p+2;
const double lib_half_pi = 0x1.921fb54442d19p+0;  // 1.5707963267948968
const float f_half_pi = 0x1.921fb6p+0f;            // 1.5707964f, 0x3FC90FDB
const float f_quarter_pi = 0x1.921fb6p-1f;

// The host math library's atan2 at run time (not folded by the compiler), for rows whose
// answer depends on its last bit.
double host_atan2(double a, double b) {
  volatile double va = a, vb = b;
  return std::atan2(va, vb);
}
float host_atan2f(float a, float b) {
  volatile float va = a, vb = b;
  return std::atan2(va, vb);
}

TEST(MathArg, PolarAngle) {
  check_table({
      d_row("arg(0, 1)", d_in(fn::arg, 0.0, 1.0), 0.0),
      d_row("arg(1, 0)", d_in(fn::arg, 1.0, 0.0), atan2_half_pi, 0, kGpuUlps),
      d_row("arg(0, -1)", d_in(fn::arg, 0.0, -1.0), atan2_pi, 0, kGpuUlps),
      d_row("arg(-1, 0) = 4.712388980384691", d_in(fn::arg, -1.0, 0.0), 0x1.2d97c7f3321d3p+2, 0,
            kGpuUlps),
      d_row("arg(1, 1)", d_in(fn::arg, 1.0, 1.0), atan2_quarter_pi, 0, kGpuUlps),
      d_row("arg(-1, 1)", d_in(fn::arg, -1.0, 1.0), 0x1.5fdbbe9bba776p+2, 0, kGpuUlps),
      // atan2(-0, -1) is -pi: wrapped with the library's 2*pi it lands two ulps above pi.
      d_row("arg(-0.0, -1)", d_in(fn::arg, -0.0, -1.0), 0x1.921fb54442d1ap+1, 0, kGpuUlps),
      // A tiny negative angle is absorbed by the addition: the result is 2*pi itself.
      d_row("arg(-1e-300, 1) is 2*pi", d_in(fn::arg, -1e-300, 1.0), lib_two_pi, 0, kGpuUlps),
      d_row("arg(0, 0)", d_in(fn::arg, 0.0, 0.0), 0.0),
      d_row("arg(-0.0, -0.0) is +0", d_in(fn::arg, -0.0, -0.0), 0.0),
      d_row("arg(NaN, 1)", d_in(fn::arg, dnan, 1.0), 0.0),
      d_row("arg(1, NaN)", d_in(fn::arg, 1.0, dnan), 0.0),
      d_row("arg(1e-200, 1e-200): squares underflow", d_in(fn::arg, 1e-200, 1e-200), 0.0),
  });
}

TEST(MathArg, SinglePrecisionAngleReturnsDouble) {
  const double arg_m1_0 = 0x1.2d97c7f3321d3p+2;
  const double argf_m1_0 = 0x1.2d97c7c442d19p+2;  // float atan2 widened, plus the double 2*pi
  ASSERT_NE(argf_m1_0, arg_m1_0);
  check_table({
      df_row("argf(-1, 0) differs from arg(-1, 0)", f_in(fn::argf, -1.0f, 0.0f), argf_m1_0, kGpuUlps),
      df_row("argf(1, 1) is the widened float", f_in(fn::argf, 1.0f, 1.0f), 0x1.921fb6p-1, kGpuUlps),
      df_row("argf(1, 0)", f_in(fn::argf, 1.0f, 0.0f), static_cast<double>(f_half_pi), kGpuUlps),
      df_row("argf(0, -1)", f_in(fn::argf, 0.0f, -1.0f), 0x1.921fb6p+1, kGpuUlps),
      df_row("argf(0, 1)", f_in(fn::argf, 0.0f, 1.0f), 0.0),
      df_row("argf(0, 0)", f_in(fn::argf, 0.0f, 0.0f), 0.0),
      df_row("argf(NaN, 1)", f_in(fn::argf, fnan_, 1.0f), 0.0),
      df_row("argf(1e-30, 1e-30): float squares underflow", f_in(fn::argf, 1e-30f, 1e-30f), 0.0),
  });
}

TEST(MathAzel, DoublePrecision) {
  const double sqrt2 = std::sqrt(2.0);
  std::vector<row> rows;
  for (fn form : {fn::azel_ref, fn::azel_ptr}) {
    const std::string tag = form == fn::azel_ref ? "ref " : "ptr ";
    rows.push_back(d_row(tag + "(1, 0, 0)", d_in(form, 1, 0, 0), atan2_half_pi, 0.0, kGpuUlps));
    rows.push_back(d_row(tag + "(0, 1, 0)", d_in(form, 0, 1, 0), 0.0, 0.0));
    rows.push_back(d_row(tag + "(0, -1, 0)", d_in(form, 0, -1, 0), atan2_pi, 0.0, kGpuUlps));
    rows.push_back(d_row(tag + "(0, 0, 2) north pole", d_in(form, 0, 0, 2), 0.0, lib_half_pi));
    rows.push_back(d_row(tag + "(0, 0, -2) south pole", d_in(form, 0, 0, -2), 0.0, -lib_half_pi));
    rows.push_back(d_row(tag + "(0, 0, 0) origin", d_in(form, 0, 0, 0), 0.0, 0.0));
    rows.push_back(d_row(tag + "(1, 1, sqrt2)", d_in(form, 1, 1, sqrt2), atan2_quarter_pi,
                         atan2_quarter_pi, kGpuUlps));
    // h = 5, so the elevations are atan(+-1); the azimuths come from the host's atan2.
    rows.push_back(d_row(tag + "(3, 4, 5)", d_in(form, 3, 4, 5), host_atan2(3, 4),
                         atan2_quarter_pi, kGpuUlps));
    rows.push_back(d_row(tag + "(-3, -4, -5)", d_in(form, -3, -4, -5),
                         host_atan2(-3, -4) + lib_two_pi, -atan2_quarter_pi, kGpuUlps));
    // Off the axis by less than the squares can hold: treated as a pole.
    rows.push_back(
        d_row(tag + "(1e-200, 0, 1) underflows to the pole", d_in(form, 1e-200, 0, 1), 0.0,
              lib_half_pi));
    rows.push_back(
        d_row(tag + "(1e-200, 1e-200, 1e-200) underflows to the origin",
              d_in(form, 1e-200, 1e-200, 1e-200), 0.0, 0.0));
    rows.push_back(d_row(tag + "(NaN, 0, 1)", d_in(form, dnan, 0, 1), 0.0, 0.0));
    rows.push_back(d_row(tag + "(0, 0, NaN)", d_in(form, 0, 0, dnan), 0.0, 0.0));
    rows.push_back(d_row(tag + "(0, 0, -0.0)", d_in(form, 0, 0, -0.0), 0.0, 0.0));
  }
  check_table(rows);
}

TEST(MathAzel, NullPointerDropsThatOutputOnly) {
  check_table({
      d_row("no az: (1, 1, sqrt2)", d_in(fn::azel_ptr_no_az, 1, 1, std::sqrt(2.0)),
            atan2_quarter_pi, 0, kGpuUlps),
      d_row("no az: north pole", d_in(fn::azel_ptr_no_az, 0, 0, 2), lib_half_pi),
      d_row("no az: south pole", d_in(fn::azel_ptr_no_az, 0, 0, -2), -lib_half_pi),
      d_row("no az: origin", d_in(fn::azel_ptr_no_az, 0, 0, 0), 0.0),
      d_row("no el: (1, 0, 0)", d_in(fn::azel_ptr_no_el, 1, 0, 0), atan2_half_pi, 0, kGpuUlps),
      d_row("no el: north pole", d_in(fn::azel_ptr_no_el, 0, 0, 2), 0.0),
      d_row("no el: south pole", d_in(fn::azel_ptr_no_el, 0, 0, -2), 0.0),
      d_row("no el: origin", d_in(fn::azel_ptr_no_el, 0, 0, 0), 0.0),
  });
}

TEST(MathAzel, NullPointersTogetherDoNothing) {
  // Nothing to observe but that the call returns without touching memory.
  qelcuda::get_azel(1.0, 2.0, 3.0, nullptr, nullptr);
  qelcuda::get_azel(0.0, 0.0, 3.0, nullptr, nullptr);
  qelcuda::get_azel(0.0, 0.0, 0.0, static_cast<double*>(nullptr), nullptr);
  SUCCEED();
}

TEST(MathAzel, SinglePrecision) {
  check_table({
      f_row("(1, 0, 0)", f_in(fn::azelf, 1, 0, 0), f_half_pi, 0.0f, kGpuUlps),
      f_row("(0, 1, 0)", f_in(fn::azelf, 0, 1, 0), 0.0f, 0.0f),
      f_row("(0, -1, 0)", f_in(fn::azelf, 0, -1, 0), 0x1.921fb6p+1f, 0.0f, kGpuUlps),
      f_row("(-1, 0, 0): argf converted to float", f_in(fn::azelf, -1, 0, 0), 0x1.2d97c8p+2f,
            0.0f, kGpuUlps),
      f_row("(0, 0, 2) north pole", f_in(fn::azelf, 0, 0, 2), 0.0f, f_half_pi),
      f_row("(0, 0, -2) south pole", f_in(fn::azelf, 0, 0, -2), 0.0f, -f_half_pi),
      f_row("(0, 0, 0) origin", f_in(fn::azelf, 0, 0, 0), 0.0f, 0.0f),
      f_row("(1, 1, sqrt2)", f_in(fn::azelf, 1, 1, std::sqrt(2.0f)), f_quarter_pi, f_quarter_pi,
            kGpuUlps),
      // The azimuth: the float atan2 widened, wrapped with the double 2*pi, back to float.
      f_row("(3, 4, 5)", f_in(fn::azelf, 3, 4, 5), host_atan2f(3, 4), f_quarter_pi, kGpuUlps),
      f_row("(-3, -4, -5)", f_in(fn::azelf, -3, -4, -5),
            static_cast<float>(static_cast<double>(host_atan2f(-3, -4)) + lib_two_pi),
            -f_quarter_pi, kGpuUlps),
      f_row("(1e-30, 0, 1) underflows to the pole", f_in(fn::azelf, 1e-30f, 0, 1), 0.0f,
            f_half_pi),
      f_row("(1e-30, 1e-30, 1e-30) underflows to the origin",
            f_in(fn::azelf, 1e-30f, 1e-30f, 1e-30f), 0.0f, 0.0f),
      f_row("(NaN, 1, 1)", f_in(fn::azelf, fnan_, 1, 1), 0.0f, 0.0f),
  });
}

TEST(MathPoles, DerivedFromTheLibraryPi) {
  std::uint64_t b;
  std::memcpy(&b, &lib_half_pi, sizeof b);
  EXPECT_EQ(b, 0x3FF921FB54442D19ull);
  std::uint32_t f;
  std::memcpy(&f, &f_half_pi, sizeof f);
  EXPECT_EQ(f, 0x3FC90FDBu);
  std::memcpy(&b, &lib_two_pi, sizeof b);
  EXPECT_EQ(b, 0x401921FB54442D19ull);
}

}  // namespace
