// qelcu_util: small host utilities.
//
// time_msec reads the processor time of the process (every thread's CPU time, not wall-clock
// time; time spent waiting or sleeping does not count) from the standard clock() and
// returns it in milliseconds, as ticks / 1000000.0 * 1000.0. When the system cannot report
// processor time (clock() gives -1) the result is -0.001. The difference of two readings is
// an execution time. Host function only.
#pragma once

namespace qelcuda::util {

double time_msec();

}  // namespace qelcuda::util
