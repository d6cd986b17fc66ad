// A template kernel, launched over several lines, after a comment that mentions a
// launch: "k<<<1, 1>>>()" /* and another: k<<<2, 2>>>() */
#include <qelcuda/qelcu_backend.hpp>

template <typename T>
QELCU_KERNEL void fill_kf(T* x, T v) { x[threadIdx.x] = v; }

void run(float* x) {
  const char* note = "not a launch: k<<<3, 3>>>()";
  (void)note;
  fill_kf<float><<<dim3(4),
                   dim3(64)>>>(x, 1.0f);
}
