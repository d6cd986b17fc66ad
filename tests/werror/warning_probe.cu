// Compiles with one warning (an unused variable) on both backends, in host and device code.
#include <qelcuda/qelcu_backend.hpp>

QELCU_HD inline int qelcuda_warning_probe(int x) {
  int qelcuda_warning_probe_unused = x * 2;
  return x;
}

int qelcuda_warning_probe_host(int x) { return qelcuda_warning_probe(x); }
