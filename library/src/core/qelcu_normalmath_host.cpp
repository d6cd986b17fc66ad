// qelcu_normalmath_host: the host entry points of the library's own logarithm and cosine,
// compiled with the processor's fused multiply-add instruction and without it; the first
// call picks the one the processor runs. Both clones round every fma exactly (the C
// library's fma is correctly rounded in software as well), so they give the same bits.
#include <qelcuda/qelcu_normalmath.hpp>

#if defined(QELCU_NORMALMATH_HOST_CLONES)

namespace qelcuda::normalmath_detail {

// The clone is picked by a test made once, on first use, rather than by an indirect
// function the loader resolves: a resolver runs before the sanitizers' runtimes are up.
namespace {

bool has_fma() {
  static const bool fma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
  }();
  return fma;
}

#define QELCU_NORMALMATH_FMA __attribute__((target("fma")))

QELCU_NORMALMATH_FMA float logf_fma(float x) { return logf_any(x); }
QELCU_NORMALMATH_FMA double log_fma(double x) { return log_any(x); }
QELCU_NORMALMATH_FMA float cosf_fma(float x) { return cosf_any(x); }
QELCU_NORMALMATH_FMA double cos_fma(double x) { return cos_any(x); }

#undef QELCU_NORMALMATH_FMA

}  // namespace

float host_logf(float x) { return has_fma() ? logf_fma(x) : logf_any(x); }
double host_log(double x) { return has_fma() ? log_fma(x) : log_any(x); }
float host_cosf(float x) { return has_fma() ? cosf_fma(x) : cosf_any(x); }
double host_cos(double x) { return has_fma() ? cos_fma(x) : cos_any(x); }

}  // namespace qelcuda::normalmath_detail

#endif
