// Statistics of a distributed array from exact sums.
#include "qelcumpi_stats.hpp"

#include <cmath>
#include <limits>

#include "qelcu_common.hpp"
#include "qelcu_exactsum.hpp"

namespace qelcuda {
namespace mpi {

namespace {

// The exact sums: every int, float and double element is exact as a double, and the
// library's accumulator of doubles holds any sum of them without rounding; its slots (the
// fixed-point limbs and the NaN and infinity counts) combine by integer addition.
using exact_sum = exact_accumulator<double>;

// Sums A's slots over COMM into A.
bool reduce_sum(MPI_Comm comm, exact_sum& a) {
  return MPI_Allreduce(MPI_IN_PLACE, a.data(), exact_sum::slots,
                       MPI_INT64_T, MPI_SUM, comm) == MPI_SUCCESS;
}

template <typename T>
int statistics_of(MPI_Comm comm, const T* local, std::int64_t count, array_stats* out) {
  const bool bad = out == nullptr || count < 0 || (count > 0 && local == nullptr);
  const std::int64_t n = bad ? 0 : count;

  // Pass 1: the exact sum, the count and the bad ranks (in the accumulator's reduction),
  // the extremes.
  exact_sum sum;
  double lo = HUGE_VAL;
  double hi = -HUGE_VAL;
  for (std::int64_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(local[i]);
    sum.add(x);
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  std::int64_t counts[2] = {n, bad ? 1 : 0};
  double extremes[2] = {lo, -hi};
  bool ok = MPI_Allreduce(MPI_IN_PLACE, counts, 2, MPI_INT64_T, MPI_SUM, comm) == MPI_SUCCESS;
  ok = MPI_Allreduce(MPI_IN_PLACE, extremes, 2, MPI_DOUBLE, MPI_MIN, comm) == MPI_SUCCESS && ok;
  ok = reduce_sum(comm, sum) && ok;
  if (!ok || counts[1] != 0) return qelcu_failure;

  const std::int64_t total = counts[0];
  const double nan = std::numeric_limits<double>::quiet_NaN();
  array_stats s{total, 0.0, nan, nan, nan, nan};
  if (total == 0) {
    *out = s;
    return qelcu_success;
  }
  s.sum = sum.rounded();
  s.mean = s.sum / static_cast<double>(total);
  // NaN never wins a comparison: the accumulator counted the NaN elements instead.
  const bool any_nan = sum.nan_count() != 0;
  s.min = any_nan ? nan : extremes[0];
  s.max = any_nan ? nan : -extremes[1];

  // Pass 2: the squared deviations from the shared mean, summed exactly.
  exact_sum squares;
  for (std::int64_t i = 0; i < n; ++i) {
    const double dev = static_cast<double>(local[i]) - s.mean;
    squares.add(dev * dev);
  }
  if (!reduce_sum(comm, squares)) return qelcu_failure;
  s.stddev = std::sqrt(squares.rounded() / static_cast<double>(total));
  *out = s;
  return qelcu_success;
}

}  // namespace

int statistics(MPI_Comm comm, const float* local, std::int64_t count, array_stats* out) {
  return statistics_of(comm, local, count, out);
}

int statistics(MPI_Comm comm, const int* local, std::int64_t count, array_stats* out) {
  return statistics_of(comm, local, count, out);
}

int statistics(MPI_Comm comm, const double* local, std::int64_t count, array_stats* out) {
  return statistics_of(comm, local, count, out);
}

}  // namespace mpi
}  // namespace qelcuda
