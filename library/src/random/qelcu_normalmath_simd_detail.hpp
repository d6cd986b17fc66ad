// qelcu_normalmath_simd_detail: internal to the library's vectorised normal fills
// (qelcurandom1_hbuff_normal.cu, qelcurandom2.cu); nothing here is public interface.
//
// The logarithm, cosine and Box-Muller step of qelcu_normalmath.hpp and the normal draws,
// lane by lane with AVX2 + FMA or AVX-512F. Each kernel below is written once over a small
// wrapper of the instruction set and performs, in every lane, exactly the operations of the
// scalar function in the same order (each one correctly rounded: add, sub, mul, div, sqrt,
// fma, exact integer and bit operations), so every lane gives the scalar function's bits.
// The domain is the draws': the logarithm takes +0 or a positive normal float (u1 of the
// draws), the cosine an angle in [0, 2pi] (u2 * 2pi). Other inputs are never passed.
#pragma once

#include <cstdint>

#include <qelcuda/qelcu_normalmath.hpp>
#include "../core/qelcu_simd_detail.hpp"

#if defined(QELCU_SIMD_X86) && defined(__x86_64__) && !defined(__clang__)
#define QELCU_NORMAL_X86 1
// The attributes of the functions that hold the vectors of each width; the wrappers and
// kernels below are compiled for the same targets.
#define QELCU_NORMAL_AVX2 __attribute__((target("avx2,fma")))
#define QELCU_NORMAL_AVX512 __attribute__((target("avx2,fma,avx512f,avx512dq")))

namespace qelcuda::simd_detail {

// 512 with avx512f and avx512dq, 256 with avx2 and fma, otherwise 0.
inline int detect_normal_vector_bits() {
  const int bits = detect_vector_bits(true);
  if (bits == 512) return 512;
  __builtin_cpu_init();
  if (bits == 256 && __builtin_cpu_supports("fma")) return 256;
  return 0;
}

}  // namespace qelcuda::simd_detail

// ---- one wrapper per (width, element type), and the kernels compiled for each width ----
// The kernels (qelcu_normalmath_lanes_detail.hpp) are templates over the wrapper; they are
// included once per width, inside a region compiled for that width's instructions, so that
// every function holding its vectors has the same target and inlines.

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace qelcuda::simd_detail::normal_avx2 {

struct f32 {
  using V = __m256;
  using I = __m256i;
  static constexpr int lanes = 8;
  static V set(float x) { return _mm256_set1_ps(x); }
  static I seti(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V div(V a, V b) { return _mm256_div_ps(a, b); }
  static V sqrt(V a) { return _mm256_sqrt_ps(a); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }    // a b + c
  static V fnma(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }  // -a b + c
  static V fms(V a, V b, V c) { return _mm256_fmsub_ps(a, b, c); }    // a b - c
  static I bits(V a) { return _mm256_castps_si256(a); }
  static V from(I a) { return _mm256_castsi256_ps(a); }
  static I iadd(I a, I b) { return _mm256_add_epi32(a, b); }
  static I isub(I a, I b) { return _mm256_sub_epi32(a, b); }
  static I iand(I a, I b) { return _mm256_and_si256(a, b); }
  static I ixor(I a, I b) { return _mm256_xor_si256(a, b); }
  template <int N>
  static I shl(I a) { return _mm256_slli_epi32(a, N); }
  // The signed exponent field of ix (arithmetic shift by 23) as a float.
  static V exponent(I ix) { return _mm256_cvtepi32_ps(_mm256_srai_epi32(ix, 23)); }
  // Lanes whose bit 0 of j is set take a, the others b.
  static V select_odd(I j, V a, V b) {
    const I odd = _mm256_cmpeq_epi32(_mm256_and_si256(j, seti(1)), seti(1));
    return _mm256_blendv_ps(b, a, _mm256_castsi256_ps(odd));
  }
  // Lanes where x is zero take a, the others b.
  static V select_zero(V x, V a, V b) {
    return _mm256_blendv_ps(b, a, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_EQ_OQ));
  }
};

struct f64 {
  using V = __m256d;
  using I = __m256i;
  static constexpr int lanes = 4;
  static V set(double x) { return _mm256_set1_pd(x); }
  static I seti(std::uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V div(V a, V b) { return _mm256_div_pd(a, b); }
  static V sqrt(V a) { return _mm256_sqrt_pd(a); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static V fnma(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }
  static V fms(V a, V b, V c) { return _mm256_fmsub_pd(a, b, c); }
  static I bits(V a) { return _mm256_castpd_si256(a); }
  static V from(I a) { return _mm256_castsi256_pd(a); }
  static I iadd(I a, I b) { return _mm256_add_epi64(a, b); }
  static I isub(I a, I b) { return _mm256_sub_epi64(a, b); }
  static I iand(I a, I b) { return _mm256_and_si256(a, b); }
  static I ixor(I a, I b) { return _mm256_xor_si256(a, b); }
  template <int N>
  static I shl(I a) { return _mm256_slli_epi64(a, N); }
  // The signed exponent field of ix (ix >> 52, arithmetic) as a double, exactly: biased by
  // 2^62 to a non-negative word, shifted, and converted through the pattern of 2^52.
  static V exponent(I ix) {
    const I biased = _mm256_srli_epi64(_mm256_add_epi64(ix, seti(0x4000000000000000ULL)), 52);
    const V d = _mm256_castsi256_pd(_mm256_or_si256(biased, seti(0x4330000000000000ULL)));
    return _mm256_sub_pd(d, set(0x1p52 + 1024.0));
  }
  static V select_odd(I j, V a, V b) {
    const I odd = _mm256_cmpeq_epi64(_mm256_and_si256(j, seti(1)), seti(1));
    return _mm256_blendv_pd(b, a, _mm256_castsi256_pd(odd));
  }
  static V select_zero(V x, V a, V b) {
    return _mm256_blendv_pd(b, a, _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_EQ_OQ));
  }
};

#include "qelcu_normalmath_lanes_detail.hpp"

}  // namespace qelcuda::simd_detail::normal_avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f,avx512dq")
namespace qelcuda::simd_detail::normal_avx512 {

struct f32 {
  using V = __m512;
  using I = __m512i;
  static constexpr int lanes = 16;
  static V set(float x) { return _mm512_set1_ps(x); }
  static I seti(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V div(V a, V b) { return _mm512_div_ps(a, b); }
  static V sqrt(V a) { return _mm512_sqrt_ps(a); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V fnma(V a, V b, V c) { return _mm512_fnmadd_ps(a, b, c); }
  static V fms(V a, V b, V c) { return _mm512_fmsub_ps(a, b, c); }
  static I bits(V a) { return _mm512_castps_si512(a); }
  static V from(I a) { return _mm512_castsi512_ps(a); }
  static I iadd(I a, I b) { return _mm512_add_epi32(a, b); }
  static I isub(I a, I b) { return _mm512_sub_epi32(a, b); }
  static I iand(I a, I b) { return _mm512_and_si512(a, b); }
  static I ixor(I a, I b) { return _mm512_xor_si512(a, b); }
  template <int N>
  static I shl(I a) { return _mm512_slli_epi32(a, N); }
  static V exponent(I ix) { return _mm512_cvtepi32_ps(_mm512_srai_epi32(ix, 23)); }
  static V select_odd(I j, V a, V b) {
    return _mm512_mask_blend_ps(_mm512_test_epi32_mask(j, seti(1)), b, a);
  }
  static V select_zero(V x, V a, V b) {
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_EQ_OQ), b, a);
  }
};

struct f64 {
  using V = __m512d;
  using I = __m512i;
  static constexpr int lanes = 8;
  static V set(double x) { return _mm512_set1_pd(x); }
  static I seti(std::uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
  static V add(V a, V b) { return _mm512_add_pd(a, b); }
  static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  static V div(V a, V b) { return _mm512_div_pd(a, b); }
  static V sqrt(V a) { return _mm512_sqrt_pd(a); }
  static V fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static V fnma(V a, V b, V c) { return _mm512_fnmadd_pd(a, b, c); }
  static V fms(V a, V b, V c) { return _mm512_fmsub_pd(a, b, c); }
  static I bits(V a) { return _mm512_castpd_si512(a); }
  static V from(I a) { return _mm512_castsi512_pd(a); }
  static I iadd(I a, I b) { return _mm512_add_epi64(a, b); }
  static I isub(I a, I b) { return _mm512_sub_epi64(a, b); }
  static I iand(I a, I b) { return _mm512_and_si512(a, b); }
  static I ixor(I a, I b) { return _mm512_xor_si512(a, b); }
  template <int N>
  static I shl(I a) { return _mm512_slli_epi64(a, N); }
  static V exponent(I ix) { return _mm512_cvtepi64_pd(_mm512_srai_epi64(ix, 52)); }
  static V select_odd(I j, V a, V b) {
    return _mm512_mask_blend_pd(_mm512_test_epi64_mask(j, seti(1)), b, a);
  }
  static V select_zero(V x, V a, V b) {
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_EQ_OQ), b, a);
  }
};

#include "qelcu_normalmath_lanes_detail.hpp"

}  // namespace qelcuda::simd_detail::normal_avx512
#pragma GCC pop_options

#endif  // QELCU_NORMAL_X86
