// qelcu_normalmath_host: the host entry points of the library's own logarithm and cosine,
// compiled with the processor's fused multiply-add instruction and without it; the first
// call picks the clone the processor runs. Both clones round every fma exactly (the C
// library's fma is correctly rounded in software as well), so they give the same bits.
#include "qelcu_normalmath.hpp"

#if defined(QELCU_NORMALMATH_HOST_CLONES)

namespace qelcuda::normalmath_detail {

#define QELCU_NORMALMATH_CLONES __attribute__((target_clones("fma", "default")))

QELCU_NORMALMATH_CLONES float host_logf(float x) { return logf_any(x); }
QELCU_NORMALMATH_CLONES double host_log(double x) { return log_any(x); }
QELCU_NORMALMATH_CLONES float host_cosf(float x) { return cosf_any(x); }
QELCU_NORMALMATH_CLONES double host_cos(double x) { return cos_any(x); }

#undef QELCU_NORMALMATH_CLONES

}  // namespace qelcuda::normalmath_detail

#endif
