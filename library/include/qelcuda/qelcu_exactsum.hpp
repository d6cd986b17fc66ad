/// @file
/// @brief Exact summation of floats and doubles: a fixed-point accumulator that holds any sum
/// of its element type without rounding, and the narrow register window the bulk sums add
/// most elements through.
///
/// Every finite float or double is an integer m times a power of two: m < 2^24 (2^53) times
/// 2^(p - 149) (2^(p - 1074)), with p the position of its last bit counted from the smallest
/// subnormal, 0 <= p <= 253 (2045). Sums of such numbers are integers in the same unit, so
/// they can be kept exactly in integer arithmetic, whatever the order of the additions: the
/// result of an exact sum depends on the multiset of elements only, never on the grid, the
/// threads or the backend that computed it.
///
/// | piece | what it holds | cost of one element |
/// |---|---|---|
/// | exact_accumulator<T> | any sum of T: 32-bit digits in signed 64-bit limbs from the smallest subnormal up to 2^64 (float) or 2^190 (double) times the largest T, and counts of NaN, +inf and -inf | two or three limb updates at an index that depends on the element |
/// | exact_window<T> | the elements whose last bit lies in a span of 72 (float) or 104 (double) positions chosen from the first elements seen, as one 128-bit (192-bit) two's complement integer | a shift and a multiword add, no indexing |
///
/// exact_accumulator<T>::rounded() is the exact total rounded once to T, to nearest with ties
/// to even, with IEEE addition's rules for what is not finite: a NaN element, or +inf and
/// -inf together, give NaN; +inf (-inf) alone gives +inf (-inf). A finite total whose
/// rounding exceeds the largest T gives +inf or -inf, as rounding to nearest defines it (a
/// total at least the largest T plus half an ulp of it); a total that is exactly zero gives
/// +0. An element that does not fit a window is not added to it and marks the window
/// (exact_window::missed()): the caller adds that element to an exact_accumulator instead.
///
/// Host-and-device: the kernels of dbuff_sum_exact, the host twin hbuff_sum_exact and the
/// MPI layer's statistics all use these two types, so the exact arithmetic lives here only.
#pragma once

#include <cstdint>
#include <cstring>

#include "qelcu_backend.hpp"

namespace qelcuda {

namespace detail {

/// @cond
// The layout of a float or double for exact summation.
template <typename T>
struct exact_traits;

template <>
struct exact_traits<float> {
  using bits_type = std::uint32_t;
  static constexpr int mantissa_bits = 24;     // with the hidden bit
  static constexpr int exponent_bits = 8;
  static constexpr int max_position = 253;     // p of the largest finite float
  static constexpr int limbs = 12;             // 384 bits: 2^64 times the largest float
  static constexpr int window_words = 2;       // 128-bit window
  static constexpr int window_span = 72;       // positions p - anchor in [0, 72]
  static constexpr int window_above = 16;      // positions above the first maximum
};

template <>
struct exact_traits<double> {
  using bits_type = std::uint64_t;
  static constexpr int mantissa_bits = 53;
  static constexpr int exponent_bits = 11;
  static constexpr int max_position = 2045;
  static constexpr int limbs = 72;             // 2304 bits: 2^190 times the largest double
  static constexpr int window_words = 3;       // 192-bit window
  static constexpr int window_span = 104;
  static constexpr int window_above = 24;
};

QELCU_HD inline std::uint32_t bits_of_value(float x) {
#if defined(__CUDA_ARCH__)
  return __float_as_uint(x);
#else
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
#endif
}

QELCU_HD inline std::uint64_t bits_of_value(double x) {
#if defined(__CUDA_ARCH__)
  return static_cast<std::uint64_t>(__double_as_longlong(x));
#else
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
#endif
}

QELCU_HD inline float value_of_bits(std::uint32_t u) {
#if defined(__CUDA_ARCH__)
  return __uint_as_float(u);
#else
  float x;
  std::memcpy(&x, &u, sizeof x);
  return x;
#endif
}

QELCU_HD inline double value_of_bits(std::uint64_t u) {
#if defined(__CUDA_ARCH__)
  return __longlong_as_double(static_cast<long long>(u));
#else
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
#endif
}

// Index of the highest set bit of a non-zero x.
QELCU_HD inline int highest_bit(std::uint32_t x) {
#if defined(__CUDA_ARCH__)
  return 31 - __clz(static_cast<int>(x));
#else
  return 31 - __builtin_clz(x);
#endif
}

// A finite or non-finite element taken apart: negative, the integer m (hidden bit included),
// the position p of its last bit, and whether its exponent field is all ones (NaN or inf;
// then m != 0 means NaN).
template <typename T>
struct exact_parts {
  std::uint64_t m;
  int p;
  bool negative;
  bool special;
};

template <typename T>
QELCU_HD inline exact_parts<T> split_exact(T x) {
  using tr = exact_traits<T>;
  const auto u = bits_of_value(x);
  constexpr int fraction_bits = tr::mantissa_bits - 1;
  constexpr int exponent_max = (1 << tr::exponent_bits) - 1;
  const int e = static_cast<int>((u >> fraction_bits) & exponent_max);
  std::uint64_t m = static_cast<std::uint64_t>(u) & ((std::uint64_t{1} << fraction_bits) - 1);
  exact_parts<T> parts;
  parts.negative = (u >> (sizeof(u) * 8 - 1)) != 0;
  parts.special = e == exponent_max;
  if (e != 0) m |= std::uint64_t{1} << fraction_bits;
  parts.m = m;
  parts.p = e != 0 ? e - 1 : 0;
  return parts;
}
/// @endcond

}  // namespace detail

/// An exact sum of elements of type T (float or double), see the file summary.
///
/// The value is the sum over k of limb[k] * 2^(32 k) units of the smallest subnormal of T.
/// Each addition adds pieces below 2^32 to two or three limbs, so 2^30 additions fit before
/// the carries must be propagated; add() does that itself. Plain data: copies are
/// independent accumulators, and two accumulators combine exactly with merge().
template <typename T>
class exact_accumulator {
  using traits = detail::exact_traits<T>;

 public:
  /// Number of 64-bit limbs of the fixed-point value.
  static constexpr int limbs = traits::limbs;
  /// Slots of data(): the limbs, then the counts of NaN, +inf and -inf elements.
  static constexpr int slots = limbs + 3;

  /// An empty sum (0).
  QELCU_HD exact_accumulator() { clear(); }

  /// Back to an empty sum.
  QELCU_HD void clear() {
    for (int k = 0; k < slots; ++k) slot_[k] = 0;
    pending_ = 0;
  }

  /// Adds x exactly (a NaN or an infinity is counted).
  QELCU_HD void add(T x) {
    const detail::exact_parts<T> e = detail::split_exact(x);
    if (e.special) {
      ++slot_[e.m != std::uint64_t{1} << (traits::mantissa_bits - 1)
                  ? limbs
                  : (e.negative ? limbs + 2 : limbs + 1)];
      return;
    }
    if (e.m == 0) return;
    add_integer(e.m, e.p, e.negative);
  }

  /// Adds (-1)^negative * m * 2^position units (m < 2^64, 0 <= position, and the sum below
  /// the accumulator's top).
  QELCU_HD void add_integer(std::uint64_t m, int position, bool negative) {
    const int k = position / 32;
    const int s = position % 32;
    // m << s in 32-bit pieces: up to three of them.
    const std::uint64_t lo = m << s;
    const std::uint64_t hi = s != 0 ? m >> (64 - s) : 0;
    std::int64_t piece[3] = {static_cast<std::int64_t>(lo & 0xFFFFFFFFu),
                             static_cast<std::int64_t>(lo >> 32),
                             static_cast<std::int64_t>(hi)};
    for (int j = 0; j < 3; ++j) {
      if (piece[j] == 0 || k + j >= limbs) continue;
      slot_[k + j] += negative ? -piece[j] : piece[j];
    }
    if (++pending_ == (std::int64_t{1} << 30)) normalise();
  }

  /// Adds another accumulator's value and counts.
  QELCU_HD void merge(const exact_accumulator& other) {
    exact_accumulator o = other;
    o.normalise();
    normalise();
    for (int k = 0; k < slots; ++k) slot_[k] += o.slot_[k];
    normalise();
  }

  /// Propagates the carries: every limb but the top one into [0, 2^32).
  QELCU_HD void normalise() {
    std::int64_t carry = 0;
    for (int k = 0; k < limbs - 1; ++k) {
      const std::int64_t t = slot_[k] + carry;
      carry = t >> 32;  // floor division: an arithmetic shift
      slot_[k] = t - carry * (std::int64_t{1} << 32);
    }
    slot_[limbs - 1] += carry;
    pending_ = 0;
  }

  /// The slots (normalised first), for a caller that sums accumulators as integer arrays
  /// (an MPI sum reduction, a device merge): slots of accumulators add slot by slot, and a
  /// sum of up to 2^30 normalised ones is again a valid accumulator.
  QELCU_HD std::int64_t* data() {
    normalise();
    return slot_;
  }

  /// Adds, slot by slot, the slots of another accumulator (as data() gives them, or a sum
  /// of such), then propagates the carries.
  QELCU_HD void add_slots(const std::int64_t* other) {
    normalise();
    for (int k = 0; k < slots; ++k) slot_[k] += other[k];
    normalise();
  }

  /// Number of NaN elements added.
  QELCU_HD std::int64_t nan_count() const { return slot_[limbs]; }

  /// The exact total rounded to T (nearest, ties to even), with the rules for NaN,
  /// infinities and overflow of the file summary.
  QELCU_HD T rounded() {
    using bits_type = typename traits::bits_type;
    constexpr int nbits = static_cast<int>(sizeof(bits_type) * 8);
    constexpr int fraction_bits = traits::mantissa_bits - 1;
    constexpr int exponent_max = (1 << traits::exponent_bits) - 1;
    const bits_type sign_bit = bits_type{1} << (nbits - 1);
    const bits_type exp_all = static_cast<bits_type>(exponent_max) << fraction_bits;
    const std::int64_t nans = slot_[limbs];
    const std::int64_t pinf = slot_[limbs + 1];
    const std::int64_t ninf = slot_[limbs + 2];
    if (nans != 0 || (pinf != 0 && ninf != 0)) {
      return detail::value_of_bits(static_cast<bits_type>(exp_all | (bits_type{1} << (fraction_bits - 1))));
    }
    if (pinf != 0) return detail::value_of_bits(exp_all);
    if (ninf != 0) return detail::value_of_bits(static_cast<bits_type>(sign_bit | exp_all));

    normalise();
    std::int64_t digit[limbs];
    for (int k = 0; k < limbs; ++k) digit[k] = slot_[k];
    const bool negative = digit[limbs - 1] < 0;
    if (negative) {
      // Negate digit by digit, then carry again: the top digit becomes non-negative.
      std::int64_t carry = 0;
      for (int k = 0; k < limbs - 1; ++k) {
        const std::int64_t t = -digit[k] + carry;
        carry = t >> 32;
        digit[k] = t - carry * (std::int64_t{1} << 32);
      }
      digit[limbs - 1] = -digit[limbs - 1] + carry;
    }
    int h = limbs - 1;
    while (h >= 0 && digit[h] == 0) --h;
    if (h < 0) return T(0);
    // The top digit may exceed 32 bits only far beyond the largest T: that is an overflow.
    if (digit[h] >= (std::int64_t{1} << 32)) {
      return detail::value_of_bits(static_cast<bits_type>((negative ? sign_bit : 0) | exp_all));
    }

    auto at = [&digit](int k) -> std::uint64_t {
      return k >= 0 ? static_cast<std::uint64_t>(digit[k]) : 0;
    };
    // The top bits in (hi:lo), hi holding at most 32 bits: three digits for double, two
    // for float; everything under them only as a sticky bit.
    constexpr int window_digits = traits::mantissa_bits > 32 ? 3 : 2;
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    if (window_digits == 3) {
      hi = at(h);
      lo = (at(h - 1) << 32) | at(h - 2);
    } else {
      lo = (at(h) << 32) | at(h - 1);
    }
    bool sticky = false;
    for (int k = h - window_digits; k >= 0 && !sticky; --k) sticky = digit[k] != 0;
    const int top = window_digits == 3 ? 64 + detail::highest_bit(static_cast<std::uint32_t>(hi))
                                       : 32 + detail::highest_bit(static_cast<std::uint32_t>(at(h)));
    int drop = top - fraction_bits;  // 12 .. 43 (double), 9 .. 40 (float)
    std::uint64_t q = (lo >> drop) | (window_digits == 3 ? hi << (64 - drop) : 0);
    const std::uint64_t rest = lo & ((std::uint64_t{1} << drop) - 1);
    const std::uint64_t half = std::uint64_t{1} << (drop - 1);
    if (rest > half || (rest == half && (sticky || (q & 1) != 0))) {
      ++q;
      if (q == (std::uint64_t{1} << traits::mantissa_bits)) {
        q >>= 1;
        ++drop;
      }
    }
    // q * 2^(unit exponent) with q of mantissa_bits bits, unit 2^(32 (h - d + 1) + drop)
    // smallest subnormals: the biased exponent of the result is that unit's position + 1.
    const int biased = 32 * (h - window_digits + 1) + drop + 1;
    bits_type out;
    if (biased >= exponent_max) {
      out = exp_all;
    } else if (biased <= 0) {
      // Subnormal: exact (a sum of multiples of the smallest subnormal below the smallest
      // normal is one of them), so the shift drops zeros only.
      out = static_cast<bits_type>(q >> (1 - biased));
    } else {
      out = static_cast<bits_type>((static_cast<bits_type>(biased) << fraction_bits) |
                                   (static_cast<bits_type>(q) & ((bits_type{1} << fraction_bits) - 1)));
    }
    if (negative) out = static_cast<bits_type>(out | sign_bit);
    return detail::value_of_bits(out);
  }

 private:
  std::int64_t slot_[slots];
  std::int64_t pending_;
};

/// The fast path of the bulk exact sums: the elements whose last-bit position p lies in
/// [anchor, anchor + span] (span 72 for float, 104 for double) added as one two's
/// complement integer of 128 (192) bits. The anchor is set once, by anchor_to(), from the
/// largest position among the first elements (the window then reaches 16 (24) positions
/// above it); add() puts zeros in at once and leaves out, and marks as missed, every
/// element it cannot hold exactly: one outside the span, a NaN or an infinity. At most 2^24
/// elements may be added to one window. add_to() moves the value into an accumulator.
template <typename T>
class exact_window {
  using traits = detail::exact_traits<T>;

 public:
  /// 64-bit words of the window.
  static constexpr int words = traits::window_words;
  /// Largest p - anchor the window holds.
  static constexpr int span = traits::window_span;

  /// Empty, without an anchor (every non-zero element is missed until anchor_to()).
  QELCU_HD exact_window() {
    for (int i = 0; i < words; ++i) w_[i] = 0;
  }

  /// Whether the anchor is set.
  QELCU_HD bool anchored() const { return anchor_ >= 0; }
  /// Whether an element was left out.
  QELCU_HD bool missed() const { return missed_; }
  /// The position of the window's lowest bit.
  QELCU_HD int anchor() const { return anchor_; }

  /// Sets the anchor for elements around position PMAX (the largest p seen so far).
  QELCU_HD void anchor_to(int pmax) {
    const int a = pmax + traits::window_above - span;
    anchor_ = a > 0 ? a : 0;
  }

  /// The position p of x when it is finite and non-zero, otherwise -1: what anchor_to()
  /// takes the largest of.
  QELCU_HD static int position_of(T x) {
    const detail::exact_parts<T> e = detail::split_exact(x);
    return e.special || e.m == 0 ? -1 : e.p;
  }

  /// Adds x, or marks the window as missed when it cannot hold x exactly.
  QELCU_HD void add(T x) {
    const detail::exact_parts<T> e = detail::split_exact(x);
    const int d = e.p - anchor_;
    const bool fits = !e.special && (e.m == 0 || (anchor_ >= 0 && static_cast<unsigned>(d) <=
                                                                      static_cast<unsigned>(span)));
    missed_ = missed_ || !fits;
    const std::uint64_t m = fits ? e.m : 0;
    const int dd = fits && e.m != 0 ? d : 0;
    const int q = dd >> 6;
    const int r = dd & 63;
    const std::uint64_t low = m << r;
    const std::uint64_t high = r != 0 ? m >> (64 - r) : 0;
    const std::uint64_t mask = e.negative && m != 0 ? ~std::uint64_t{0} : 0;
    std::uint64_t carry = mask & 1;
    for (int i = 0; i < words; ++i) {
      const std::uint64_t v = ((i == q ? low : 0) | (i == q + 1 ? high : 0)) ^ mask;
      const std::uint64_t s = w_[i] + v;
      const std::uint64_t c1 = s < v ? 1 : 0;
      const std::uint64_t s2 = s + carry;
      const std::uint64_t c2 = s2 < carry ? 1 : 0;
      w_[i] = s2;
      carry = c1 | c2;
    }
  }

  /// Adds the window's value to ACC.
  QELCU_HD void add_to(exact_accumulator<T>& acc) const {
    if (!anchored()) return;
    // Sign and magnitude of the two's complement value.
    std::uint64_t mag[words];
    const bool negative = (w_[words - 1] >> 63) != 0;
    std::uint64_t carry = negative ? 1 : 0;
    for (int i = 0; i < words; ++i) {
      const std::uint64_t v = negative ? ~w_[i] : w_[i];
      mag[i] = v + carry;
      carry = mag[i] < carry ? 1 : 0;
    }
    // Added in 32-bit pieces at their positions.
    for (int i = 0; i < 2 * words; ++i) {
      const std::uint64_t piece = (mag[i / 2] >> (32 * (i % 2))) & 0xFFFFFFFFu;
      if (piece != 0) acc.add_integer(piece, anchor_ + 32 * i, negative);
    }
  }

  /// The raw words (for a partial result stored in device memory).
  QELCU_HD const std::uint64_t* raw() const { return w_; }
  /// Rebuilds a window from raw words, an anchor (negative: none) and the missed mark.
  QELCU_HD static exact_window from_raw(const std::uint64_t* raw, int anchor, bool missed) {
    exact_window w;
    for (int i = 0; i < words; ++i) w.w_[i] = raw[i];
    w.anchor_ = anchor;
    w.missed_ = missed;
    return w;
  }

 private:
  std::uint64_t w_[words];
  int anchor_ = -1;
  bool missed_ = false;
};

namespace detail {
/// @cond
// Elements per block of add_block_exact(): the block's sum in one signed 64-bit integer
// (float) or two (double, the mantissa cut into 27 + 26 bits) cannot overflow.
template <typename T>
struct block_traits;
template <>
struct block_traits<float> {
  static constexpr int block = 2048;  // 2^11 * 2^(24 + 28) < 2^63
  static constexpr int span = 28;
};
template <>
struct block_traits<double> {
  static constexpr int block = 1024;  // 2^10 * 2^(27 + 24) < 2^63
  static constexpr int span = 24;
};
/// @endcond
}  // namespace detail

/// Elements per call of add_block_exact() for T.
template <typename T>
inline constexpr int exact_block_elements = detail::block_traits<T>::block;

/// Adds x[0 .. count-1] (count <= exact_block_elements<T>) to ACC exactly, without
/// branches on the elements in the common case: the elements whose last bit lies within 28
/// (float) or 24 (double) positions below the block's largest exponent are added as
/// integers in one (two) 64-bit sums, which join the accumulator once; a block with an
/// element further below, a NaN or an infinity is added element by element instead. The
/// sequential fast path of hbuff_sum_exact.
template <typename T>
QELCU_HD inline void add_block_exact(const T* x, int count, exact_accumulator<T>* acc) {
  using tr = detail::exact_traits<T>;
  using bits_type = typename tr::bits_type;
  constexpr int fraction_bits = tr::mantissa_bits - 1;
  constexpr int exponent_max = (1 << tr::exponent_bits) - 1;
  constexpr int nbits = static_cast<int>(sizeof(bits_type) * 8);
  constexpr int span = detail::block_traits<T>::span;
  int emax = 0;
  for (int i = 0; i < count; ++i) {
    const int e = static_cast<int>((detail::bits_of_value(x[i]) >> fraction_bits) & exponent_max);
    emax = e > emax ? e : emax;
  }
  if (emax == exponent_max) {
    for (int i = 0; i < count; ++i) acc->add(x[i]);
    return;
  }
  const int top = emax > 0 ? emax - 1 : 0;
  const int low = top > span ? top - span : 0;
  std::int64_t sum_lo = 0;
  std::int64_t sum_hi = 0;
  int miss = 0;
  for (int i = 0; i < count; ++i) {
    const bits_type u = detail::bits_of_value(x[i]);
    const int e = static_cast<int>((u >> fraction_bits) & exponent_max);
    const bits_type hidden = static_cast<bits_type>(e != 0) << fraction_bits;
    const bits_type m = (u & ((bits_type{1} << fraction_bits) - 1)) | hidden;
    const int p = e - (e != 0);
    const int d = p - low;
    const bool below = d < 0;
    miss |= static_cast<int>(below & (m != 0));
    const int shift = below ? 0 : d;
    const bits_type mm = below ? 0 : m;
    // -1 for a negative element, 0 otherwise: v * sign_mask ^ ... as (v ^ s) - s.
    const std::int64_t s = -static_cast<std::int64_t>(u >> (nbits - 1));
    if (tr::mantissa_bits > 32) {
      const std::int64_t vh = static_cast<std::int64_t>(static_cast<std::uint64_t>(mm >> 26) << shift);
      const std::int64_t vl =
          static_cast<std::int64_t>(static_cast<std::uint64_t>(mm & 0x3FFFFFFu) << shift);
      sum_hi += (vh ^ s) - s;
      sum_lo += (vl ^ s) - s;
    } else {
      const std::int64_t v = static_cast<std::int64_t>(static_cast<std::uint64_t>(mm) << shift);
      sum_lo += (v ^ s) - s;
    }
  }
  if (miss != 0) {
    for (int i = 0; i < count; ++i) acc->add(x[i]);
    return;
  }
  auto add_signed = [acc](std::int64_t v, int position) {
    if (v == 0) return;
    const bool negative = v < 0;
    const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    acc->add_integer(mag & 0xFFFFFFFFu, position, negative);
    acc->add_integer(mag >> 32, position + 32, negative);
  };
  add_signed(sum_lo, low);
  add_signed(sum_hi, low + 26);
}

}  // namespace qelcuda
