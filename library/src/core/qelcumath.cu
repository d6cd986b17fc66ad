// qelcumath: the module's self-test; every other function is defined in the header.
#include <qelcuda/qelcumath.hpp>

#include <cstdio>

namespace qelcuda {

void test_qelcumath1() { std::printf("pi = %1.16f\n", pi); }

}  // namespace qelcuda
