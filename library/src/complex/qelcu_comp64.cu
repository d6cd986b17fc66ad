// qelcu_comp64: the module's self-test (the type itself lives in the header; the arithmetic
// printout is the one of qelcu_comp128.cu).
#include <qelcuda/qelcu_comp64.hpp>

#include <cstdio>

#include <qelcuda/qelcu_common.hpp>

namespace qelcuda {
namespace cmp {

void test_cucomp64_1() {
  std::printf("sizeof float=%ld\n", static_cast<long>(8 * sizeof(float)));
  std::printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
  std::printf("sizeof complex64=%ld\n", static_cast<long>(8 * sizeof(cucomp64)));

  const cucomp64 a(1.0f, 1.0f);
  comp_detail::print_arithmetic(a, cucomp64(1.0f, -1.0f));
  std::printf("abs(a)=%1.4f\n", static_cast<double>(abs(a)));
  std::printf("arg(a)=%1.4f pi\n", static_cast<double>(arg(a) / pif));
}

}  // namespace cmp
}  // namespace qelcuda
