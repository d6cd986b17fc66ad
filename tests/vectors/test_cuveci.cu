// cuvec2i, cuvec3i, cuvec4i: component-wise 32-bit integer arithmetic with division truncated
// toward zero. Every table runs on the host and in a kernel.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include <qelcuda/cuvec2i.hpp>
#include <qelcuda/cuvec3i.hpp>
#include <qelcuda/cuvec4i.hpp>
#include "vec_check.hpp"
#include "vec_functors.hpp"

namespace {

using namespace qelcuda;
using namespace vec_test;
using i32 = std::int32_t;

static_assert(std::is_same<decltype(cuvec3i().x), i32>::value, "32-bit components");

TEST(Cuvec2iOperators, KnownAnswers) {
  using V = cuvec2i;
  const V o;
  std::vector<row<vec_in<V, i32>, V>> rows = {
      vrow<V, i32>("default is zero", v_default, o, o, 0, V(0, 0)),
      vrow<V, i32>("sum", v_add, V(3, 4), V(-5, 6), 0, V(-2, 10)),
      vrow<V, i32>("difference", v_sub, V(3, 4), V(-5, 6), 0, V(8, -2)),
      vrow<V, i32>("product is component-wise", v_mul, V(3, 4), V(2, -5), 0, V(6, -20)),
      vrow<V, i32>("quotient truncates toward zero", v_div, V(3, 4), V(2, -3), 0, V(1, -1)),
      vrow<V, i32>("+=", v_add_to, V(3, 4), V(1, -1), 0, V(4, 3)),
      vrow<V, i32>("-=", v_sub_from, V(3, 4), V(1, -1), 0, V(2, 5)),
      vrow<V, i32>("*= s", v_scale_by, V(3, -4), o, -2, V(-6, 8)),
      vrow<V, i32>("/= s truncates", v_divide_by, V(7, -7), o, 2, V(3, -3)),
      vrow<V, i32>("v * s", v_times_s, V(3, -4), o, 3, V(9, -12)),
      vrow<V, i32>("s * v", v_s_times, V(3, -4), o, 3, V(9, -12)),
      vrow<V, i32>("v / s", v_over_s, V(-7, 7), o, -2, V(3, -3)),
      vrow<V, i32>("s / v", v_s_over, V(2, -2), o, 7, V(3, -3)),
      vrow<V, i32>("-v", v_neg, V(1, -2), o, 0, V(-1, 2)),
      vrow<V, i32>("extremes that fit", v_neg, V(INT_MAX, -INT_MAX), o, 0, V(-INT_MAX, INT_MAX)),
      vrow<V, i32>("v /= v[0]", v_divide_by_own_x, V(4, 8), o, 0, V(1, 2)),
      vrow<V, i32>("v *= v[1]", v_scale_by_own_y, V(2, 3), o, 0, V(6, 9)),
  };
  check_table<i32>(rows, vec_op<V, i32>{});
}

TEST(Cuvec3iOperators, KnownAnswers) {
  using V = cuvec3i;
  const V o;
  std::vector<row<vec_in<V, i32>, V>> rows = {
      vrow<V, i32>("default is zero", v_default, o, o, 0, V(0, 0, 0)),
      vrow<V, i32>("sum", v_add, V(1, 2, 3), V(4, 5, -6), 0, V(5, 7, -3)),
      vrow<V, i32>("difference", v_sub, V(1, 2, 3), V(4, 5, -6), 0, V(-3, -3, 9)),
      vrow<V, i32>("product", v_mul, V(1, 2, 3), V(4, 5, -6), 0, V(4, 10, -18)),
      vrow<V, i32>("quotient", v_div, V(-7, 7, -1), V(2, 2, 2), 0, V(-3, 3, 0)),
      vrow<V, i32>("+=", v_add_to, V(1, 2, 3), V(1, 1, 1), 0, V(2, 3, 4)),
      vrow<V, i32>("-=", v_sub_from, V(1, 2, 3), V(1, 1, 1), 0, V(0, 1, 2)),
      vrow<V, i32>("*= s", v_scale_by, V(1, 2, 3), o, 4, V(4, 8, 12)),
      vrow<V, i32>("/= s", v_divide_by, V(7, -7, 6), o, 2, V(3, -3, 3)),
      vrow<V, i32>("(-7, 7, -1) / 2", v_over_s, V(-7, 7, -1), o, 2, V(-3, 3, 0)),
      vrow<V, i32>("(7, -7, 6) / 2", v_over_s, V(7, -7, 6), o, 2, V(3, -3, 3)),
      vrow<V, i32>("2 (1, 2, 3)", v_s_times, V(1, 2, 3), o, 2, V(2, 4, 6)),
      vrow<V, i32>("(1, 2, 3) 2", v_times_s, V(1, 2, 3), o, 2, V(2, 4, 6)),
      vrow<V, i32>("7 / (2, -2, 4)", v_s_over, V(2, -2, 4), o, 7, V(3, -3, 1)),
      vrow<V, i32>("-(1, -2, 0)", v_neg, V(1, -2, 0), o, 0, V(-1, 2, 0)),
      vrow<V, i32>("INT_MIN / 1 and / 2", v_div, V(INT_MIN, INT_MIN, INT_MAX), V(1, 2, -1), 0,
                   V(INT_MIN, INT_MIN / 2, -INT_MAX)),
      vrow<V, i32>("v /= v[0]", v_divide_by_own_x, V(4, 8, 12), o, 0, V(1, 2, 3)),
      vrow<V, i32>("v *= v[1]", v_scale_by_own_y, V(2, 3, 4), o, 0, V(6, 9, 12)),
  };
  check_table<i32>(rows, vec_op<V, i32>{});
}

TEST(Cuvec4iOperators, KnownAnswers) {
  using V = cuvec4i;
  const V o;
  std::vector<row<vec_in<V, i32>, V>> rows = {
      vrow<V, i32>("default is (0, 0, 0, 0)", v_default, o, o, 0, V(0, 0, 0, 0)),
      vrow<V, i32>("sum", v_add, V(1, 2, 3, 4), V(4, 3, 2, 1), 0, V(5, 5, 5, 5)),
      vrow<V, i32>("difference", v_sub, V(1, 2, 3, 4), V(4, 3, 2, 1), 0, V(-3, -1, 1, 3)),
      vrow<V, i32>("product", v_mul, V(1, 2, 3, 4), V(4, 3, 2, -1), 0, V(4, 6, 6, -4)),
      vrow<V, i32>("quotient signs", v_div, V(-7, 7, -7, 7), V(2, 2, -2, -2), 0, V(-3, 3, 3, -3)),
      vrow<V, i32>("+=", v_add_to, V(1, 2, 3, 4), V(-1, -2, -3, -4), 0, V(0, 0, 0, 0)),
      vrow<V, i32>("-=", v_sub_from, V(1, 2, 3, 4), V(1, 2, 3, 4), 0, V(0, 0, 0, 0)),
      vrow<V, i32>("*= s", v_scale_by, V(1, 2, 3, 4), o, -1, V(-1, -2, -3, -4)),
      vrow<V, i32>("/= s", v_divide_by, V(9, -9, 10, 1), o, 3, V(3, -3, 3, 0)),
      vrow<V, i32>("v * s", v_times_s, V(1, 2, 3, 4), o, 5, V(5, 10, 15, 20)),
      vrow<V, i32>("s * v", v_s_times, V(1, 2, 3, 4), o, 5, V(5, 10, 15, 20)),
      vrow<V, i32>("v / s", v_over_s, V(1, 2, 3, 4), o, 2, V(0, 1, 1, 2)),
      vrow<V, i32>("s / v", v_s_over, V(1, 2, 3, -4), o, 12, V(12, 6, 4, -3)),
      vrow<V, i32>("-v", v_neg, V(1, -2, 0, 3), o, 0, V(-1, 2, 0, -3)),
      vrow<V, i32>("v /= v[0]", v_divide_by_own_x, V(4, 8, 12, 16), o, 0, V(1, 2, 3, 4)),
      vrow<V, i32>("v *= v[1]", v_scale_by_own_y, V(2, 3, 4, 5), o, 0, V(6, 9, 12, 15)),
  };
  check_table<i32>(rows, vec_op<V, i32>{});
}

TEST(CuveciIndex, OutOfRangeGivesX) {
  check_table<i32>(vec_index_rows<cuvec2i, i32>(), vec_index<cuvec2i, i32>{});
  check_table<i32>(vec_index_rows<cuvec3i, i32>(), vec_index<cuvec3i, i32>{});
  check_table<i32>(vec_index_rows<cuvec4i, i32>(), vec_index<cuvec4i, i32>{});
}

TEST(CuveciOperators, CompoundAssignmentsReturnTheLeftOperand) {
  cuvec4i v(1, 2, 3, 4);
  const cuvec4i w(1, 1, 1, 1);
  EXPECT_EQ(&(v += w), &v);
  EXPECT_EQ(&(v -= w), &v);
  EXPECT_EQ(&(v *= 2), &v);
  EXPECT_EQ(&(v /= 2), &v);
}

}  // namespace
