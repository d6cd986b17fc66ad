// Statistics of a distributed array from exact sums.
#include "qelcumpi_stats.hpp"

#include <cmath>
#include <limits>

#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcu_exactsum.hpp>

namespace qelcuda {
namespace mpi {

namespace {

// The exact sums: every int, float and double element is exact as a double, and the
// library's accumulator of doubles holds any sum of them without rounding; its slots (the
// fixed-point limbs and the NaN and infinity counts) combine by integer addition.
using exact_sum = exact_accumulator<double>;

// The extremes are reduced as integers that order every double as its value does and put
// -0 below +0, so that the sign of a zero minimum or maximum does not depend on which rank
// saw which zero: the minimum of {0, -0} is -0, the maximum +0 (IEEE 754's minimum and
// maximum). NaN is left out of the extremes: the accumulator counts it.
std::int64_t order_key(double x) {
  std::int64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Negative values: flip the magnitude bits, so that larger magnitudes come lower.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

double from_order_key(std::int64_t key) {
  const std::int64_t bits = key < 0 ? key ^ std::numeric_limits<std::int64_t>::max() : key;
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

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
  std::int64_t lo = order_key(HUGE_VAL);
  std::int64_t hi = order_key(-HUGE_VAL);
  for (std::int64_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(local[i]);
    sum.add(x);
    if (x != x) continue;
    const std::int64_t k = order_key(x);
    if (k < lo) lo = k;
    if (k > hi) hi = k;
  }
  std::int64_t counts[2] = {n, bad ? 1 : 0};
  // The maximum as a minimum: ~k = -k - 1 reverses the order and exists for every key.
  std::int64_t extremes[2] = {lo, ~hi};
  bool ok = MPI_Allreduce(MPI_IN_PLACE, counts, 2, MPI_INT64_T, MPI_SUM, comm) == MPI_SUCCESS;
  ok = MPI_Allreduce(MPI_IN_PLACE, extremes, 2, MPI_INT64_T, MPI_MIN, comm) == MPI_SUCCESS && ok;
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
  s.min = any_nan ? nan : from_order_key(extremes[0]);
  s.max = any_nan ? nan : from_order_key(~extremes[1]);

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
