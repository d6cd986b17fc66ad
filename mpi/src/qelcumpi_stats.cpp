// Statistics of a distributed array from exact sums.
#include "qelcumpi_stats.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "qelcu_common.hpp"

namespace qelcuda {
namespace mpi {

namespace {

// exact_sum: a fixed-point accumulator that holds any sum of doubles without rounding, and
// whose partial sums combine by integer addition (internal to the MPI layer).
//
// The value is sum over k of limb[k] * 2^(32 k - 1074). A finite double m * 2^(p - 1074)
// (m < 2^53, 0 <= p <= 2045) touches the three limbs from p / 32 upwards; limbs are signed
// 64-bit, so at least 2^31 additions fit before carries must be propagated, which
// normalise() does (every limb but the top one then in [0, 2^32)). Limbs 66 to 71 are
// headroom above the largest double: 2^190 times it. NaN and infinities are counted
// apart. rounded() is the exact total rounded to nearest, ties to even.
class exact_sum {
 public:
  static constexpr int limbs = 72;
  // Slots exchanged by a reduction: the limbs, then the NaN, +inf and -inf counts.
  static constexpr int slots = limbs + 3;

  exact_sum() { std::memset(slot_, 0, sizeof slot_); }

  void add(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int e = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    if (e == 0x7FF) {
      ++slot_[m != 0 ? limbs : (negative ? limbs + 2 : limbs + 1)];
      return;
    }
    int p = 0;
    if (e != 0) {
      m |= std::uint64_t{1} << 52;
      p = e - 1;
    } else if (m == 0) {
      return;
    }
    const int k = p / 32;
    const int s = p % 32;
    const std::uint64_t lo = m << s;
    const std::uint64_t hi = s != 0 ? m >> (64 - s) : 0;
    const std::int64_t c0 = static_cast<std::int64_t>(lo & 0xFFFFFFFFu);
    const std::int64_t c1 = static_cast<std::int64_t>(lo >> 32);
    const std::int64_t c2 = static_cast<std::int64_t>(hi);
    if (negative) {
      slot_[k] -= c0;
      slot_[k + 1] -= c1;
      slot_[k + 2] -= c2;
    } else {
      slot_[k] += c0;
      slot_[k + 1] += c1;
      slot_[k + 2] += c2;
    }
    if (++pending_ == (std::int64_t{1} << 30)) normalise();
  }

  // Propagates the carries: every limb but the top one into [0, 2^32).
  void normalise() {
    std::int64_t carry = 0;
    for (int k = 0; k < limbs - 1; ++k) {
      const std::int64_t t = slot_[k] + carry;
      carry = t >> 32;  // floor division: an arithmetic shift
      slot_[k] = t - carry * (std::int64_t{1} << 32);
    }
    slot_[limbs - 1] += carry;
    pending_ = 0;
  }

  // The slots a reduction sums (normalised first, so that sums of a few thousand ranks'
  // limbs stay far from overflow).
  std::int64_t* slots_for_reduction() {
    normalise();
    return slot_;
  }

  // Number of NaN values added (after a reduction: over every rank).
  std::int64_t nan_count() const { return slot_[limbs]; }

  double rounded() {
    const std::int64_t nans = slot_[limbs];
    const std::int64_t pinf = slot_[limbs + 1];
    const std::int64_t ninf = slot_[limbs + 2];
    if (nans != 0 || (pinf != 0 && ninf != 0)) return std::nan("");
    if (pinf != 0) return HUGE_VAL;
    if (ninf != 0) return -HUGE_VAL;

    normalise();
    std::int64_t digit[limbs];
    std::memcpy(digit, slot_, sizeof digit);
    const bool negative = digit[limbs - 1] < 0;
    if (negative) {
      // Negate digit by digit, then carry again: the top digit becomes non-negative.
      for (int k = 0; k < limbs; ++k) digit[k] = -digit[k];
      std::int64_t carry = 0;
      for (int k = 0; k < limbs - 1; ++k) {
        const std::int64_t t = digit[k] + carry;
        carry = t >> 32;
        digit[k] = t - carry * (std::int64_t{1} << 32);
      }
      digit[limbs - 1] += carry;
    }
    int h = limbs - 1;
    while (h >= 0 && digit[h] == 0) --h;
    if (h < 0) return 0.0;

    // The top 96 bits (digits h, h-1, h-2; digits below 0 count as 0) and a sticky bit for
    // everything under them.
    auto at = [&digit](int k) -> unsigned __int128 {
      return k >= 0 ? static_cast<unsigned __int128>(static_cast<std::uint64_t>(digit[k]))
                    : 0;
    };
    const unsigned __int128 w = (at(h) << 64) + (at(h - 1) << 32) + at(h - 2);
    bool sticky = false;
    for (int k = h - 3; k >= 0 && !sticky; --k) sticky = digit[k] != 0;
    int top = 127;
    while (((w >> top) & 1) == 0) --top;
    // top >= 64 since digit h is not 0; keep 53 bits.
    int drop = top - 52;
    std::uint64_t q = static_cast<std::uint64_t>(w >> drop);
    const unsigned __int128 rest = w & ((static_cast<unsigned __int128>(1) << drop) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (drop - 1);
    if (rest > half || (rest == half && (sticky || (q & 1) != 0))) {
      ++q;
      if (q == (std::uint64_t{1} << 53)) {
        q >>= 1;
        ++drop;
      }
    }
    const double magnitude = std::ldexp(static_cast<double>(q), 32 * (h - 2) + drop - 1074);
    return negative ? -magnitude : magnitude;
  }

 private:
  std::int64_t slot_[slots];
  std::int64_t pending_ = 0;
};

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
  return MPI_Allreduce(MPI_IN_PLACE, a.slots_for_reduction(), exact_sum::slots,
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
