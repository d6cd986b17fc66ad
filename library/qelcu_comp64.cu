// qelcu_comp64: the module's self-test (the type itself lives in the header).
#include "qelcu_comp64.hpp"

#include <cstdio>

#include "qelcu_common.hpp"

namespace qelcuda {
namespace cmp {

void test_cucomp64_1() {
  std::printf("sizeof float=%ld\n", static_cast<long>(8 * sizeof(float)));
  std::printf("sizeof double=%ld\n", static_cast<long>(8 * sizeof(double)));
  std::printf("sizeof complex64=%ld\n", static_cast<long>(8 * sizeof(cucomp64)));

  cucomp64 a;
  cucomp64 b;
  cucomp64 c;
  a = cucomp64(1.0f, 1.0f);
  b = cucomp64(1.0f, -1.0f);

  // The float parts are widened to double for printing.
  const int re = 0;
  const int im = 1;
  std::printf("a=%1.4f + %1.4fi\n", static_cast<double>(a[re]), static_cast<double>(a[im]));
  std::printf("b=%1.4f + %1.4fi\n", static_cast<double>(b[re]), static_cast<double>(b[im]));
  c = a + b;
  std::printf("c=a+b: c=%1.4f + %1.4fi\n", static_cast<double>(c[re]), static_cast<double>(c[im]));
  c = a - b;
  std::printf("c=a-b: c=%1.4f + %1.4fi\n", static_cast<double>(c[re]), static_cast<double>(c[im]));
  c = a * b;
  std::printf("c=a*b: c=%1.4f + %1.4fi\n", static_cast<double>(c[re]), static_cast<double>(c[im]));
  c = a / b;
  std::printf("c=a/b: c=%1.4f + %1.4fi\n", static_cast<double>(c[re]), static_cast<double>(c[im]));

  std::printf("abs(a)=%1.4f\n", static_cast<double>(abs(a)));
  std::printf("arg(a)=%1.4f pi\n", static_cast<double>(arg(a) / pif));
}

}  // namespace cmp
}  // namespace qelcuda
