// qelcurandom1_hbuff_normal: the block fills of randnf and randn behind hbuff_randnf and
// hbuff_randn.
//
// A block is a run of consecutive normals from one state, each taking two generator steps.
// Where the processor has AVX2 and FMA, or AVX-512, the Box-Muller step runs on a vector of
// normals at once through the kernels of qelcu_normalmath_simd_detail.hpp, which give every
// lane the scalar draw's bits. The generator outputs come two ways:
//  * the block is cut, in rounds, into G sub-blocks (G = 8 with 256-bit vectors, 16 with
//    512-bit ones) whose length is a tile times a power of two; sub-block j starts from the
//    state advanced by 2 * j * length steps (one power of the transition per lane, from
//    hbuff_advance) and the G states are stepped side by side in the lanes of a vector; a
//    tile of normals is transposed so that each sub-block receives a run of consecutive
//    values with one store; each round covers more than half of what is left;
//  * what is left after the rounds (too little to pay for a round's jumps) is drawn in
//    sequence from the state, G normals at a time (2G scalar steps), the normals computed
//    in vectors.
// The last few elements (fewer than G) are drawn one by one. Every element receives exactly
// the value the element-by-element draw would give it, and the state ends where those
// draws would leave it.
#include <atomic>
#include <cstdint>

#include "qelcu_normalmath_simd_detail.hpp"
#include "qelcu_xoroshiro_simd_detail.hpp"
#include <qelcuda/qelcurandom1_hbuff.hpp>

namespace qelcuda::random {

namespace {

std::atomic<int> normal_bits_cap{-1};

int machine_normal_bits() {
#if defined(QELCU_NORMAL_X86)
  static const int bits = simd_detail::detect_normal_vector_bits();
  return bits;
#else
  return 0;
#endif
}

int normal_bits() {
  return simd_detail::capped_vector_bits(machine_normal_bits(), normal_bits_cap);
}

#if defined(QELCU_NORMAL_X86)

namespace v256 {

namespace nv = simd_detail::normal_avx2;
constexpr int G = 8;
using xoroshiro_simd::avx2::next;
using xoroshiro_simd::avx2::to_double;
using xoroshiro_simd::avx2::to_float;
QELCU_NORMAL_AVX2 inline void transpose8(__m256 r[8]) { xoroshiro_simd::avx2::transpose(r); }

QELCU_NORMAL_AVX2 inline __m256 normalf(__m256i x1, __m256i x2) {
  return nv::normalf_lanes(to_float(x1), to_float(x2), 0x1.921FB6p+2f);
}

template <int HALF>
QELCU_NORMAL_AVX2 inline __m256d normal(__m256i x1, __m256i x2) {
  return nv::normal_lanes(to_double<HALF>(x1), to_double<HALF>(x2), 0x1.921FB54442D19p+2);
}

// r[u][j] becomes r[j][u] for a 4 x 4 tile of doubles.
QELCU_NORMAL_AVX2 inline void transpose4(__m256d r[4]) {
  const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]);
  const __m256d t1 = _mm256_unpackhi_pd(r[0], r[1]);
  const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]);
  const __m256d t3 = _mm256_unpackhi_pd(r[2], r[3]);
  r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Sub-block j is base[j*len .. (j+1)*len), drawn from lane j of (s0, s1); the lanes' states
// are left where the sub-blocks end. len is a multiple of the tile (8 floats, 4 doubles).
QELCU_NORMAL_AVX2 void split_fill(float* base, std::int64_t len, std::uint32_t* s0in,
                                  std::uint32_t* s1in) {
  __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0in));
  __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1in));
  for (std::int64_t i = 0; i < len; i += 8) {
    __m256 o[8];
    for (int u = 0; u < 8; ++u) {
      const __m256i x1 = next(s0, s1);
      const __m256i x2 = next(s0, s1);
      o[u] = normalf(x1, x2);
    }
    transpose8(o);
    for (int j = 0; j < 8; ++j) _mm256_storeu_ps(base + j * len + i, o[j]);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s0in), s0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s1in), s1);
}

QELCU_NORMAL_AVX2 void split_fill(double* base, std::int64_t len, std::uint32_t* s0in,
                                  std::uint32_t* s1in) {
  __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0in));
  __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1in));
  for (std::int64_t i = 0; i < len; i += 4) {
    __m256d lo[4];
    __m256d hi[4];
    for (int u = 0; u < 4; ++u) {
      const __m256i x1 = next(s0, s1);
      const __m256i x2 = next(s0, s1);
      lo[u] = normal<0>(x1, x2);
      hi[u] = normal<1>(x1, x2);
    }
    transpose4(lo);
    transpose4(hi);
    for (int j = 0; j < 4; ++j) {
      _mm256_storeu_pd(base + j * len + i, lo[j]);
      _mm256_storeu_pd(base + (4 + j) * len + i, hi[j]);
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s0in), s0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s1in), s1);
}

// out[0 .. G) from the G pairs of outputs x1[k], x2[k] of consecutive draws.
QELCU_NORMAL_AVX2 void tile(float* out, const std::uint32_t* x1, const std::uint32_t* x2) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x1));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x2));
  _mm256_storeu_ps(out, normalf(a, b));
}

QELCU_NORMAL_AVX2 void tile(double* out, const std::uint32_t* x1, const std::uint32_t* x2) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x1));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x2));
  _mm256_storeu_pd(out, normal<0>(a, b));
  _mm256_storeu_pd(out + 4, normal<1>(a, b));
}

}  // namespace v256

namespace v512 {

namespace nv = simd_detail::normal_avx512;
constexpr int G = 16;
using xoroshiro_simd::avx512::next;
QELCU_NORMAL_AVX512 inline void transpose16(__m512 r[16]) {
  xoroshiro_simd::avx512::transpose(r);
}

QELCU_NORMAL_AVX512 inline __m512 normalf(__m512i x1, __m512i x2) {
  const __m512 scale = _mm512_set1_ps(0x1p-32f);
  return nv::normalf_lanes(_mm512_mul_ps(_mm512_cvtepu32_ps(x1), scale),
                           _mm512_mul_ps(_mm512_cvtepu32_ps(x2), scale), 0x1.921FB6p+2f);
}

// Lanes 8 * HALF ... 8 * HALF + 7.
template <int HALF>
QELCU_NORMAL_AVX512 inline __m512d normal(__m512i x1, __m512i x2) {
  const __m512d scale = _mm512_set1_pd(0x1p-32);
  const __m512d u1 = _mm512_mul_pd(_mm512_cvtepu32_pd(_mm512_extracti64x4_epi64(x1, HALF)), scale);
  const __m512d u2 = _mm512_mul_pd(_mm512_cvtepu32_pd(_mm512_extracti64x4_epi64(x2, HALF)), scale);
  return nv::normal_lanes(u1, u2, 0x1.921FB54442D19p+2);
}

// r[u][j] becomes r[j][u] for an 8 x 8 tile of doubles.
QELCU_NORMAL_AVX512 inline void transpose8(__m512d r[8]) {
  __m512d t[8];
  for (int k = 0; k < 4; ++k) {
    t[2 * k] = _mm512_unpacklo_pd(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm512_unpackhi_pd(r[2 * k], r[2 * k + 1]);
  }
  for (int p = 0; p < 2; ++p) {
    const __m512d u0 = _mm512_shuffle_f64x2(t[p], t[2 + p], 0x88);
    const __m512d u1 = _mm512_shuffle_f64x2(t[p], t[2 + p], 0xDD);
    const __m512d v0 = _mm512_shuffle_f64x2(t[4 + p], t[6 + p], 0x88);
    const __m512d v1 = _mm512_shuffle_f64x2(t[4 + p], t[6 + p], 0xDD);
    r[p] = _mm512_shuffle_f64x2(u0, v0, 0x88);
    r[4 + p] = _mm512_shuffle_f64x2(u0, v0, 0xDD);
    r[2 + p] = _mm512_shuffle_f64x2(u1, v1, 0x88);
    r[6 + p] = _mm512_shuffle_f64x2(u1, v1, 0xDD);
  }
}

QELCU_NORMAL_AVX512 void split_fill(float* base, std::int64_t len, std::uint32_t* s0in,
                                    std::uint32_t* s1in) {
  __m512i s0 = _mm512_loadu_si512(s0in);
  __m512i s1 = _mm512_loadu_si512(s1in);
  for (std::int64_t i = 0; i < len; i += 16) {
    __m512 o[16];
    for (int u = 0; u < 16; ++u) {
      const __m512i x1 = next(s0, s1);
      const __m512i x2 = next(s0, s1);
      o[u] = normalf(x1, x2);
    }
    transpose16(o);
    for (int j = 0; j < 16; ++j) _mm512_storeu_ps(base + j * len + i, o[j]);
  }
  _mm512_storeu_si512(s0in, s0);
  _mm512_storeu_si512(s1in, s1);
}

QELCU_NORMAL_AVX512 void split_fill(double* base, std::int64_t len, std::uint32_t* s0in,
                                    std::uint32_t* s1in) {
  __m512i s0 = _mm512_loadu_si512(s0in);
  __m512i s1 = _mm512_loadu_si512(s1in);
  for (std::int64_t i = 0; i < len; i += 8) {
    __m512d lo[8];
    __m512d hi[8];
    for (int u = 0; u < 8; ++u) {
      const __m512i x1 = next(s0, s1);
      const __m512i x2 = next(s0, s1);
      lo[u] = normal<0>(x1, x2);
      hi[u] = normal<1>(x1, x2);
    }
    transpose8(lo);
    transpose8(hi);
    for (int j = 0; j < 8; ++j) {
      _mm512_storeu_pd(base + j * len + i, lo[j]);
      _mm512_storeu_pd(base + (8 + j) * len + i, hi[j]);
    }
  }
  _mm512_storeu_si512(s0in, s0);
  _mm512_storeu_si512(s1in, s1);
}

QELCU_NORMAL_AVX512 void tile(float* out, const std::uint32_t* x1, const std::uint32_t* x2) {
  _mm512_storeu_ps(out, normalf(_mm512_loadu_si512(x1), _mm512_loadu_si512(x2)));
}

QELCU_NORMAL_AVX512 void tile(double* out, const std::uint32_t* x1, const std::uint32_t* x2) {
  const __m512i a = _mm512_loadu_si512(x1);
  const __m512i b = _mm512_loadu_si512(x2);
  _mm512_storeu_pd(out, normal<0>(a, b));
  _mm512_storeu_pd(out + 8, normal<1>(a, b));
}

}  // namespace v512

// Elements [start, end) drawn in sequence from *st, G normals per tile, through TILE.
template <int G, typename T, typename Tile>
std::int64_t sequence_fill(T* buffer, std::int64_t start, std::int64_t end, xs64ss_state* st,
                           Tile tile) {
  xs64ss_state local = *st;
  std::uint32_t x1[G];
  std::uint32_t x2[G];
  std::int64_t i = start;
  for (; i + G <= end; i += G) {
    for (int k = 0; k < G; ++k) {
      x1[k] = xoroshiro::xs64ss_next(&local);
      x2[k] = xoroshiro::xs64ss_next(&local);
    }
    tile(buffer + i, x1, x2);
  }
  *st = local;
  return i;
}

// A round's G - 1 jumps (one precomputed power of the transition each) cost about half a
// microsecond, what a round of a few hundred normals saves over drawing them in sequence:
// shorter rounds (in elements) would not pay for them.
constexpr std::int64_t kMinRound = 256;

// Fills the leading part of [start, end) in rounds of G sub-blocks through SPLIT and
// returns the first element not filled, leaving *st after the last sub-block. A round's
// sub-blocks are TILE_STEPS times the largest power of two that fits G times, so each
// lane starts a power of two of steps after the one before: one precomputed power of the
// transition (hbuff_advance with a single bit set) per lane. Each round fills more than
// half of what is left; what is left below a round of kMinRound elements (or G tiles)
// is left to the caller.
template <int G, int TileSteps, typename T, typename Split>
std::int64_t sub_block_fill(T* buffer, std::int64_t start, std::int64_t end, xs64ss_state* st,
                            Split split) {
  while (end - start >= std::int64_t{G} * TileSteps) {
    std::int64_t len = TileSteps;
    while (2 * len * G <= end - start) len *= 2;
    if (len * G < kMinRound) break;
    std::uint32_t s0[G];
    std::uint32_t s1[G];
    xs64ss_state lane = *st;
    for (int j = 0; j < G; ++j) {
      s0[j] = lane.s[0];
      s1[j] = lane.s[1];
      if (j + 1 < G) lane = detail::hbuff_advance(lane, 2u * static_cast<std::uint64_t>(len));
    }
    split(buffer + start, len, s0, s1);
    *st = xs64ss_state(s0[G - 1], s1[G - 1]);
    start += len * G;
  }
  return start;
}

#endif  // QELCU_NORMAL_X86

template <typename T, T (*Draw)(xs64ss_state*)>
void fill_normal_block(T* buffer, std::int64_t start, std::int64_t end, xs64ss_state* state) {
  xs64ss_state st = *state;
  std::int64_t i = start;
#if defined(QELCU_NORMAL_X86)
  const int bits = normal_bits();
  if (bits == 512) {
    constexpr int steps = sizeof(T) == sizeof(float) ? 16 : 8;
    i = sub_block_fill<v512::G, steps>(
        buffer, i, end, &st, [](T* b, std::int64_t l, std::uint32_t* a, std::uint32_t* c) {
          v512::split_fill(b, l, a, c);
        });
    i = sequence_fill<v512::G>(buffer, i, end, &st,
                               [](T* o, const std::uint32_t* a, const std::uint32_t* c) {
                                 v512::tile(o, a, c);
                               });
  } else if (bits == 256) {
    constexpr int steps = sizeof(T) == sizeof(float) ? 8 : 4;
    i = sub_block_fill<v256::G, steps>(
        buffer, i, end, &st, [](T* b, std::int64_t l, std::uint32_t* a, std::uint32_t* c) {
          v256::split_fill(b, l, a, c);
        });
    i = sequence_fill<v256::G>(buffer, i, end, &st,
                               [](T* o, const std::uint32_t* a, const std::uint32_t* c) {
                                 v256::tile(o, a, c);
                               });
  }
#endif
  for (; i < end; ++i) buffer[i] = Draw(&st);
  *state = st;
}

}  // namespace

namespace hbuff_testing {

int limit_normal_vector_bits(int bits) {
  normal_bits_cap.store(bits < 0 ? -1 : bits, std::memory_order_relaxed);
  return normal_bits();
}

}  // namespace hbuff_testing

namespace detail {

bool hbuff_normal_vector() { return normal_bits() > 0; }

void hbuff_fill_block_randnf(float* buffer, std::int64_t start, std::int64_t end,
                             xs64ss_state* state) {
  fill_normal_block<float, &randnf>(buffer, start, end, state);
}

void hbuff_fill_block_randn(double* buffer, std::int64_t start, std::int64_t end,
                            xs64ss_state* state) {
  fill_normal_block<double, &randn>(buffer, start, end, state);
}

}  // namespace detail

}  // namespace qelcuda::random
