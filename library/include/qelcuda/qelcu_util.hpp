/// @file
/// @brief Small host utilities: the processor-time clock.
#pragma once

/// @brief Host utilities: the processor-time clock and the CPU thread planner.
namespace qelcuda::util {

/// The processor time of the process in milliseconds, as `ticks / 1000000.0 * 1000.0` of the
/// standard `clock()`.
///
/// Every thread's CPU time counts, not wall-clock time; time spent waiting or sleeping does
/// not. When the system cannot report processor time (`clock()` gives -1) the result is
/// -0.001. The difference of two readings is an execution time. Host function only.
double time_msec();

}  // namespace qelcuda::util
