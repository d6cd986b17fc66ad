// qelcu_simd_detail: internal to the library's vectorised host fills (qelcurandom1_hbuff.cu,
// qelcurandom2.cu); nothing here is public interface, and it may change without notice.
//
// On x86 with GCC-compatible compilers (host code only) it defines QELCU_SIMD_X86 and brings
// in the vector intrinsics. detect_vector_bits finds the widest vector width the processor
// runs, at run time; capped_vector_bits applies a module's test cap to that width;
// last_level_cache_bytes is the size past which the fills write with streaming stores.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__CUDA_ARCH__)
#define QELCU_SIMD_X86 1
// GCC 12 reports its own placeholder operands inside the AVX-512 intrinsics as
// uninitialised once they are inlined; the warning is about the compiler's header only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace qelcuda::simd_detail {

// 512 when the processor has avx512f (and avx512dq as well when NEEDS_DQ), otherwise 256
// when it has avx2, otherwise 0; always 0 without QELCU_SIMD_X86.
inline int detect_vector_bits(bool needs_dq) {
#if defined(QELCU_SIMD_X86)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && (!needs_dq || __builtin_cpu_supports("avx512dq"))) {
    return 512;
  }
  if (__builtin_cpu_supports("avx2")) return 256;
#else
  (void)needs_dq;
#endif
  return 0;
}

// MACHINE_BITS under CAP: a cap from 0 up to below the machine's width lowers the width to the
// widest of 512, 256 and 0 that the cap admits; a negative cap, or one at or above the
// machine's width, leaves it.
inline int capped_vector_bits(int machine_bits, const std::atomic<int>& cap) {
  int bits = machine_bits;
  const int c = cap.load(std::memory_order_relaxed);
  if (c >= 0 && c < bits) bits = c >= 512 ? 512 : (c >= 256 ? 256 : 0);
  return bits;
}

// Bytes of the last-level cache (read once; 32 MiB when the system does not say). Buffers
// larger than it are written with streaming stores, which skip reading the lines they
// overwrite and leave the caches to other data.
inline std::int64_t last_level_cache_bytes() {
  static const std::int64_t bytes = [] {
    long v = -1;
#if defined(_SC_LEVEL3_CACHE_SIZE)
    v = sysconf(_SC_LEVEL3_CACHE_SIZE);
    if (v <= 0) v = sysconf(_SC_LEVEL2_CACHE_SIZE);
#endif
    return v > 0 ? static_cast<std::int64_t>(v) : std::int64_t{32} << 20;
  }();
  return bytes;
}

}  // namespace qelcuda::simd_detail
