// qelcurandom1_hbuff: the five threaded host fills, the jump-ahead of xoroshiro64** and the
// block fills of randf, rand and randint.
//
// A worker's block is a run of consecutive draws from one state. To draw it faster than one
// step after another allows, the uniform and integer block fills cut the block into V
// sub-blocks of equal length (V = 16 with 512-bit vectors, 8 with 256-bit ones), start
// sub-block j from the worker's state advanced by j * length steps, and advance the V
// states side by side in the lanes of a vector. A tile of outputs (V steps for floats and
// ints, fewer for doubles) is transposed so that each sub-block receives a run of
// consecutive values with one store. What does not fit the sub-blocks is drawn one by one
// from the state the last sub-block ends with. Every element receives exactly the value the
// element-by-element draw would give it: only the order of the work changes.
#include "qelcurandom1_hbuff.hpp"

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "qelcu_simd_detail.hpp"

#if defined(QELCU_SIMD_X86)
#define QELCU_HBUFF_X86 1
#define QELCU_TARGET_AVX2 __attribute__((target("avx2")))
#define QELCU_TARGET_AVX512 __attribute__((target("avx512f")))
#endif

namespace qelcuda::random {

namespace {

std::atomic<int> vector_bits_cap{-1};

// ---- jump-ahead -------------------------------------------------------------------------

// The xoroshiro64** transition is linear over GF(2) on the 64-bit word s[0] | s[1] << 32.
// col[b][j] is the image of basis vector j under the transition applied 2^b times.
struct transition_powers {
  std::uint64_t col[64][64];
};

inline std::uint64_t pack(const xs64ss_state& st) {
  return static_cast<std::uint64_t>(st.s[0]) | (static_cast<std::uint64_t>(st.s[1]) << 32);
}

inline xs64ss_state unpack(std::uint64_t v) {
  return xs64ss_state(static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32));
}

inline std::uint64_t apply(const std::uint64_t* col, std::uint64_t v) {
  std::uint64_t r = 0;
  for (int j = 0; j < 64; ++j) r ^= col[j] & (0u - ((v >> j) & 1u));
  return r;
}

transition_powers build_powers() {
  transition_powers t{};
  for (int j = 0; j < 64; ++j) {
    xs64ss_state e = unpack(std::uint64_t{1} << j);
    xoroshiro::xs64ss_next(&e);
    t.col[0][j] = pack(e);
  }
  for (int b = 1; b < 64; ++b) {
    for (int j = 0; j < 64; ++j) t.col[b][j] = apply(t.col[b - 1], t.col[b - 1][j]);
  }
  return t;
}

const transition_powers& powers() {
  static const transition_powers table = build_powers();
  return table;
}

// ---- vector width -----------------------------------------------------------------------

#if defined(QELCU_HBUFF_X86)
// Blocks shorter than this are drawn one by one: the sub-blocks' starting states cost a few
// microseconds to find.
constexpr std::int64_t kMinSplitBlock = 8192;
#endif

int machine_vector_bits() {
  static const int bits = simd_detail::detect_vector_bits(false);
  return bits;
}

int vector_bits() {
  return simd_detail::capped_vector_bits(machine_vector_bits(), vector_bits_cap);
}

// ---- randint with a fixed range ---------------------------------------------------------

// v rem |high - low| for the 16-bit v of randint, by multiplication: for v < 2^16 and
// 1 <= m <= 2^16, v mod m = ((c * v mod 2^32) * m) >> 32 with c = floor((2^32 - 1) / m) + 1.
// A modulus above 2^16 leaves v unchanged, as 2^16 does; high == low gives low through m = 1
// (c wraps to 0). Equal to randint for every state and range.
struct int_range {
  std::uint32_t low;
  std::uint32_t c;
  std::uint32_t m;
};

int_range make_range(int low, int high) {
  const std::uint32_t d = static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low);
  std::uint32_t ad = (d & 0x80000000u) != 0 ? 0u - d : d;  // |high - low|; 2^31 for INT_MIN
  if (ad == 0) ad = 1;
  if (ad > 65536u) ad = 65536u;
  return int_range{static_cast<std::uint32_t>(low), 0xFFFFFFFFu / ad + 1u, ad};
}

inline int reduce(const int_range& r, std::uint32_t x) {
  const std::uint32_t v = (x >> 1) & 0xFFFFu;
  const std::uint32_t rem =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(r.c * v) * r.m) >> 32);
  return static_cast<int>(r.low + rem);
}

struct randint_draw {
  int_range range;
  int operator()(xs64ss_state* st) const { return reduce(range, xoroshiro::xs64ss_next(st)); }
};

struct randf_draw {
  float operator()(xs64ss_state* st) const { return randf(st); }
};

struct rand_draw {
  double operator()(xs64ss_state* st) const { return rand(st); }
};

// ---- vector paths -----------------------------------------------------------------------

#if defined(QELCU_HBUFF_X86)

namespace avx2 {

constexpr int V = 8;

template <int R>
QELCU_TARGET_AVX2 inline __m256i rotl(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, R), _mm256_srli_epi32(x, 32 - R));
}

QELCU_TARGET_AVX2 inline __m256i next(__m256i& s0, __m256i& s1) {
  const __m256i m = _mm256_mullo_epi32(s0, _mm256_set1_epi32(static_cast<int>(0x9E3779BBu)));
  __m256i r = rotl<5>(m);
  r = _mm256_add_epi32(r, _mm256_slli_epi32(r, 2));
  const __m256i t = _mm256_xor_si256(s0, s1);
  s0 = _mm256_xor_si256(_mm256_xor_si256(rotl<26>(s0), t), _mm256_slli_epi32(t, 9));
  s1 = rotl<13>(t);
  return r;
}

// float(x) * 2^-32 with one rounding: the two halves scale exactly and their sum is
// rounded once, to nearest even, as the scalar conversion rounds x.
QELCU_TARGET_AVX2 inline __m256 to_float(__m256i x) {
  const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(x, 16));
  const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(x, _mm256_set1_epi32(0xFFFF)));
  return _mm256_add_ps(_mm256_mul_ps(hi, _mm256_set1_ps(0x1p-16f)),
                       _mm256_mul_ps(lo, _mm256_set1_ps(0x1p-32f)));
}

QELCU_TARGET_AVX2 inline __m256i to_int(__m256i x, __m256i c, __m256i m, __m256i low) {
  const __m256i v = _mm256_and_si256(_mm256_srli_epi32(x, 1), _mm256_set1_epi32(0xFFFF));
  const __m256i cv = _mm256_mullo_epi32(v, c);
  const __m256i pe = _mm256_mul_epu32(cv, m);
  const __m256i po = _mm256_mul_epu32(_mm256_srli_epi64(cv, 32), m);
  const __m256i r = _mm256_or_si256(_mm256_srli_epi64(pe, 32),
                                    _mm256_and_si256(po, _mm256_set1_epi64x(-4294967296LL)));
  return _mm256_add_epi32(r, low);
}

// double(x) * 2^-32 for the four lanes of x starting at lane 4 * HALF, exactly.
template <int HALF>
QELCU_TARGET_AVX2 inline __m256d to_double(__m256i x) {
  const __m128i part = _mm256_extracti128_si256(x, HALF);
  const __m128i shifted = _mm_xor_si128(part, _mm_set1_epi32(static_cast<int>(0x80000000u)));
  const __m256d d = _mm256_add_pd(_mm256_cvtepi32_pd(shifted), _mm256_set1_pd(2147483648.0));
  return _mm256_mul_pd(d, _mm256_set1_pd(0x1p-32));
}

// r[u][j] becomes r[j][u] for a 4 x 4 tile of doubles.
QELCU_TARGET_AVX2 inline void transpose4(__m256d r[4]) {
  const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]);
  const __m256d t1 = _mm256_unpackhi_pd(r[0], r[1]);
  const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]);
  const __m256d t3 = _mm256_unpackhi_pd(r[2], r[3]);
  r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// r[u][j] becomes r[j][u].
QELCU_TARGET_AVX2 inline void transpose(__m256 r[V]) {
  __m256 t[V];
  __m256 u[V];
  for (int k = 0; k < 4; ++k) {
    t[2 * k] = _mm256_unpacklo_ps(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm256_unpackhi_ps(r[2 * k], r[2 * k + 1]);
  }
  for (int g = 0; g < 2; ++g) {
    u[4 * g + 0] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
    u[4 * g + 1] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
    u[4 * g + 2] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
    u[4 * g + 3] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
  }
  for (int c = 0; c < 4; ++c) {
    r[c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x20);
    r[4 + c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x31);
  }
}

// Sub-block j is base[j*len .. (j+1)*len), drawn from the state (s0[j], s1[j]); the states
// are left where the sub-blocks end. len is a multiple of V.
template <typename Out>
QELCU_TARGET_AVX2 void fill(Out* base, std::int64_t len, std::uint32_t* s0in,
                            std::uint32_t* s1in, const int_range* range) {
  __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0in));
  __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1in));
  __m256i c = _mm256_setzero_si256();
  __m256i m = _mm256_setzero_si256();
  __m256i low = _mm256_setzero_si256();
  if (range != nullptr) {
    c = _mm256_set1_epi32(static_cast<int>(range->c));
    m = _mm256_set1_epi32(static_cast<int>(range->m));
    low = _mm256_set1_epi32(static_cast<int>(range->low));
  }
  if constexpr (std::is_same<Out, double>::value) {
    // Tiles of 4 steps: lanes 0-3 and 4-7 are transposed separately.
    for (std::int64_t i = 0; i < len; i += 4) {
      __m256d lo[4];
      __m256d hi[4];
      for (int u = 0; u < 4; ++u) {
        const __m256i x = next(s0, s1);
        lo[u] = to_double<0>(x);
        hi[u] = to_double<1>(x);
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
    return;
  }
  for (std::int64_t i = 0; i < len; i += V) {
    __m256 o[V];
    for (int u = 0; u < V; ++u) {
      const __m256i x = next(s0, s1);
      if constexpr (std::is_same<Out, float>::value) {
        o[u] = to_float(x);
      } else {
        o[u] = _mm256_castsi256_ps(to_int(x, c, m, low));
      }
    }
    transpose(o);
    for (int j = 0; j < V; ++j) {
      _mm256_storeu_ps(reinterpret_cast<float*>(base + j * len + i), o[j]);
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s0in), s0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s1in), s1);
}

}  // namespace avx2

namespace avx512 {

constexpr int V = 16;

QELCU_TARGET_AVX512 inline __m512i next(__m512i& s0, __m512i& s1) {
  const __m512i m = _mm512_mullo_epi32(s0, _mm512_set1_epi32(static_cast<int>(0x9E3779BBu)));
  __m512i r = _mm512_rol_epi32(m, 5);
  r = _mm512_add_epi32(r, _mm512_slli_epi32(r, 2));
  const __m512i t = _mm512_xor_si512(s0, s1);
  // 0x96: three-way exclusive or.
  s0 = _mm512_ternarylogic_epi32(_mm512_rol_epi32(s0, 26), t, _mm512_slli_epi32(t, 9), 0x96);
  s1 = _mm512_rol_epi32(t, 13);
  return r;
}

QELCU_TARGET_AVX512 inline __m512 to_float(__m512i x) {
  return _mm512_mul_ps(_mm512_cvtepu32_ps(x), _mm512_set1_ps(0x1p-32f));
}

QELCU_TARGET_AVX512 inline __m512i to_int(__m512i x, __m512i c, __m512i m, __m512i low) {
  const __m512i v = _mm512_and_si512(_mm512_srli_epi32(x, 1), _mm512_set1_epi32(0xFFFF));
  const __m512i cv = _mm512_mullo_epi32(v, c);
  const __m512i pe = _mm512_mul_epu32(cv, m);
  const __m512i po = _mm512_mul_epu32(_mm512_srli_epi64(cv, 32), m);
  const __m512i r = _mm512_or_si512(_mm512_srli_epi64(pe, 32),
                                    _mm512_and_si512(po, _mm512_set1_epi64(-4294967296LL)));
  return _mm512_add_epi32(r, low);
}

// r[u][j] becomes r[j][u] for an 8 x 8 tile of doubles.
QELCU_TARGET_AVX512 inline void transpose8(__m512d r[8]) {
  __m512d t[8];
  for (int k = 0; k < 4; ++k) {
    t[2 * k] = _mm512_unpacklo_pd(r[2 * k], r[2 * k + 1]);      // lane q: column 2q
    t[2 * k + 1] = _mm512_unpackhi_pd(r[2 * k], r[2 * k + 1]);  // lane q: column 2q + 1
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

// r[u][j] becomes r[j][u].
QELCU_TARGET_AVX512 inline void transpose(__m512 r[V]) {
  __m512 t[V];
  __m512 u[V];
  for (int k = 0; k < 8; ++k) {
    t[2 * k] = _mm512_unpacklo_ps(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm512_unpackhi_ps(r[2 * k], r[2 * k + 1]);
  }
  // u[4g + c], 128-bit lane q: rows 4g .. 4g+3 of column 4q + c.
  for (int g = 0; g < 4; ++g) {
    u[4 * g + 0] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0x44);
    u[4 * g + 1] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], 0xEE);
    u[4 * g + 2] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
    u[4 * g + 3] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
  }
  for (int c = 0; c < 4; ++c) {
    const __m512 a0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x88);
    const __m512 a1 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xDD);
    const __m512 b0 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x88);
    const __m512 b1 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xDD);
    r[c] = _mm512_shuffle_f32x4(a0, b0, 0x88);
    r[8 + c] = _mm512_shuffle_f32x4(a0, b0, 0xDD);
    r[4 + c] = _mm512_shuffle_f32x4(a1, b1, 0x88);
    r[12 + c] = _mm512_shuffle_f32x4(a1, b1, 0xDD);
  }
}

template <typename Out>
QELCU_TARGET_AVX512 void fill(Out* base, std::int64_t len, std::uint32_t* s0in,
                              std::uint32_t* s1in, const int_range* range) {
  __m512i s0 = _mm512_loadu_si512(s0in);
  __m512i s1 = _mm512_loadu_si512(s1in);
  __m512i c = _mm512_setzero_si512();
  __m512i m = _mm512_setzero_si512();
  __m512i low = _mm512_setzero_si512();
  if (range != nullptr) {
    c = _mm512_set1_epi32(static_cast<int>(range->c));
    m = _mm512_set1_epi32(static_cast<int>(range->m));
    low = _mm512_set1_epi32(static_cast<int>(range->low));
  }
  if constexpr (std::is_same<Out, double>::value) {
    // Tiles of 8 steps: lanes 0-7 and 8-15 are transposed separately.
    const __m512d scale = _mm512_set1_pd(0x1p-32);
    for (std::int64_t i = 0; i < len; i += 8) {
      __m512d lo[8];
      __m512d hi[8];
      for (int u = 0; u < 8; ++u) {
        const __m512i x = next(s0, s1);
        lo[u] = _mm512_mul_pd(_mm512_cvtepu32_pd(_mm512_castsi512_si256(x)), scale);
        hi[u] = _mm512_mul_pd(_mm512_cvtepu32_pd(_mm512_extracti64x4_epi64(x, 1)), scale);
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
    return;
  }
  for (std::int64_t i = 0; i < len; i += V) {
    __m512 o[V];
    for (int u = 0; u < V; ++u) {
      const __m512i x = next(s0, s1);
      if constexpr (std::is_same<Out, float>::value) {
        o[u] = to_float(x);
      } else {
        o[u] = _mm512_castsi512_ps(to_int(x, c, m, low));
      }
    }
    transpose(o);
    for (int j = 0; j < V; ++j) {
      _mm512_storeu_ps(reinterpret_cast<float*>(base + j * len + i), o[j]);
    }
  }
  _mm512_storeu_si512(s0in, s0);
  _mm512_storeu_si512(s1in, s1);
}

}  // namespace avx512

#endif  // QELCU_HBUFF_X86

// Fills buffer[start .. end) from *state with DRAW, the vector path drawing what it can.
template <typename Out, typename Draw>
void fill_block(Out* buffer, std::int64_t start, std::int64_t end, const Draw& draw,
                const int_range* range, xs64ss_state* state) {
  std::int64_t first_single = start;
  xs64ss_state st = *state;
#if defined(QELCU_HBUFF_X86)
  const int bits = vector_bits();
  const int lanes = bits == 512 ? avx512::V : (bits == 256 ? avx2::V : 0);
  if (lanes > 0 && end - start >= kMinSplitBlock) {
    const std::int64_t len = (end - start) / lanes / lanes * lanes;
    std::uint32_t s0[16];
    std::uint32_t s1[16];
    xs64ss_state lane = st;
    for (int j = 0; j < lanes; ++j) {
      s0[j] = lane.s[0];
      s1[j] = lane.s[1];
      if (j + 1 < lanes) lane = detail::hbuff_advance(lane, static_cast<std::uint64_t>(len));
    }
    if (lanes == avx512::V) {
      avx512::fill(buffer + start, len, s0, s1, range);
    } else {
      avx2::fill(buffer + start, len, s0, s1, range);
    }
    st = xs64ss_state(s0[lanes - 1], s1[lanes - 1]);
    first_single = start + len * lanes;
  }
#else
  (void)range;
#endif
  detail::hbuff_fill_range(buffer, first_single, end, draw, &st);
  *state = st;
}

}  // namespace

namespace hbuff_testing {

void fail_worker_start(int k) { util::cputhreading_testing::fail_thread_starts(k, 1); }

int limit_vector_bits(int bits) {
  vector_bits_cap.store(bits < 0 ? -1 : bits);
  return vector_bits();
}

}  // namespace hbuff_testing

namespace detail {

double hbuff_work_ns(hbuff_draw_kind kind, std::int64_t n, int w) {
  // One thread's cost per element on the machines the library is measured on (bench/),
  // element by element and through the vector paths; the vector paths also pay about 2 us
  // per block for the sub-blocks' starting states.
  bool vector = false;
#if defined(QELCU_HBUFF_X86)
  const std::int64_t block = w > 0 ? n / w : n;
  vector = vector_bits() > 0 && block >= kMinSplitBlock;
#endif
  double per = 3.0;
  switch (kind) {
    case hbuff_draw_kind::randf: per = vector ? 0.3 : 1.5; break;
    case hbuff_draw_kind::rand: per = vector ? 0.45 : 1.6; break;
    case hbuff_draw_kind::randint: per = vector ? 0.35 : 2.0; break;
    // The normals' Box-Muller step in vectors (qelcurandom1_hbuff_normal.cu), or one by one.
    case hbuff_draw_kind::randnf: per = hbuff_normal_vector() ? 4.0 : 24.0; break;
    case hbuff_draw_kind::randn: per = hbuff_normal_vector() ? 8.0 : 30.0; break;
    case hbuff_draw_kind::other: per = 3.0; break;
  }
  return per * static_cast<double>(n) + (vector ? 2000.0 * w : 0.0);
}

xs64ss_state hbuff_advance(xs64ss_state st, std::uint64_t steps) {
  const transition_powers& p = powers();
  std::uint64_t v = pack(st);
  for (int b = 0; b < 64; ++b) {
    if ((steps >> b) & 1u) v = apply(p.col[b], v);
  }
  return unpack(v);
}

void hbuff_fill_block_randf(float* buffer, std::int64_t start, std::int64_t end,
                            xs64ss_state* state) {
  fill_block(buffer, start, end, randf_draw{}, nullptr, state);
}

void hbuff_fill_block_rand(double* buffer, std::int64_t start, std::int64_t end,
                           xs64ss_state* state) {
  fill_block(buffer, start, end, rand_draw{}, nullptr, state);
}

void hbuff_fill_block_randint(int* buffer, std::int64_t start, std::int64_t end, int low,
                              int high, xs64ss_state* state) {
  const int_range range = make_range(low, high);
  fill_block(buffer, start, end, randint_draw{range}, &range, state);
}

}  // namespace detail

int hbuff_randf(float* buffer, int n, xs64ss_state* state) {
  if (buffer == nullptr && n > 0) return qelcu_failure;  // the state is not stepped either
  state = detail::state_or_global(state);
  return hbuff_rand_threadedexec<float, &randf>(buffer, n, state);
}

int hbuff_rand(double* buffer, int n, xs64ss_state* state) {
  if (buffer == nullptr && n > 0) return qelcu_failure;  // the state is not stepped either
  state = detail::state_or_global(state);
  return hbuff_rand_threadedexec<double, &rand>(buffer, n, state);
}

int hbuff_randnf(float* buffer, int n, xs64ss_state* state) {
  if (buffer == nullptr && n > 0) return qelcu_failure;  // the state is not stepped either
  state = detail::state_or_global(state);
  return hbuff_rand_threadedexec<float, &randnf>(buffer, n, state);
}

int hbuff_randn(double* buffer, int n, xs64ss_state* state) {
  if (buffer == nullptr && n > 0) return qelcu_failure;  // the state is not stepped either
  state = detail::state_or_global(state);
  return hbuff_rand_threadedexec<double, &randn>(buffer, n, state);
}

int hbuff_randint(int* buffer, int n, int low, int high, xs64ss_state* state) {
  if (buffer == nullptr && n > 0) return qelcu_failure;  // the state is not stepped either
  state = detail::state_or_global(state);
  return hbuff_rand_threadedexec2<int, int, &randint>(buffer, n, low, high, state);
}

}  // namespace qelcuda::random
