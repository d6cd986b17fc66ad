/// @file
/// @brief Statistics of a distributed array: count, sum, minimum, maximum, mean and
/// standard deviation, the same values for every rank count.
///
/// How the result is kept independent of the split: every sum is exact. Each element (an
/// int, a float or a double, all exact as doubles) is added into a fixed-point
/// accumulator that holds any sum of doubles without rounding: 72 signed 64-bit limbs of
/// 32-bit digits, the lowest digit worth 2^-1074 (the smallest subnormal), room for 2^190
/// times the largest double. The ranks' accumulators are combined by one integer sum
/// reduction (`MPI_Allreduce`, `MPI_INT64_T`, `MPI_SUM`), which is associative and
/// commutative, and the exact total is rounded once, to the nearest double (ties to even).
/// Minimum and maximum are reduced with `MPI_MIN` over integer keys that order the doubles
/// as their values do and put -0 below +0 (IEEE 754's minimum and maximum: the minimum of
/// {0, -0} is -0, the maximum +0), so neither the split nor the order of the ranks shows,
/// not even in the sign of a zero.
/// So the sum, hence mean = sum / count, is the same bits for every rank count and every
/// split; and so is the standard deviation, computed in a second pass: each element's
/// squared deviation (double(x) - mean)^2 is a function of the element and the (shared)
/// mean alone, and those squares are summed exactly in the same way.
///
/// | field | value |
/// |---|---|
/// | count | the global element count |
/// | sum | the exact sum, rounded once to double |
/// | min, max | the smallest and largest element, as double (-0 counted below +0) |
/// | mean | sum / count |
/// | stddev | sqrt(S / count), S the exactly summed squared deviations from the mean: the population standard deviation (numpy's std, ddof = 0) |
///
/// An empty array has count 0, sum 0 and NaN for the other fields. A NaN element makes
/// every field but count NaN; infinities give the sum and mean their sign (NaN when both
/// signs occur) and a NaN standard deviation.
#pragma once

#include <mpi.h>

#include <cstdint>

namespace qelcuda {
namespace mpi {

/// Statistics of a (distributed) array; see the file summary.
struct array_stats {
  std::int64_t count;  ///< number of elements
  double sum;          ///< exact sum, rounded once
  double min;          ///< smallest element
  double max;          ///< largest element
  double mean;         ///< sum / count
  double stddev;       ///< population standard deviation
};

/// @name Distributed statistics
///@{

/// Statistics of the global array made of every rank's `count` elements at `local`,
/// stored in `*out` on every rank (collective over `comm`). Every rank returns the same
/// status: qelcu_failure everywhere (and `*out` untouched) when some rank passed a null
/// `out`, a null `local` with a non-zero count, or a negative count.
int statistics(MPI_Comm comm, const float* local, std::int64_t count, array_stats* out);
int statistics(MPI_Comm comm, const int* local, std::int64_t count, array_stats* out);
int statistics(MPI_Comm comm, const double* local, std::int64_t count, array_stats* out);
///@}

}  // namespace mpi
}  // namespace qelcuda
