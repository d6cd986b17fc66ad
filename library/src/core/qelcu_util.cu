// qelcu_util: the processor-time clock.
#include <qelcuda/qelcu_util.hpp>

#include <ctime>

namespace qelcuda::util {

double time_msec() {
  const std::clock_t ticks = std::clock();
  if (ticks == static_cast<std::clock_t>(-1)) return -0.001;
  // The divisor is the constant 1000000.0, which is CLOCKS_PER_SEC on the platforms this
  // library targets.
  return static_cast<double>(ticks) / 1000000.0 * 1000.0;
}

}  // namespace qelcuda::util
