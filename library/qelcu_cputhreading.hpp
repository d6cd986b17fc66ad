// qelcu_cputhreading: the planner that decides how many CPU threads a host bulk operation
// over n items may use.
//
// The plan never asks for more than one thread per 1024 items, always leaves two hardware
// threads free, and lies between 1 and 1000 whatever the system reports (including 0 when
// it cannot tell its hardware concurrency). Host functions only; callable from any host
// thread.
#pragma once

namespace qelcuda::util {

// Number of threads (1 to 1000) a host bulk operation over N items uses. With h the
// hardware concurrency: 1 when n <= 1024, otherwise min(n / 1024, h - 2) clamped to
// [1, 1000].
int qelcpu_cputhreading_threadplan(int n);

// For tests: the planner sees H hardware threads instead of the machine's value; a negative
// H restores the machine's value. Affects every host thread.
void qelcpu_cputhreading_set_concurrency(int h);

}  // namespace qelcuda::util
