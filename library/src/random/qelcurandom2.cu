// qelcurandom2: host and device fills of counter-based draws, and the module's self-test.
//
// A host worker fills its contiguous block from one counter that it advances by additions.
// Where the processor has wide vector instructions (found at run time), the uniform and
// integer fills mix 8 consecutive counters side by side in the lanes of a vector, and the
// normal fills also compute the Box-Muller step of 8 or 16 elements at once (with the
// library's own logarithm and cosine); the rest of the block is drawn element by element. Every element receives exactly the value of
// the element-wise draw, whatever the path.
#include <qelcuda/qelcurandom2.hpp>

#include <atomic>
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>

#include <unistd.h>

#include <qelcuda/qelcu_cputhreading.hpp>
#include "qelcu_normalmath_simd_detail.hpp"
#include "../core/qelcu_simd_detail.hpp"

#if defined(QELCU_SIMD_X86) && defined(__x86_64__)
#define QELCU_RAND2_X86 1
#define QELCU_RAND2_AVX2 __attribute__((target("avx2")))
#define QELCU_RAND2_AVX512 __attribute__((target("avx2,avx512f,avx512dq")))
#endif

namespace qelcuda {
namespace random {
namespace {

std::atomic<int> vector_bits_cap{-1};

// ---- per-element conversions, shared by the host workers and the kernels ----
// A one-word conversion consumes one counter step per element, a two-word conversion two.

struct conv_f {
  QELCU_HD float operator()(std::uint64_t x) const { return randf_from_u64(x); }
};
struct conv_d {
  QELCU_HD double operator()(std::uint64_t x) const { return rand_from_u64(x); }
};
struct conv_int {
  int low;
  int high;
  QELCU_HD int operator()(std::uint64_t x) const { return randint_from_u64(low, high, x); }
};
struct conv_nf {
  QELCU_HD float operator()(std::uint64_t x1, std::uint64_t x2) const {
    return randnf_from_u64(x1, x2);
  }
};
struct conv_nd {
  QELCU_HD double operator()(std::uint64_t x1, std::uint64_t x2) const {
    return randn_from_u64(x1, x2);
  }
};

// Elements begin ... end-1 with a stride between consecutive ones. The counter is set once
// (one multiply) and then advanced by additions: splitmix64_nextint steps it by one
// increment, `skip` carries it over the elements other threads write.
template <typename T, typename Conv>
QELCU_HD inline void fill1_range(T* buffer, std::int64_t begin, std::int64_t end,
                                 std::int64_t stride, std::uint64_t key, std::uint64_t first,
                                 Conv conv) {
  std::uint64_t t = key + (first + static_cast<std::uint64_t>(begin)) * randat_gamma;
  const std::uint64_t skip = static_cast<std::uint64_t>(stride - 1) * randat_gamma;
  for (std::int64_t i = begin; i < end; i += stride) {
    buffer[i] = conv(xoroshiro::splitmix64_nextint(&t));
    t += skip;
  }
}

template <typename T, typename Conv>
QELCU_HD inline void fill2_range(T* buffer, std::int64_t begin, std::int64_t end,
                                 std::int64_t stride, std::uint64_t key, std::uint64_t first,
                                 Conv conv) {
  std::uint64_t t = key + 2u * (first + static_cast<std::uint64_t>(begin)) * randat_gamma;
  const std::uint64_t skip = 2u * static_cast<std::uint64_t>(stride - 1) * randat_gamma;
  for (std::int64_t i = begin; i < end; i += stride) {
    const std::uint64_t x1 = xoroshiro::splitmix64_nextint(&t);
    const std::uint64_t x2 = xoroshiro::splitmix64_nextint(&t);
    buffer[i] = conv(x1, x2);
    t += skip;
  }
}

// ---- vector paths of the host fills ----

// The 512-bit path needs avx512dq for its 64-bit multiplies.
int machine_vector_bits() {
#if defined(QELCU_RAND2_X86)
  static const int bits = simd_detail::detect_vector_bits(true);
  return bits;
#else
  return 0;
#endif
}

int vector_bits() {
  return simd_detail::capped_vector_bits(machine_vector_bits(), vector_bits_cap);
}

#if defined(QELCU_RAND2_X86)

// The splitmix64 mixer of qelcusplitmix, lane by lane (the tests hold every vector width
// to randui64_at). t is the counter before the first element: element j of a run mixes
// t + (j + 1) * gamma.
constexpr std::uint64_t mix_m1 = 0xBF58476D1CE4E5B9ULL;
constexpr std::uint64_t mix_m2 = 0x94D049BB133111EBULL;
constexpr std::uint64_t g = randat_gamma;

inline long long ll(std::uint64_t x) { return static_cast<long long>(x); }

// Stores of one vector: plain (any alignment) or streaming, past the caches (the caller
// has aligned the destination: 32 bytes for 256-bit vectors, 64 for 512-bit ones).
template <bool Stream>
QELCU_RAND2_AVX2 inline void store(float* p, __m256 v) {
  if constexpr (Stream) _mm256_stream_ps(p, v); else _mm256_storeu_ps(p, v);
}
template <bool Stream>
QELCU_RAND2_AVX2 inline void store(double* p, __m256d v) {
  if constexpr (Stream) _mm256_stream_pd(p, v); else _mm256_storeu_pd(p, v);
}
template <bool Stream>
QELCU_RAND2_AVX2 inline void store(int* p, __m256i v) {
  __m256i* q = reinterpret_cast<__m256i*>(p);
  if constexpr (Stream) _mm256_stream_si256(q, v); else _mm256_storeu_si256(q, v);
}
template <bool Stream>
QELCU_RAND2_AVX512 inline void store(double* p, __m512d v) {
  if constexpr (Stream) _mm512_stream_pd(p, v); else _mm512_storeu_pd(p, v);
}
template <bool Stream>
QELCU_RAND2_AVX512 inline void store(float* p, __m512 v) {
  if constexpr (Stream) _mm512_stream_ps(p, v); else _mm512_storeu_ps(p, v);
}
template <bool Stream>
QELCU_RAND2_AVX512 inline void store(int* p, __m512i v) {
  if constexpr (Stream) _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v); else _mm512_storeu_si512(p, v);
}

// 512 bits: 8 counters per vector, 64-bit multiplies in hardware.

QELCU_RAND2_AVX512 inline __m512i mix_512(__m512i z) {
  z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 30)), _mm512_set1_epi64(ll(mix_m1)));
  z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 27)), _mm512_set1_epi64(ll(mix_m2)));
  return _mm512_xor_si512(z, _mm512_srli_epi64(z, 31));
}

// The mixer without its last step, z ^ (z >> 31): that step leaves bits 33 to 63 as they
// are, so a caller that keeps only bits from 33 up can skip it.
QELCU_RAND2_AVX512 inline __m512i mix_high_512(__m512i z) {
  z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 30)), _mm512_set1_epi64(ll(mix_m1)));
  return _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 27)), _mm512_set1_epi64(ll(mix_m2)));
}

QELCU_RAND2_AVX512 inline __m512i counters_512(std::uint64_t t) {
  return _mm512_add_epi64(_mm512_set1_epi64(ll(t)),
                          _mm512_set_epi64(ll(8 * g), ll(7 * g), ll(6 * g), ll(5 * g), ll(4 * g),
                                           ll(3 * g), ll(2 * g), ll(g)));
}

// Two vectors of counters per step, so that each step stores one full 512-bit vector.
template <bool Stream>
QELCU_RAND2_AVX512 std::int64_t randf_512(float* out, std::int64_t count, std::uint64_t t) {
  __m512i c0 = counters_512(t);
  __m512i c1 = _mm512_add_epi64(c0, _mm512_set1_epi64(ll(8 * g)));
  const __m512i step = _mm512_set1_epi64(ll(16 * g));
  const __m512 scale = _mm512_set1_ps(0x1p-24f);
  std::int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512i z0 = mix_high_512(c0);
    const __m512i z1 = mix_high_512(c1);
    c0 = _mm512_add_epi64(c0, step);
    c1 = _mm512_add_epi64(c1, step);
    const __m512i v = _mm512_inserti64x4(
        _mm512_castsi256_si512(_mm512_cvtepi64_epi32(_mm512_srli_epi64(z0, 40))),
        _mm512_cvtepi64_epi32(_mm512_srli_epi64(z1, 40)), 1);
    store<Stream>(out + i, _mm512_mul_ps(_mm512_cvtepi32_ps(v), scale));
  }
  return i;
}

template <bool Stream>
QELCU_RAND2_AVX512 std::int64_t rand_512(double* out, std::int64_t count, std::uint64_t t) {
  __m512i c = counters_512(t);
  const __m512i step = _mm512_set1_epi64(ll(8 * g));
  const __m512d scale = _mm512_set1_pd(0x1p-53);
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m512i z = mix_512(c);
    c = _mm512_add_epi64(c, step);
    store<Stream>(out + i, _mm512_mul_pd(_mm512_cvtepi64_pd(_mm512_srli_epi64(z, 11)), scale));
  }
  return i;
}

QELCU_RAND2_AVX512 inline __m256i randint_top_512(__m512i z, __m512i r) {
  // floor(z * range / 2^64) from two 32 x 32-bit products, as randint_from_u64 does.
  const __m512i lo = _mm512_mul_epu32(z, r);
  const __m512i hi = _mm512_mul_epu32(_mm512_srli_epi64(z, 32), r);
  return _mm512_cvtepi64_epi32(
      _mm512_srli_epi64(_mm512_add_epi64(hi, _mm512_srli_epi64(lo, 32)), 32));
}

template <bool Stream>
QELCU_RAND2_AVX512 std::int64_t randint_512(int* out, std::int64_t count, std::uint64_t t, int low,
                                            std::uint64_t range) {
  __m512i c0 = counters_512(t);
  __m512i c1 = _mm512_add_epi64(c0, _mm512_set1_epi64(ll(8 * g)));
  const __m512i step = _mm512_set1_epi64(ll(16 * g));
  const __m512i r = _mm512_set1_epi64(ll(range));
  const __m512i base = _mm512_set1_epi32(low);
  std::int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512i z0 = mix_512(c0);
    const __m512i z1 = mix_512(c1);
    c0 = _mm512_add_epi64(c0, step);
    c1 = _mm512_add_epi64(c1, step);
    const __m512i v = _mm512_inserti64x4(_mm512_castsi256_si512(randint_top_512(z0, r)),
                                         randint_top_512(z1, r), 1);
    store<Stream>(out + i, _mm512_add_epi32(v, base));
  }
  return i;
}

// 256 bits: 4 counters per vector, 64-bit multiplies from 32-bit ones; two vectors per
// step so that the 32-bit results fill one vector.

// a * b mod 2^64 lane by lane from three 32 x 32 -> 64-bit multiplies. (Forming the two
// cross products with one 32-bit multiply instead is slower where that multiply takes two
// micro-operations, as on the Intel processors measured.)
QELCU_RAND2_AVX2 inline __m256i mullo_256(__m256i a, std::uint64_t b) {
  const __m256i b_lo = _mm256_set1_epi64x(ll(b));
  const __m256i b_hi = _mm256_set1_epi64x(ll(b >> 32));
  const __m256i p0 = _mm256_mul_epu32(a, b_lo);
  const __m256i p1 = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), b_lo);
  const __m256i p2 = _mm256_mul_epu32(a, b_hi);
  return _mm256_add_epi64(p0, _mm256_slli_epi64(_mm256_add_epi64(p1, p2), 32));
}

QELCU_RAND2_AVX2 inline __m256i mix_256(__m256i z) {
  z = mullo_256(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), mix_m1);
  z = mullo_256(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), mix_m2);
  return _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
}

// As mix_high_512: bits 33 to 63 of the mixer.
QELCU_RAND2_AVX2 inline __m256i mix_high_256(__m256i z) {
  z = mullo_256(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), mix_m1);
  return mullo_256(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), mix_m2);
}

// Low 32 bits of the four 64-bit lanes of a, then of b.
QELCU_RAND2_AVX2 inline __m256i pack_low32_256(__m256i a, __m256i b) {
  const __m256i idx = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  return _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(a, idx),
                                   _mm256_permutevar8x32_epi32(b, idx), 0x20);
}

QELCU_RAND2_AVX2 inline void counters_256(std::uint64_t t, __m256i* c0, __m256i* c1) {
  const __m256i base = _mm256_set1_epi64x(ll(t));
  *c0 = _mm256_add_epi64(base, _mm256_setr_epi64x(ll(g), ll(2 * g), ll(3 * g), ll(4 * g)));
  *c1 = _mm256_add_epi64(base, _mm256_setr_epi64x(ll(5 * g), ll(6 * g), ll(7 * g), ll(8 * g)));
}

template <bool Stream>
QELCU_RAND2_AVX2 std::int64_t randf_256(float* out, std::int64_t count, std::uint64_t t) {
  __m256i c0, c1;
  counters_256(t, &c0, &c1);
  const __m256i step = _mm256_set1_epi64x(ll(8 * g));
  const __m256 scale = _mm256_set1_ps(0x1p-24f);
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i z0 = mix_high_256(c0);
    const __m256i z1 = mix_high_256(c1);
    c0 = _mm256_add_epi64(c0, step);
    c1 = _mm256_add_epi64(c1, step);
    const __m256i v = pack_low32_256(_mm256_srli_epi64(z0, 40), _mm256_srli_epi64(z1, 40));
    store<Stream>(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(v), scale));
  }
  return i;
}

// The 53-bit integers x >> 11 to double without 64-bit conversions: 2^84 + hi * 2^32 and
// 2^52 + lo from the bit patterns, both exact, and their sum less 2^84 + 2^52 is exact.
QELCU_RAND2_AVX2 inline __m256d top53_to_double_256(__m256i z) {
  const __m256i x = _mm256_srli_epi64(z, 11);
  const __m256i hi = _mm256_or_si256(_mm256_srli_epi64(x, 32),
                                     _mm256_set1_epi64x(0x4530000000000000LL));
  const __m256i lo = _mm256_or_si256(_mm256_and_si256(x, _mm256_set1_epi64x(0xFFFFFFFFLL)),
                                     _mm256_set1_epi64x(0x4330000000000000LL));
  const __m256d h = _mm256_sub_pd(_mm256_castsi256_pd(hi), _mm256_set1_pd(0x1p84 + 0x1p52));
  return _mm256_add_pd(h, _mm256_castsi256_pd(lo));
}

template <bool Stream>
QELCU_RAND2_AVX2 std::int64_t rand_256(double* out, std::int64_t count, std::uint64_t t) {
  __m256i c0, c1;
  counters_256(t, &c0, &c1);
  const __m256i step = _mm256_set1_epi64x(ll(8 * g));
  const __m256d scale = _mm256_set1_pd(0x1p-53);
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i z0 = mix_256(c0);
    const __m256i z1 = mix_256(c1);
    c0 = _mm256_add_epi64(c0, step);
    c1 = _mm256_add_epi64(c1, step);
    store<Stream>(out + i, _mm256_mul_pd(top53_to_double_256(z0), scale));
    store<Stream>(out + i + 4, _mm256_mul_pd(top53_to_double_256(z1), scale));
  }
  return i;
}

QELCU_RAND2_AVX2 inline __m256i randint_top_256(__m256i z, __m256i r) {
  const __m256i lo = _mm256_mul_epu32(z, r);
  const __m256i hi = _mm256_mul_epu32(_mm256_srli_epi64(z, 32), r);
  return _mm256_srli_epi64(_mm256_add_epi64(hi, _mm256_srli_epi64(lo, 32)), 32);
}

template <bool Stream>
QELCU_RAND2_AVX2 std::int64_t randint_256(int* out, std::int64_t count, std::uint64_t t, int low,
                                          std::uint64_t range) {
  __m256i c0, c1;
  counters_256(t, &c0, &c1);
  const __m256i step = _mm256_set1_epi64x(ll(8 * g));
  const __m256i r = _mm256_set1_epi64x(ll(range));
  const __m256i base = _mm256_set1_epi32(low);
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i z0 = mix_256(c0);
    const __m256i z1 = mix_256(c1);
    c0 = _mm256_add_epi64(c0, step);
    c1 = _mm256_add_epi64(c1, step);
    const __m256i v = pack_low32_256(randint_top_256(z0, r), randint_top_256(z1, r));
    store<Stream>(out + i, _mm256_add_epi32(v, base));
  }
  return i;
}

#endif  // QELCU_RAND2_X86

// ---- vector paths of the normal fills ----
// Element j of a run takes the words mixed from t + (2j + 1) gamma and t + (2j + 2) gamma;
// the Box-Muller step runs lane by lane through qelcu_normalmath_simd_detail.hpp, which
// gives every lane the scalar draw's bits. It needs fused multiply-adds as well, so it has
// a width of its own (capped by the same test hook).

#if defined(QELCU_RAND2_X86) && defined(QELCU_NORMAL_X86)
#define QELCU_RAND2_NORMALS 1

int normal_vector_bits() {
  static const int bits = simd_detail::detect_normal_vector_bits();
  return simd_detail::capped_vector_bits(bits, vector_bits_cap);
}

// Counters of x1 for elements 0 ... 7 of a run from t.
QELCU_RAND2_AVX512 inline __m512i normal_counters_512(std::uint64_t t) {
  return _mm512_add_epi64(_mm512_set1_epi64(ll(t)),
                          _mm512_set_epi64(ll(15 * g), ll(13 * g), ll(11 * g), ll(9 * g),
                                           ll(7 * g), ll(5 * g), ll(3 * g), ll(g)));
}

// randf_pos_from_u64 and randf_from_u64 of eight words.
QELCU_RAND2_AVX512 inline __m256 pos_float_512(__m512i z) {
  const __m512i v = _mm512_add_epi64(_mm512_srli_epi64(z, 40), _mm512_set1_epi64(1));
  return _mm256_mul_ps(_mm512_cvtepi64_ps(v), _mm256_set1_ps(0x1p-24f));
}
QELCU_RAND2_AVX512 inline __m256 float_512(__m512i z) {
  return _mm256_mul_ps(_mm512_cvtepi64_ps(_mm512_srli_epi64(z, 40)), _mm256_set1_ps(0x1p-24f));
}
QELCU_RAND2_AVX512 inline __m512 join_512(__m256 lo, __m256 hi) {
  return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
}

template <bool Stream>
QELCU_RAND2_AVX512 std::int64_t randnf_512(float* out, std::int64_t count, std::uint64_t t) {
  namespace nv = simd_detail::normal_avx512;
  __m512i c = normal_counters_512(t);
  const __m512i half = _mm512_set1_epi64(ll(16 * g));
  const __m512i step = _mm512_set1_epi64(ll(32 * g));
  const __m512i one = _mm512_set1_epi64(ll(g));
  std::int64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512i c_hi = _mm512_add_epi64(c, half);
    const __m512 u1 = join_512(pos_float_512(mix_512(c)), pos_float_512(mix_512(c_hi)));
    const __m512 u2 = join_512(float_512(mix_512(_mm512_add_epi64(c, one))),
                               float_512(mix_512(_mm512_add_epi64(c_hi, one))));
    store<Stream>(out + i, nv::normalf_lanes(u1, u2, 6.28318548f));
    c = _mm512_add_epi64(c, step);
  }
  return i;
}

template <bool Stream>
QELCU_RAND2_AVX512 std::int64_t randn_512(double* out, std::int64_t count, std::uint64_t t) {
  namespace nv = simd_detail::normal_avx512;
  __m512i c = normal_counters_512(t);
  const __m512i step = _mm512_set1_epi64(ll(16 * g));
  const __m512i one = _mm512_set1_epi64(ll(g));
  const __m512d scale = _mm512_set1_pd(0x1p-53);
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m512i z1 = mix_512(c);
    const __m512i z2 = mix_512(_mm512_add_epi64(c, one));
    const __m512i v1 = _mm512_add_epi64(_mm512_srli_epi64(z1, 11), _mm512_set1_epi64(1));
    const __m512d u1 = _mm512_mul_pd(_mm512_cvtepi64_pd(v1), scale);
    const __m512d u2 = _mm512_mul_pd(_mm512_cvtepi64_pd(_mm512_srli_epi64(z2, 11)), scale);
    store<Stream>(out + i, nv::normal_lanes(u1, u2, 6.283185307179586));
    c = _mm512_add_epi64(c, step);
  }
  return i;
}

// Counters of x1 for elements 0 ... 3 of a run from t.
QELCU_RAND2_AVX2 inline __m256i normal_counters_256(std::uint64_t t) {
  return _mm256_add_epi64(_mm256_set1_epi64x(ll(t)),
                          _mm256_setr_epi64x(ll(g), ll(3 * g), ll(5 * g), ll(7 * g)));
}

// Integers v <= 2^53 to double, exactly (as top53_to_double_256, on v itself).
QELCU_RAND2_AVX2 inline __m256d u53_to_double_256(__m256i v) {
  const __m256i hi = _mm256_or_si256(_mm256_srli_epi64(v, 32),
                                     _mm256_set1_epi64x(0x4530000000000000LL));
  const __m256i lo = _mm256_or_si256(_mm256_and_si256(v, _mm256_set1_epi64x(0xFFFFFFFFLL)),
                                     _mm256_set1_epi64x(0x4330000000000000LL));
  const __m256d h = _mm256_sub_pd(_mm256_castsi256_pd(hi), _mm256_set1_pd(0x1p84 + 0x1p52));
  return _mm256_add_pd(h, _mm256_castsi256_pd(lo));
}

template <bool Stream>
QELCU_RAND2_AVX2 std::int64_t randnf_256(float* out, std::int64_t count, std::uint64_t t) {
  namespace nv = simd_detail::normal_avx2;
  __m256i c = normal_counters_256(t);
  const __m256i half = _mm256_set1_epi64x(ll(8 * g));
  const __m256i step = _mm256_set1_epi64x(ll(16 * g));
  const __m256i one = _mm256_set1_epi64x(ll(g));
  const __m256i plus1 = _mm256_set1_epi64x(1);
  const __m256 scale = _mm256_set1_ps(0x1p-24f);
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i c_hi = _mm256_add_epi64(c, half);
    const __m256i a1 = mix_256(c);
    const __m256i b1 = mix_256(c_hi);
    const __m256i a2 = mix_256(_mm256_add_epi64(c, one));
    const __m256i b2 = mix_256(_mm256_add_epi64(c_hi, one));
    const __m256i v1 = pack_low32_256(_mm256_add_epi64(_mm256_srli_epi64(a1, 40), plus1),
                                      _mm256_add_epi64(_mm256_srli_epi64(b1, 40), plus1));
    const __m256i v2 = pack_low32_256(_mm256_srli_epi64(a2, 40), _mm256_srli_epi64(b2, 40));
    const __m256 u1 = _mm256_mul_ps(_mm256_cvtepi32_ps(v1), scale);
    const __m256 u2 = _mm256_mul_ps(_mm256_cvtepi32_ps(v2), scale);
    store<Stream>(out + i, nv::normalf_lanes(u1, u2, 6.28318548f));
    c = _mm256_add_epi64(c, step);
  }
  return i;
}

template <bool Stream>
QELCU_RAND2_AVX2 std::int64_t randn_256(double* out, std::int64_t count, std::uint64_t t) {
  namespace nv = simd_detail::normal_avx2;
  __m256i c = normal_counters_256(t);
  const __m256i step = _mm256_set1_epi64x(ll(8 * g));
  const __m256i one = _mm256_set1_epi64x(ll(g));
  const __m256d scale = _mm256_set1_pd(0x1p-53);
  std::int64_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256i z1 = mix_256(c);
    const __m256i z2 = mix_256(_mm256_add_epi64(c, one));
    const __m256i v1 = _mm256_add_epi64(_mm256_srli_epi64(z1, 11), _mm256_set1_epi64x(1));
    const __m256d u1 = _mm256_mul_pd(u53_to_double_256(v1), scale);
    const __m256d u2 = _mm256_mul_pd(u53_to_double_256(_mm256_srli_epi64(z2, 11)), scale);
    store<Stream>(out + i, nv::normal_lanes(u1, u2, 6.283185307179586));
    c = _mm256_add_epi64(c, step);
  }
  return i;
}

#endif  // QELCU_RAND2_X86 && QELCU_NORMAL_X86

// The leading elements of out[0 .. count) a vector path fills from counter t; the caller
// draws the rest. Draws without a vector path fill none. With STREAM the stores go past the
// caches; out is then 64-byte aligned.
template <typename T, typename Conv>
std::int64_t vector_fill(T*, std::int64_t, std::uint64_t, Conv, bool) {
  return 0;
}

#if defined(QELCU_RAND2_X86)
// The vector path of the width in use on (out, count, t, extra...); 0 elements without one.
template <typename T, typename... Extra>
using vector_path = std::int64_t (*)(T*, std::int64_t, std::uint64_t, Extra...);

template <typename T, typename... Extra>
std::int64_t fill_by_width(vector_path<T, Extra...> plain_512, vector_path<T, Extra...> stream_512,
                           vector_path<T, Extra...> plain_256, vector_path<T, Extra...> stream_256,
                           bool stream, T* out, std::int64_t count, std::uint64_t t,
                           Extra... extra) {
  switch (vector_bits()) {
    case 512: return (stream ? stream_512 : plain_512)(out, count, t, extra...);
    case 256: return (stream ? stream_256 : plain_256)(out, count, t, extra...);
    default: return 0;
  }
}
#endif

std::int64_t vector_fill(float* out, std::int64_t count, std::uint64_t t, conv_f, bool stream) {
#if defined(QELCU_RAND2_X86)
  return fill_by_width<float>(randf_512<false>, randf_512<true>, randf_256<false>, randf_256<true>,
                              stream, out, count, t);
#else
  (void)out, (void)count, (void)t, (void)stream;
  return 0;
#endif
}

std::int64_t vector_fill(double* out, std::int64_t count, std::uint64_t t, conv_d, bool stream) {
#if defined(QELCU_RAND2_X86)
  return fill_by_width<double>(rand_512<false>, rand_512<true>, rand_256<false>, rand_256<true>,
                               stream, out, count, t);
#else
  (void)out, (void)count, (void)t, (void)stream;
  return 0;
#endif
}

std::int64_t vector_fill(int* out, std::int64_t count, std::uint64_t t, conv_int conv,
                         bool stream) {
  if (conv.high <= conv.low) return 0;
#if defined(QELCU_RAND2_X86)
  const std::uint64_t range = static_cast<std::uint64_t>(static_cast<std::int64_t>(conv.high) -
                                                         static_cast<std::int64_t>(conv.low));
  return fill_by_width<int, int, std::uint64_t>(randint_512<false>, randint_512<true>,
                                                randint_256<false>, randint_256<true>, stream,
                                                out, count, t, conv.low, range);
#else
  (void)out, (void)count, (void)t, (void)stream;
  return 0;
#endif
}

// The normals: t is the counter before the first element (two words per element).
std::int64_t vector_fill(float* out, std::int64_t count, std::uint64_t t, conv_nf, bool stream) {
#if defined(QELCU_RAND2_NORMALS)
  switch (normal_vector_bits()) {
    case 512: return (stream ? randnf_512<true> : randnf_512<false>)(out, count, t);
    case 256: return (stream ? randnf_256<true> : randnf_256<false>)(out, count, t);
    default: return 0;
  }
#else
  (void)out, (void)count, (void)t, (void)stream;
  return 0;
#endif
}

std::int64_t vector_fill(double* out, std::int64_t count, std::uint64_t t, conv_nd, bool stream) {
#if defined(QELCU_RAND2_NORMALS)
  switch (normal_vector_bits()) {
    case 512: return (stream ? randn_512<true> : randn_512<false>)(out, count, t);
    case 256: return (stream ? randn_256<true> : randn_256<false>)(out, count, t);
    default: return 0;
  }
#else
  (void)out, (void)count, (void)t, (void)stream;
  return 0;
#endif
}

// Orders streaming stores before what follows (the pool's hand-back of the job).
inline void stream_fence() {
#if defined(QELCU_RAND2_X86)
  _mm_sfence();
#endif
}

// ---- host blocks ----

// Elements begin ... end-1 of a contiguous host block: a vector path where there is one,
// then one counter advanced by additions, so the loop stays lean.
template <typename T, typename Conv>
void host_fill1(T* buffer, std::int64_t begin, std::int64_t end, std::uint64_t key,
                std::uint64_t first, Conv conv, bool stream) {
  std::uint64_t t = key + (first + static_cast<std::uint64_t>(begin)) * randat_gamma;
  std::int64_t i = begin;
  if (stream) {
    // Element by element up to the first 64-byte boundary, so the vector stores are aligned.
    while (i < end && (reinterpret_cast<std::uintptr_t>(buffer + i) & 63u) != 0)
      buffer[i++] = conv(xoroshiro::splitmix64_nextint(&t));
    stream = (reinterpret_cast<std::uintptr_t>(buffer + i) & 63u) == 0;
  }
  const std::int64_t done = vector_fill(buffer + i, end - i, t, conv, stream);
  t += static_cast<std::uint64_t>(done) * randat_gamma;
  for (i += done; i < end; ++i) buffer[i] = conv(xoroshiro::splitmix64_nextint(&t));
  if (stream) stream_fence();
}

template <typename T, typename Conv>
void host_fill2(T* buffer, std::int64_t begin, std::int64_t end, std::uint64_t key,
                std::uint64_t first, Conv conv, bool stream) {
  std::uint64_t t = key + 2u * (first + static_cast<std::uint64_t>(begin)) * randat_gamma;
  auto one = [&t, conv]() {
    const std::uint64_t x1 = xoroshiro::splitmix64_nextint(&t);
    const std::uint64_t x2 = xoroshiro::splitmix64_nextint(&t);
    return conv(x1, x2);
  };
  std::int64_t i = begin;
  if (stream) {
    while (i < end && (reinterpret_cast<std::uintptr_t>(buffer + i) & 63u) != 0) buffer[i++] = one();
    stream = (reinterpret_cast<std::uintptr_t>(buffer + i) & 63u) == 0;
  }
  const std::int64_t done = vector_fill(buffer + i, end - i, t, conv, stream);
  t += 2u * static_cast<std::uint64_t>(done) * randat_gamma;
  for (i += done; i < end; ++i) buffer[i] = one();
  if (stream) stream_fence();
}

// One thread's cost per element of each conversion (bench/ measures them), for the runner
// choice until this process has timed its own fills (work_slot).
constexpr double kOneWordNs = 0.45;
// The normals: through the vector paths, or one by one.
constexpr double kNormalFloatNs = 5.0;
constexpr double kNormalDoubleNs = 10.0;
constexpr double kNormalFloatScalarNs = 24.0;
constexpr double kNormalDoubleScalarNs = 30.0;

template <typename Work>
struct split_job {
  const Work* work;
  std::int64_t n;
  int chunks;
  std::size_t element_bytes;
  std::uintptr_t base;
  bool stream;

  // Chunk k: [k * n / chunks, (k + 1) * n / chunks) with inner boundaries moved down to a
  // 64-byte line, so no two runners write the same line.
  std::int64_t boundary(int k) const {
    if (k <= 0) return 0;
    if (k >= chunks) return n;
    std::int64_t b = static_cast<std::int64_t>(static_cast<double>(n) * k / chunks);
    const std::int64_t per_line = static_cast<std::int64_t>(64 / element_bytes);
    if (per_line > 1 && base % element_bytes == 0) {
      const std::int64_t line_off = static_cast<std::int64_t>((base / element_bytes) % per_line);
      b = ((b + line_off) / per_line) * per_line - line_off;
      if (b < 0) b = 0;
    }
    return b;
  }
  static void run(void* ctx, int k) {
    const split_job* s = static_cast<const split_job*>(ctx);
    const std::int64_t b = s->boundary(k);
    const std::int64_t e = s->boundary(k + 1);
    if (b < e) (*s->work)(b, e, s->stream);
  }
};

// The slot of a fill's work estimate (util::detail::work_ns_per_item): one per element
// type, draw words per element and vector width in use; slots 32 to 49 (the state-based
// fills use those below).
template <typename T>
int work_slot(bool two_words, int bits) {
  const bool single = sizeof(T) == sizeof(float);
  const int kind = two_words ? (single ? 3 : 4) : (std::is_integral<T>::value ? 2 : (single ? 0 : 1));
  return 32 + 3 * kind + (bits >= 512 ? 2 : (bits > 0 ? 1 : 0));
}

// Runs work(begin, end, stream) over [0, n): on the calling thread alone when the work is
// small, otherwise in chunks on the calling thread and up to t - 1 workers of the
// persistent pool, t from the work and the pool's wake-up cost; each runner draws
// consecutive chunks and, done with its own, takes what is left of the others'. The work
// per element is what the fills of SLOT cost when this process timed them on one runner,
// or NS_PER_ELEMENT before that. Since every element's value depends on its index only,
// the split does not change the result.
template <typename Work>
void run_split(std::int64_t n, const void* buffer, std::size_t element_bytes, int slot,
               double ns_per_element, const Work& work) {
  const bool stream =
      static_cast<std::int64_t>(element_bytes) * n > simd_detail::last_level_cache_bytes();
  const int plan_n = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  const int w = util::qelcpu_cputhreading_threadplan(plan_n);
  const double work_ns =
      util::detail::work_ns_per_item(slot, ns_per_element) * static_cast<double>(n);
  const int t = util::qelcpu_cputhreading_runners(w, work_ns, util::qelcpu_thread_source::pool);
  if (t <= 1) {
    util::detail::timed_work(slot, n, 1, work_ns, [&] { work(std::int64_t{0}, n, stream); });
    return;
  }
  // Eight chunks per runner, none shorter than 4096 elements.
  std::int64_t chunks = static_cast<std::int64_t>(t) * 8;
  if (chunks > n / 4096) chunks = n / 4096;
  if (chunks < t) chunks = t;
  split_job<Work> job{&work, n, static_cast<int>(chunks), element_bytes,
                      reinterpret_cast<std::uintptr_t>(buffer), stream};
  util::detail::pool_blocks(t, static_cast<int>(chunks), &split_job<Work>::run, &job);
}

template <typename T, typename Conv>
int hbuff_fill1(T* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first, Conv conv) {
  if (n <= 0) return qelcu_success;
  if (buffer == nullptr) return qelcu_failure;
  run_split(n, buffer, sizeof(T), work_slot<T>(false, vector_bits()), kOneWordNs,
            [=](std::int64_t b, std::int64_t e, bool stream) {
              host_fill1(buffer, b, e, key, first, conv, stream);
            });
  return qelcu_success;
}

template <typename T, typename Conv>
int hbuff_fill2(T* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first, Conv conv) {
  if (n <= 0) return qelcu_success;
  if (buffer == nullptr) return qelcu_failure;
#if defined(QELCU_RAND2_NORMALS)
  const int bits = normal_vector_bits();
#else
  const int bits = 0;
#endif
  const bool vector = bits > 0;
  const double ns = sizeof(T) == sizeof(float) ? (vector ? kNormalFloatNs : kNormalFloatScalarNs)
                                               : (vector ? kNormalDoubleNs : kNormalDoubleScalarNs);
  run_split(n, buffer, sizeof(T), work_slot<T>(true, bits), ns,
            [=](std::int64_t b, std::int64_t e, bool stream) {
              host_fill2(buffer, b, e, key, first, conv, stream);
            });
  return qelcu_success;
}

// Grid of the device fills: 512-thread blocks, as many as the buffer needs up to 256.
constexpr int fill_threads = 512;
constexpr int fill_max_blocks = 256;

int fill_blocks(std::int64_t n) {
  const std::int64_t needed = (n + fill_threads - 1) / fill_threads;
  return needed < fill_max_blocks ? static_cast<int>(needed) : fill_max_blocks;
}

int report(const char* name, cudaError_t e) {
  std::printf("%s: cuda error %s\n", name, cudaGetErrorString(e));
  return qelcu_failure;
}

// Launches KERNEL over n elements, waits for it and reports the runtime's last error.
template <typename T, typename... Params, typename... Args>
int dbuff_launch(const char* name, T* buffer, std::int64_t n, void (*kernel)(Params...),
                 Args... args) {
  if (n <= 0) return qelcu_success;
  if (buffer == nullptr) return report(name, cudaErrorInvalidValue);
  launch_kernel(fill_blocks(n), fill_threads, kernel, buffer, n, args...);
  const cudaError_t sync = cudaDeviceSynchronize();
  cudaError_t e = cudaGetLastError();
  if (e == cudaSuccess) e = sync;
  if (e != cudaSuccess) return report(name, e);
  return qelcu_success;
}

}  // namespace

// ---- kernels ----
// Thread t of T writes elements t, t + T, ... below n; indices and strides are 64-bit.

namespace {

QELCU_HD inline std::int64_t grid_first() {
  return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}
QELCU_HD inline std::int64_t grid_stride() {
  return static_cast<std::int64_t>(blockDim.x) * gridDim.x;
}

}  // namespace

QELCU_KERNEL void dbuff_randf_at_kf(float* buffer, std::int64_t n, std::uint64_t key,
                                    std::uint64_t first) {
  fill1_range(buffer, grid_first(), n, grid_stride(), key, first, conv_f{});
}

QELCU_KERNEL void dbuff_rand_at_kf(double* buffer, std::int64_t n, std::uint64_t key,
                                   std::uint64_t first) {
  fill1_range(buffer, grid_first(), n, grid_stride(), key, first, conv_d{});
}

QELCU_KERNEL void dbuff_randint_at_kf(int* buffer, std::int64_t n, int low, int high,
                                      std::uint64_t key, std::uint64_t first) {
  fill1_range(buffer, grid_first(), n, grid_stride(), key, first, conv_int{low, high});
}

QELCU_KERNEL void dbuff_randnf_at_kf(float* buffer, std::int64_t n, std::uint64_t key,
                                     std::uint64_t first) {
  fill2_range(buffer, grid_first(), n, grid_stride(), key, first, conv_nf{});
}

QELCU_KERNEL void dbuff_randn_at_kf(double* buffer, std::int64_t n, std::uint64_t key,
                                    std::uint64_t first) {
  fill2_range(buffer, grid_first(), n, grid_stride(), key, first, conv_nd{});
}

// ---- host fills ----

int hbuff_randf_at(float* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first) {
  return hbuff_fill1(buffer, n, key, first, conv_f{});
}

int hbuff_rand_at(double* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first) {
  return hbuff_fill1(buffer, n, key, first, conv_d{});
}

int hbuff_randint_at(int* buffer, std::int64_t n, int low, int high, std::uint64_t key,
                     std::uint64_t first) {
  return hbuff_fill1(buffer, n, key, first, conv_int{low, high});
}

int hbuff_randnf_at(float* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first) {
  return hbuff_fill2(buffer, n, key, first, conv_nf{});
}

int hbuff_randn_at(double* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first) {
  return hbuff_fill2(buffer, n, key, first, conv_nd{});
}

// ---- device fills ----

int dbuff_randf_at(float* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first) {
  return dbuff_launch("dbuff_randf_at", buffer, n, dbuff_randf_at_kf, key, first);
}

int dbuff_rand_at(double* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first) {
  return dbuff_launch("dbuff_rand_at", buffer, n, dbuff_rand_at_kf, key, first);
}

int dbuff_randint_at(int* buffer, std::int64_t n, int low, int high, std::uint64_t key,
                     std::uint64_t first) {
  return dbuff_launch("dbuff_randint_at", buffer, n, dbuff_randint_at_kf, low, high, key, first);
}

int dbuff_randnf_at(float* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first) {
  return dbuff_launch("dbuff_randnf_at", buffer, n, dbuff_randnf_at_kf, key, first);
}

int dbuff_randn_at(double* buffer, std::int64_t n, std::uint64_t key, std::uint64_t first) {
  return dbuff_launch("dbuff_randn_at", buffer, n, dbuff_randn_at_kf, key, first);
}

// ---- test hooks ----

namespace randat_testing {

int limit_vector_bits(int bits) {
  vector_bits_cap.store(bits < 0 ? -1 : bits, std::memory_order_relaxed);
  return vector_bits();
}

void fail_worker_start(int k) { util::cputhreading_testing::fail_thread_starts(k, 1); }

}  // namespace randat_testing

// ---- self-test ----

void qelcurand2_tests1() {
  const std::uint64_t key = 1;
  std::printf("Counter-based draws for key %llu, index 0 ... 4:\n",
              static_cast<unsigned long long>(key));
  for (std::uint64_t i = 0; i < 5; ++i)
    std::printf("randui64_at(1, %llu) = 0x%016llX\n", static_cast<unsigned long long>(i),
                static_cast<unsigned long long>(randui64_at(key, i)));
  for (std::uint64_t i = 0; i < 5; ++i)
    std::printf("randui32_at(1, %llu) = %u\n", static_cast<unsigned long long>(i),
                static_cast<unsigned>(randui32_at(key, i)));
  for (std::uint64_t i = 0; i < 5; ++i)
    std::printf("randf_at(1, %llu) = %.9g\n", static_cast<unsigned long long>(i),
                static_cast<double>(randf_at(key, i)));
  for (std::uint64_t i = 0; i < 5; ++i)
    std::printf("rand_at(1, %llu) = %.17g\n", static_cast<unsigned long long>(i), rand_at(key, i));
  for (std::uint64_t i = 0; i < 5; ++i)
    std::printf("randint_at(0, 100, 1, %llu) = %d\n", static_cast<unsigned long long>(i),
                randint_at(0, 100, key, i));
  for (std::uint64_t i = 0; i < 5; ++i)
    std::printf("randnf_at(1, %llu) = %.9g\n", static_cast<unsigned long long>(i),
                static_cast<double>(randnf_at(key, i)));
  for (std::uint64_t i = 0; i < 5; ++i)
    std::printf("randn_at(1, %llu) = %.17g\n", static_cast<unsigned long long>(i), randn_at(key, i));
}

}  // namespace random
}  // namespace qelcuda
