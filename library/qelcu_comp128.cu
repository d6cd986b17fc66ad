// qelcu_comp128: the module's self-test (the type itself lives in the header).
#include "qelcu_comp128.hpp"

#include <complex>
#include <cstdio>

#include "qelcu_common.hpp"

namespace qelcuda {
namespace cmp {

void test_cucomp128_1() {
  std::printf("sizeof float=%ld\n", static_cast<long>(8 * sizeof(float)));
  std::printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
  std::printf("sizeof complex=%ld\n", static_cast<long>(8 * sizeof(std::complex<double>)));
  std::printf("sizeof cucomp128=%ld\n", static_cast<long>(8 * sizeof(cucomp128)));

  cucomp128 a;
  cucomp128 b;
  cucomp128 c;
  a = cucomp128(1.0, 1.0);
  b = cucomp128(1.0, -1.0);

  const int re = 0;
  const int im = 1;
  std::printf("a=%1.4f + %1.4fi\n", a[re], a[im]);
  std::printf("b=%1.4f + %1.4fi\n", b[re], b[im]);
  c = a + b;
  std::printf("c=a+b: c=%1.4f + %1.4fi\n", c[re], c[im]);
  c = a - b;
  std::printf("c=a-b: c=%1.4f + %1.4fi\n", c[re], c[im]);
  c = a * b;
  std::printf("c=a*b: c=%1.4f + %1.4fi\n", c[re], c[im]);
  c = a / b;
  std::printf("c=a/b: c=%1.4f + %1.4fi\n", c[re], c[im]);

  std::printf("abs(a)=%1.4f\n", static_cast<double>(static_cast<float>(abs(a))));
  std::printf("arg(a)=%1.4f pi\n", static_cast<double>(static_cast<float>(arg(a))) / pi);
}

}  // namespace cmp
}  // namespace qelcuda
