// qelcu_cputhreading: the CPU thread planner.
#include "qelcu_cputhreading.hpp"

#include <atomic>
#include <thread>

namespace qelcuda::util {

namespace {

// The hardware concurrency the planner sees when non-negative; -1 means "ask the system".
std::atomic<int> concurrency_override{-1};

// The system's answer is read once: asking costs several system calls, as much as a small
// fill itself.
int hardware_threads() {
  const int h = concurrency_override.load(std::memory_order_relaxed);
  if (h >= 0) return h;
  static const int machine = static_cast<int>(std::thread::hardware_concurrency());
  return machine;
}

}  // namespace

int qelcpu_cputhreading_threadplan(int n) {
  if (n <= 1024) return 1;
  const int h = hardware_threads();
  const int q = n / 1024;
  int t = (q < h - 1) ? q : h - 2;
  if (t < 1) t = 1;
  if (t > 1000) t = 1000;
  return t;
}

void qelcpu_cputhreading_set_concurrency(int h) {
  concurrency_override.store(h < 0 ? -1 : h, std::memory_order_relaxed);
}

}  // namespace qelcuda::util
