// cucomp128 and cucomp64: layout, construction, element access, arithmetic with complex and
// real operands, compound assignment, ordering and predicates. Every table runs on the host
// and inside a kernel; both types share the tables, whose values are exact in either
// precision.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "complex_cases.hpp"

namespace {

using namespace cplx_test;

template <class C>
class ComplexArith : public ::testing::Test {};
using complex_types = ::testing::Types<cucomp128, cucomp64>;
TYPED_TEST_SUITE(ComplexArith, complex_types);

TYPED_TEST(ComplexArith, IsTwoInterleavedPartsAndNothingElse) {
  using C = TypeParam;
  using R = real_t<C>;
  static_assert(sizeof(C) == 2 * sizeof(R), "two parts");
  static_assert(std::is_trivially_copyable<C>::value, "plain copies");
  static_assert(std::is_standard_layout<C>::value, "fixed layout");
  // The mutable index form takes a mutable int and yields a mutable part; the read-only form
  // takes a constant int and yields a constant part.
  static_assert(std::is_same<decltype(std::declval<C&>()[std::declval<int&>()]), R&>::value,
                "mutable index");
  static_assert(
      std::is_same<decltype(std::declval<const C&>()[std::declval<const int&>()]), const R&>::value,
      "read-only index");
  using qelcuda::cmp::abs;
  using qelcuda::cmp::arg;
  using qelcuda::cmp::imag;
  using qelcuda::cmp::real;
  const C cref;
  EXPECT_TRUE(cref.iszero());
  static_assert(std::is_same<decltype(real(cref)), R>::value &&
                    std::is_same<decltype(imag(cref)), R>::value &&
                    std::is_same<decltype(abs(cref)), R>::value &&
                    std::is_same<decltype(arg(cref)), R>::value &&
                    std::is_same<decltype(cref.mag()), R>::value,
                "scalar results in the type's own precision");
  static_assert(!std::is_convertible<cucomp128, cucomp64>::value &&
                    !std::is_convertible<cucomp64, cucomp128>::value,
                "no conversion between the two precisions");

  // An array of values is an array of interleaved real and imaginary parts, both ways.
  const R flat[6] = {1, 2, 3, 4, 5, 6};
  C z[3];
  std::memcpy(z, flat, sizeof flat);
  EXPECT_EQ(z[0].re, R(1));
  EXPECT_EQ(z[1].re, R(3));
  EXPECT_EQ(z[1].im, R(4));
  EXPECT_EQ(z[2].im, R(6));
  const C w[2] = {C(7, 8), C(9, 10)};
  R back[4] = {};
  std::memcpy(back, w, sizeof w);
  EXPECT_EQ(back[0], R(7));
  EXPECT_EQ(back[1], R(8));
  EXPECT_EQ(back[2], R(9));
  EXPECT_EQ(back[3], R(10));
}

TYPED_TEST(ComplexArith, AssignmentsReturnTheAssignedObject) {
  using C = TypeParam;
  using R = real_t<C>;
  C z(1, 2);
  const C w(3, 4);
  EXPECT_EQ(&(z = w), &z);
  EXPECT_EQ(&(z = R(5)), &z);
  EXPECT_EQ(&(z += w), &z);
  EXPECT_EQ(&(z -= w), &z);
  EXPECT_EQ(&(z *= w), &z);
  EXPECT_EQ(&(z /= w), &z);
  EXPECT_EQ(&(z += R(1)), &z);
  EXPECT_EQ(&(z -= R(1)), &z);
  EXPECT_EQ(&(z *= R(2)), &z);
  EXPECT_EQ(&(z /= R(2)), &z);
  // The index forms hand out references to the parts themselves.
  int k0 = 0;
  int k7 = 7;
  EXPECT_EQ(&z[k0], &z.re);
  EXPECT_EQ(&z[k7], &z.im);
  const C& cz = z;
  EXPECT_EQ(&cz[-1], &z.im);
}

template <class C>
std::vector<vrow<C>> arith_rows() {
  using R = real_t<C>;
  const R nan = qnan<R>();
  const R inf = pinf<R>();
  const R nz = -R(0);
  const C a(1, 1);
  const C b(1, -1);
  return {
      {"C()", {vop::ctor0, C(9, 9), C(), 0}, C(0, 0), match::bits},
      {"C(2.5)", {vop::ctor1, C(), C(), R(2.5)}, C(R(2.5), 0), match::bits},
      {"copy of (1, -2)", {vop::copy, C(1, -2), C(), 0}, C(1, -2), match::bits},
      {"(5, 6) = 2", {vop::assign_x, C(5, 6), C(), 2}, C(2, 0), match::bits},
      {"z[0] = 9", {vop::index_write, C(1, 2), C(9, 0), 0}, C(9, 2), match::bits},
      {"z[1] = 9", {vop::index_write, C(1, 2), C(9, 0), 1}, C(1, 9), match::bits},
      {"z[-1] = 9", {vop::index_write, C(1, 2), C(9, 0), -1}, C(1, 9), match::bits},
      {"z[7] = 9", {vop::index_write, C(1, 2), C(9, 0), 7}, C(1, 9), match::bits},

      {"a + b", {vop::add, a, b, 0}, C(2, 0), match::bits},
      {"a - b", {vop::sub, a, b, 0}, C(0, 2), match::bits},
      {"a * b", {vop::mul, a, b, 0}, C(2, 0), match::bits},
      {"a / b", {vop::div, a, b, 0}, C(0, 1), match::bits},
      {"(1, 2) * (3, 4)", {vop::mul, C(1, 2), C(3, 4), 0}, C(-5, 10), match::bits},
      {"(-5, 10) / (3, 4)", {vop::div, C(-5, 10), C(3, 4), 0}, C(1, 2), match::bits},
      {"(2, 0) / (0, 0)", {vop::div, C(2, 0), C(0, 0), 0}, C(nan, nan), match::bits},
      {"-(0, 0)", {vop::neg, C(0, 0), C(), 0}, C(nz, nz), match::bits},
      {"-(1, -2)", {vop::neg, C(1, -2), C(), 0}, C(-1, 2), match::bits},

      {"(1, 2) + 3", {vop::add_x, C(1, 2), C(), 3}, C(4, 2), match::bits},
      {"3 + (1, 2)", {vop::x_add, C(1, 2), C(), 3}, C(4, 2), match::bits},
      {"(1, 2) - 3", {vop::sub_x, C(1, 2), C(), 3}, C(-2, 2), match::bits},
      {"3 - (1, 2)", {vop::x_sub, C(1, 2), C(), 3}, C(2, -2), match::bits},
      {"3 - (1, 0)", {vop::x_sub, C(1, 0), C(), 3}, C(2, nz), match::bits},
      {"(1, 2) * 2", {vop::mul_x, C(1, 2), C(), 2}, C(2, 4), match::bits},
      {"2 * (1, 2)", {vop::x_mul, C(1, 2), C(), 2}, C(2, 4), match::bits},
      {"(inf, 0) * 0", {vop::mul_x, C(inf, 0), C(), 0}, C(nan, 0), match::bits},
      // Divided part by part: 5 * (1/3) and 7 * (1/3) round differently in both precisions.
      {"(5, 7) / 3", {vop::div_x, C(5, 7), C(), 3}, C(R(5) / R(3), R(7) / R(3)), match::bits},
      {"2 / (0, 1)", {vop::x_div, C(0, 1), C(), 2}, C(0, -2), match::bits},
      {"2 / (1, 0)", {vop::x_div, C(1, 0), C(), 2}, C(2, nz), match::bits},
      {"3 / (1, 2)", {vop::x_div, C(1, 2), C(), 3}, C(R(3) / R(5), R(-6) / R(5)), match::bits},

      {"a += b", {vop::add_eq, a, b, 0}, C(2, 0), match::bits},
      {"a -= b", {vop::sub_eq, a, b, 0}, C(0, 2), match::bits},
      {"a *= b", {vop::mul_eq, a, b, 0}, C(2, 0), match::bits},
      {"a /= b", {vop::div_eq, a, b, 0}, C(0, 1), match::bits},
      {"(1, 2) *= (3, 4)", {vop::mul_eq, C(1, 2), C(3, 4), 0}, C(-5, 10), match::bits},
      {"(-5, 10) /= (3, 4)", {vop::div_eq, C(-5, 10), C(3, 4), 0}, C(1, 2), match::bits},
      {"(1, 2) += 3", {vop::add_eq_x, C(1, 2), C(), 3}, C(4, 2), match::bits},
      {"(1, 2) -= 3", {vop::sub_eq_x, C(1, 2), C(), 3}, C(-2, 2), match::bits},
      {"(1, 2) *= 2", {vop::mul_eq_x, C(1, 2), C(), 2}, C(2, 4), match::bits},
      {"(5, 7) /= 3", {vop::div_eq_x, C(5, 7), C(), 3}, C(R(5) / R(3), R(7) / R(3)), match::bits},
      {"z *= z, z = (0, 1)", {vop::mul_eq_self, C(0, 1), C(), 0}, C(-1, 0), match::bits},
      {"z *= z, z = (1, 2)", {vop::mul_eq_self, C(1, 2), C(), 0}, C(-3, 4), match::bits},
      {"z /= z, z = (1, 2)", {vop::div_eq_self, C(1, 2), C(), 0}, C(1, 0), match::bits},

      {"(1, 2).conj()", {vop::conj_member, C(1, 2), C(), 0}, C(1, -2), match::bits},
      {"conj((1, 0))", {vop::conj, C(1, 0), C(), 0}, C(1, nz), match::bits},
  };
}

TYPED_TEST(ComplexArith, ArithmeticTable) {
  using C = TypeParam;
  check_value_rows<C>(arith_rows<C>(), real_t<C>(0));
}

template <class C>
std::vector<brow<C>> compare_rows() {
  using R = real_t<C>;
  const R nan = qnan<R>();
  const R inf = pinf<R>();
  const R nz = -R(0);
  const R big = std::numeric_limits<R>::max();
  const R eps = std::numeric_limits<R>::epsilon();
  return {
      // Lexicographic: the real parts decide, the imaginary parts break ties; magnitudes
      // play no part ((1, 5) is longer than (2, 0)).
      {"(1, 5) < (2, 0)", {bop::lt, C(1, 5), C(2, 0)}, true},
      {"(1, 4) < (1, 5)", {bop::lt, C(1, 4), C(1, 5)}, true},
      {"(2, 0) < (1, 5)", {bop::lt, C(2, 0), C(1, 5)}, false},
      {"(1, 5) < (1, 5)", {bop::lt, C(1, 5), C(1, 5)}, false},
      {"(1, 5) > (1, 4)", {bop::gt, C(1, 5), C(1, 4)}, true},
      {"(2, 0) > (1, 5)", {bop::gt, C(2, 0), C(1, 5)}, true},
      {"(1, 4) > (1, 5)", {bop::gt, C(1, 4), C(1, 5)}, false},
      {"(1, 5) > (1, 5)", {bop::gt, C(1, 5), C(1, 5)}, false},
      {"(2, 0) >= (2, 0)", {bop::ge, C(2, 0), C(2, 0)}, true},
      {"(1, 5) >= (1, 4)", {bop::ge, C(1, 5), C(1, 4)}, true},
      {"(1, 4) >= (1, 5)", {bop::ge, C(1, 4), C(1, 5)}, false},
      {"(2, 0) <= (2, 0)", {bop::le, C(2, 0), C(2, 0)}, true},
      {"(1, 4) <= (2, 0)", {bop::le, C(1, 4), C(2, 0)}, true},
      {"(1, 5) <= (1, 4)", {bop::le, C(1, 5), C(1, 4)}, false},
      {"(nan, 0) < (1, 0)", {bop::lt, C(nan, 0), C(1, 0)}, false},
      {"(nan, 0) > (1, 0)", {bop::gt, C(nan, 0), C(1, 0)}, false},
      {"(nan, 0) <= (1, 0)", {bop::le, C(nan, 0), C(1, 0)}, false},
      {"(nan, 0) >= (1, 0)", {bop::ge, C(nan, 0), C(1, 0)}, false},
      {"(1, 0) < (nan, 0)", {bop::lt, C(1, 0), C(nan, 0)}, false},
      {"(1, 0) >= (nan, 0)", {bop::ge, C(1, 0), C(nan, 0)}, false},
      {"(nan, 0) <= (nan, 0)", {bop::le, C(nan, 0), C(nan, 0)}, false},
      {"(1, 2) == (1, 2)", {bop::eq, C(1, 2), C(1, 2)}, true},
      {"(1, 2) == (1, 3)", {bop::eq, C(1, 2), C(1, 3)}, false},
      {"(1, 2) == (0, 2)", {bop::eq, C(1, 2), C(0, 2)}, false},
      {"(1, 2) != (1, 3)", {bop::ne, C(1, 2), C(1, 3)}, true},
      {"(1, 2) != (1, 2)", {bop::ne, C(1, 2), C(1, 2)}, false},
      {"(1, nan) == (1, nan)", {bop::eq, C(1, nan), C(1, nan)}, false},
      {"(1, nan) != (1, nan)", {bop::ne, C(1, nan), C(1, nan)}, true},
      {"(0, 0) == (-0, -0)", {bop::eq, C(0, 0), C(nz, nz)}, true},
      {"(0, 0) != (-0, -0)", {bop::ne, C(0, 0), C(nz, nz)}, false},
      {"(1, 1) == (1 + eps, 1)", {bop::eq, C(1, 1), C(R(1) + eps, 1)}, false},

      {"isnan (nan, 0)", {bop::isnan, C(nan, 0), C()}, true},
      {"isnan (0, nan)", {bop::isnan, C(0, nan), C()}, true},
      {"isnan (inf, 0)", {bop::isnan, C(inf, 0), C()}, false},
      {"isnan (inf, nan)", {bop::isnan, C(inf, nan), C()}, true},
      {"isinf (inf, nan)", {bop::isinf, C(inf, nan), C()}, true},
      {"isinf (0, -inf)", {bop::isinf, C(0, -inf), C()}, true},
      {"isinf (nan, nan)", {bop::isinf, C(nan, nan), C()}, false},
      {"isinf (max, 0)", {bop::isinf, C(big, 0), C()}, false},
      {"isinf (0, -max)", {bop::isinf, C(0, -big), C()}, false},
      {"isreal (0, 0)", {bop::isreal, C(0, 0), C()}, true},
      {"isreal (nan, 0)", {bop::isreal, C(nan, 0), C()}, true},
      {"isreal (1, -0)", {bop::isreal, C(1, nz), C()}, true},
      {"isreal (1, 1)", {bop::isreal, C(1, 1), C()}, false},
      {"isreal (1, nan)", {bop::isreal, C(1, nan), C()}, false},
      {"isimag (0, 0)", {bop::isimag, C(0, 0), C()}, true},
      {"isimag (0, 5)", {bop::isimag, C(0, 5), C()}, true},
      {"isimag (1, 5)", {bop::isimag, C(1, 5), C()}, false},
      {"iszero (-0, 0)", {bop::iszero, C(nz, 0), C()}, true},
      {"iszero (0, 1)", {bop::iszero, C(0, 1), C()}, false},
      {"iszero (1, 0)", {bop::iszero, C(1, 0), C()}, false},
      {"iszero (nan, 0)", {bop::iszero, C(nan, 0), C()}, false},
  };
}

TYPED_TEST(ComplexArith, ComparisonAndPredicateTable) {
  check_bool_rows(compare_rows<TypeParam>());
}

template <class C>
std::vector<srow<C>> access_rows() {
  using R = real_t<C>;
  return {
      {"real (3, -4)", {sop::real, C(3, -4), 0}, R(3), match::bits},
      {"imag (3, -4)", {sop::imag, C(3, -4), 0}, R(-4), match::bits},
      {"(3, -4)[0]", {sop::index_read, C(3, -4), 0}, R(3), match::bits},
      {"(3, -4)[1]", {sop::index_read, C(3, -4), 1}, R(-4), match::bits},
      {"(3, -4)[2]", {sop::index_read, C(3, -4), 2}, R(-4), match::bits},
      {"(3, -4)[-1]", {sop::index_read, C(3, -4), -1}, R(-4), match::bits},
      {"abs (3, -4)", {sop::abs, C(3, -4), 0}, R(5), match::bits},
      {"(3, -4).abs()", {sop::abs_member, C(3, -4), 0}, R(5), match::bits},
      {"(3, -4).mag()", {sop::mag, C(3, -4), 0}, R(5), match::bits},
  };
}

TYPED_TEST(ComplexArith, AccessTable) {
  using C = TypeParam;
  check_scalar_rows<C>(access_rows<C>(), real_t<C>(0));
}

}  // namespace
