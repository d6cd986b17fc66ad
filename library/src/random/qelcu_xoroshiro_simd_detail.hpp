// qelcu_xoroshiro_simd_detail: internal to the library's vectorised host fills
// (qelcurandom1_hbuff.cu, qelcurandom1_hbuff_normal.cu); nothing here is public interface.
//
// xoroshiro64** in vector lanes, one generator a lane, with the conversions of its outputs
// that give the scalar draws' bits, and the transposes that turn lanes of consecutive draws
// into consecutive elements. The functions carry the narrowest target they need, so callers
// compiled for wider sets (FMA, AVX-512DQ) inline them.
#pragma once

#include "../core/qelcu_simd_detail.hpp"

#if defined(QELCU_SIMD_X86)

#define QELCU_XS_AVX2 __attribute__((target("avx2")))
#define QELCU_XS_AVX512 __attribute__((target("avx512f")))

namespace qelcuda::random::xoroshiro_simd {

namespace avx2 {

template <int R>
QELCU_XS_AVX2 inline __m256i rotl(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, R), _mm256_srli_epi32(x, 32 - R));
}

QELCU_XS_AVX2 inline __m256i next(__m256i& s0, __m256i& s1) {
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
QELCU_XS_AVX2 inline __m256 to_float(__m256i x) {
  const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(x, 16));
  const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(x, _mm256_set1_epi32(0xFFFF)));
  return _mm256_add_ps(_mm256_mul_ps(hi, _mm256_set1_ps(0x1p-16f)),
                       _mm256_mul_ps(lo, _mm256_set1_ps(0x1p-32f)));
}

// double(x) * 2^-32 for the four lanes of x starting at lane 4 * HALF, exactly.
template <int HALF>
QELCU_XS_AVX2 inline __m256d to_double(__m256i x) {
  const __m128i part = _mm256_extracti128_si256(x, HALF);
  const __m128i shifted = _mm_xor_si128(part, _mm_set1_epi32(static_cast<int>(0x80000000u)));
  const __m256d d = _mm256_add_pd(_mm256_cvtepi32_pd(shifted), _mm256_set1_pd(2147483648.0));
  return _mm256_mul_pd(d, _mm256_set1_pd(0x1p-32));
}

// r[u][j] becomes r[j][u].
QELCU_XS_AVX2 inline void transpose(__m256 r[8]) {
  __m256 t[8];
  __m256 u[8];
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

}  // namespace avx2

namespace avx512 {

QELCU_XS_AVX512 inline __m512i next(__m512i& s0, __m512i& s1) {
  const __m512i m = _mm512_mullo_epi32(s0, _mm512_set1_epi32(static_cast<int>(0x9E3779BBu)));
  __m512i r = _mm512_rol_epi32(m, 5);
  r = _mm512_add_epi32(r, _mm512_slli_epi32(r, 2));
  const __m512i t = _mm512_xor_si512(s0, s1);
  // 0x96: three-way exclusive or.
  s0 = _mm512_ternarylogic_epi32(_mm512_rol_epi32(s0, 26), t, _mm512_slli_epi32(t, 9), 0x96);
  s1 = _mm512_rol_epi32(t, 13);
  return r;
}

// r[u][j] becomes r[j][u].
QELCU_XS_AVX512 inline void transpose(__m512 r[16]) {
  __m512 t[16];
  __m512 u[16];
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

}  // namespace avx512

}  // namespace qelcuda::random::xoroshiro_simd

#endif  // QELCU_SIMD_X86
