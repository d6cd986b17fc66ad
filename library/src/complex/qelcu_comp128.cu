// qelcu_comp128: the module's self-test (the type itself lives in the header), and the
// arithmetic printout it shares with the self-test of cucomp64.
#include <qelcuda/qelcu_comp128.hpp>

#include <complex>
#include <cstdio>

#include <qelcuda/qelcu_common.hpp>

namespace qelcuda {
namespace cmp {

namespace comp_detail {

template <class R>
void print_arithmetic(const basic_cucomp<R>& a, const basic_cucomp<R>& b) {
  const int re = 0;
  const int im = 1;
  std::printf("a=%1.4f + %1.4fi\n", static_cast<double>(a[re]), static_cast<double>(a[im]));
  std::printf("b=%1.4f + %1.4fi\n", static_cast<double>(b[re]), static_cast<double>(b[im]));
  basic_cucomp<R> c = a + b;
  std::printf("c=a+b: c=%1.4f + %1.4fi\n", static_cast<double>(c[re]), static_cast<double>(c[im]));
  c = a - b;
  std::printf("c=a-b: c=%1.4f + %1.4fi\n", static_cast<double>(c[re]), static_cast<double>(c[im]));
  c = a * b;
  std::printf("c=a*b: c=%1.4f + %1.4fi\n", static_cast<double>(c[re]), static_cast<double>(c[im]));
  c = a / b;
  std::printf("c=a/b: c=%1.4f + %1.4fi\n", static_cast<double>(c[re]), static_cast<double>(c[im]));
}

template void print_arithmetic<double>(const basic_cucomp<double>&, const basic_cucomp<double>&);
template void print_arithmetic<float>(const basic_cucomp<float>&, const basic_cucomp<float>&);

}  // namespace comp_detail

void test_cucomp128_1() {
  std::printf("sizeof float=%ld\n", static_cast<long>(8 * sizeof(float)));
  std::printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
  std::printf("sizeof complex=%ld\n", static_cast<long>(8 * sizeof(std::complex<double>)));
  std::printf("sizeof cucomp128=%ld\n", static_cast<long>(8 * sizeof(cucomp128)));

  const cucomp128 a(1.0, 1.0);
  comp_detail::print_arithmetic(a, cucomp128(1.0, -1.0));
  std::printf("abs(a)=%1.4f\n", static_cast<double>(static_cast<float>(abs(a))));
  std::printf("arg(a)=%1.4f pi\n", static_cast<double>(static_cast<float>(arg(a))) / pi);
}

}  // namespace cmp
}  // namespace qelcuda
