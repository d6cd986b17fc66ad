// Shared by the complex-number tests: one case struct per kind of result (complex, scalar,
// boolean), host-and-device functors that evaluate a case with the library's operators and
// functions, and the checks that compare a result with a table's expectation on the host and
// inside a kernel.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "device_apply.hpp"
#include <qelcuda/qelcu_backend.hpp>
#include <qelcuda/qelcu_comp128.hpp>
#include <qelcuda/qelcu_comp64.hpp>

namespace cplx_test {

using qelcuda::cmp::cucomp128;
using qelcuda::cmp::cucomp64;

template <class C>
struct real_of;
template <>
struct real_of<cucomp128> {
  using type = double;
};
template <>
struct real_of<cucomp64> {
  using type = float;
};
template <class C>
using real_t = typename real_of<C>::type;

template <class R>
R qnan() {
  return std::numeric_limits<R>::quiet_NaN();
}
template <class R>
R pinf() {
  return std::numeric_limits<R>::infinity();
}

// ---------------------------------------------------------------------------------------------
// Operations with a complex result. a and b are the complex operands, x the real one (or the
// index for index_write).
enum class vop : int {
  ctor0,        // C()
  ctor1,        // C(x)
  copy,         // C c(a); C d; d = c
  assign_x,     // c = a; c = x
  index_write,  // c = a; c[k] = b.re with k = int(x)
  add,
  sub,
  mul,
  div,
  neg,
  add_x,  // a + x
  x_add,  // x + a
  sub_x,
  x_sub,
  mul_x,
  x_mul,
  div_x,
  x_div,
  add_eq,  // c = a; c += b
  sub_eq,
  mul_eq,
  div_eq,
  add_eq_x,  // c = a; c += x
  sub_eq_x,
  mul_eq_x,
  div_eq_x,
  mul_eq_self,  // c = a; c *= c
  div_eq_self,  // c = a; c /= c
  conj_member,
  conj,
  exp,
  log,
  sin,
  cos,
  tan,
  sinh,
  cosh,
  tanh,
  pow,  // pow(a, b)
  csgn,
};

template <class C>
struct vcase {
  vop op;
  C a;
  C b;
  real_t<C> x;
};

template <class C>
struct apply_vop {
  QELCU_HD C operator()(const vcase<C>& c) const {
    using R = real_t<C>;
    C r = c.a;
    switch (c.op) {
      case vop::ctor0: return C();
      case vop::ctor1: return C(c.x);
      case vop::copy: {
        const C k(c.a);
        C d;
        d = k;
        return d;
      }
      case vop::assign_x: r = c.x; return r;
      case vop::index_write: {
        int k = static_cast<int>(c.x);
        r[k] = c.b.re;
        return r;
      }
      case vop::add: return c.a + c.b;
      case vop::sub: return c.a - c.b;
      case vop::mul: return c.a * c.b;
      case vop::div: return c.a / c.b;
      case vop::neg: return -c.a;
      case vop::add_x: return c.a + c.x;
      case vop::x_add: return c.x + c.a;
      case vop::sub_x: return c.a - c.x;
      case vop::x_sub: return c.x - c.a;
      case vop::mul_x: return c.a * c.x;
      case vop::x_mul: return c.x * c.a;
      case vop::div_x: return c.a / c.x;
      case vop::x_div: return c.x / c.a;
      case vop::add_eq: return r += c.b;
      case vop::sub_eq: return r -= c.b;
      case vop::mul_eq: return r *= c.b;
      case vop::div_eq: return r /= c.b;
      case vop::add_eq_x: return r += c.x;
      case vop::sub_eq_x: return r -= c.x;
      case vop::mul_eq_x: return r *= c.x;
      case vop::div_eq_x: return r /= c.x;
      case vop::mul_eq_self: return r *= r;
      case vop::div_eq_self: return r /= r;
      case vop::conj_member: return c.a.conj();
      case vop::conj: return qelcuda::cmp::conj(c.a);
      case vop::exp: return qelcuda::cmp::exp(c.a);
      case vop::log: return qelcuda::cmp::log(c.a);
      case vop::sin: return qelcuda::cmp::sin(c.a);
      case vop::cos: return qelcuda::cmp::cos(c.a);
      case vop::tan: return qelcuda::cmp::tan(c.a);
      case vop::sinh: return qelcuda::cmp::sinh(c.a);
      case vop::cosh: return qelcuda::cmp::cosh(c.a);
      case vop::tanh: return qelcuda::cmp::tanh(c.a);
      case vop::pow: return qelcuda::cmp::pow(c.a, c.b);
      case vop::csgn: return qelcuda::cmp::csgn(c.a);
    }
    return C(R(-12345), R(-12345));
  }
};

// ---------------------------------------------------------------------------------------------
// Operations with a real result.
enum class sop : int {
  real,
  imag,
  abs,         // free abs
  abs_member,  // z.abs()
  mag,         // z.mag()
  arg,         // free arg
  arg_member,  // z.arg()
  index_read,  // z[k] through the read-only form, k = int(x)
};

template <class C>
struct scase {
  sop op;
  C a;
  real_t<C> x;
};

template <class C>
struct apply_sop {
  QELCU_HD real_t<C> operator()(const scase<C>& c) const {
    switch (c.op) {
      case sop::real: return qelcuda::cmp::real(c.a);
      case sop::imag: return qelcuda::cmp::imag(c.a);
      case sop::abs: return qelcuda::cmp::abs(c.a);
      case sop::abs_member: return c.a.abs();
      case sop::mag: return c.a.mag();
      case sop::arg: return qelcuda::cmp::arg(c.a);
      case sop::arg_member: return c.a.arg();
      case sop::index_read: {
        const int k = static_cast<int>(c.x);
        return c.a[k];
      }
    }
    return real_t<C>(-12345);
  }
};

// ---------------------------------------------------------------------------------------------
// Operations with a boolean result (returned as int: a vector<bool> has no data()).
enum class bop : int { eq, ne, lt, gt, le, ge, isnan, isinf, isreal, isimag, iszero };

template <class C>
struct bcase {
  bop op;
  C a;
  C b;
};

template <class C>
struct apply_bop {
  QELCU_HD int operator()(const bcase<C>& c) const {
    switch (c.op) {
      case bop::eq: return c.a == c.b;
      case bop::ne: return c.a != c.b;
      case bop::lt: return c.a < c.b;
      case bop::gt: return c.a > c.b;
      case bop::le: return c.a <= c.b;
      case bop::ge: return c.a >= c.b;
      case bop::isnan: return c.a.isnan();
      case bop::isinf: return c.a.isinf();
      case bop::isreal: return c.a.isreal();
      case bop::isimag: return c.a.isimag();
      case bop::iszero: return c.a.iszero();
    }
    return -1;
  }
};

// ---------------------------------------------------------------------------------------------
// Expectations.
//   bits: every part has exactly the expected bit pattern (so the sign of a zero counts); an
//         expected NaN only asks for a NaN, since the sign and payload of a NaN made by an
//         invalid operation are the platform's.
//   near: every part within tol * (1 + |expected|) of the expected value; infinities and NaN
//         must match as in bits.
enum class match { bits, near };

inline std::uint64_t bits_of(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}
inline std::uint32_t bits_of(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

template <class R>
bool part_matches(R got, R want, match how, R tol) {
  if (std::isnan(want)) return std::isnan(got);
  if (how == match::bits || std::isinf(want)) return bits_of(got) == bits_of(want);
  return std::fabs(got - want) <= tol * (R(1) + std::fabs(want));
}

inline std::string show(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}
inline std::string show(const cucomp128& z) { return "(" + show(z.re) + ", " + show(z.im) + ")"; }
inline std::string show(const cucomp64& z) { return "(" + show(z.re) + ", " + show(z.im) + ")"; }

template <class C>
struct vrow {
  const char* what;
  vcase<C> in;
  C want;
  match how;
};

template <class C>
struct srow {
  const char* what;
  scase<C> in;
  real_t<C> want;
  match how;
};

template <class C>
struct brow {
  const char* what;
  bcase<C> in;
  bool want;
};

// Checks one table on the host and inside a kernel against the same expectations.
template <class C>
void check_value_rows(const std::vector<vrow<C>>& rows, real_t<C> tol) {
  std::vector<vcase<C>> in;
  for (const auto& r : rows) in.push_back(r.in);
  const auto host = qelcuda_test::apply_on_host<C>(in, apply_vop<C>{});
  const auto dev = qelcuda_test::apply_on_device<C>(in, apply_vop<C>{});
  ASSERT_EQ(dev.size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto& r = rows[k];
    for (const auto* side : {"host", "device"}) {
      const C& got = (side[0] == 'h') ? host[k] : dev[k];
      EXPECT_TRUE(part_matches(got.re, r.want.re, r.how, tol) &&
                  part_matches(got.im, r.want.im, r.how, tol))
          << r.what << " on the " << side << ": got " << show(got) << ", want " << show(r.want);
    }
  }
}

template <class C>
void check_scalar_rows(const std::vector<srow<C>>& rows, real_t<C> tol) {
  using R = real_t<C>;
  std::vector<scase<C>> in;
  for (const auto& r : rows) in.push_back(r.in);
  const auto host = qelcuda_test::apply_on_host<R>(in, apply_sop<C>{});
  const auto dev = qelcuda_test::apply_on_device<R>(in, apply_sop<C>{});
  ASSERT_EQ(dev.size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto& r = rows[k];
    for (const auto* side : {"host", "device"}) {
      const R got = (side[0] == 'h') ? host[k] : dev[k];
      EXPECT_TRUE(part_matches(got, r.want, r.how, tol))
          << r.what << " on the " << side << ": got " << show(got) << ", want " << show(r.want);
    }
  }
}

template <class C>
void check_bool_rows(const std::vector<brow<C>>& rows) {
  std::vector<bcase<C>> in;
  for (const auto& r : rows) in.push_back(r.in);
  const auto host = qelcuda_test::apply_on_host<int>(in, apply_bop<C>{});
  const auto dev = qelcuda_test::apply_on_device<int>(in, apply_bop<C>{});
  ASSERT_EQ(dev.size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(host[k], rows[k].want ? 1 : 0) << rows[k].what << " on the host";
    EXPECT_EQ(dev[k], rows[k].want ? 1 : 0) << rows[k].what << " on the device";
  }
}

}  // namespace cplx_test
