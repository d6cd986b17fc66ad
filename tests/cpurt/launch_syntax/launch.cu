// A kernel launched with the <<< >>> syntax in a source the host compiler reads.
#include <qelcuda/qelcu_backend.hpp>

QELCU_KERNEL void square_kf(float* x) { x[threadIdx.x] *= x[threadIdx.x]; }

void run(float* x) { square_kf<<<1, 32>>>(x); }
