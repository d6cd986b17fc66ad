// cpurt: the atomic functions and integer intrinsics of device code.
//
// Atomics work on any memory a kernel can reach (device blocks, and a block's own arrays).
// Blocks of one grid run on several host threads at once, so every atomic is a real atomic
// operation of the host (the compiler's __atomic builtins, which the thread sanitizer sees
// as atomics). Like a GPU's atomics they are relaxed: each is indivisible and they are
// ordered among themselves on one address, but they order no other memory. Every function
// returns the value the address held before the operation. Floating-point additions and
// the operations the host has no instruction for (minimum, maximum, the wrapping increment
// and decrement) are compare-and-swap loops. The _block and _system forms do the same as
// the plain form: on the host every scope is the whole process.
//
// The integer intrinsics compute what the GPU's instructions compute, for every input
// (__clz(0) is 32, __ffs(0) is 0, __mul24 uses the low 24 bits of each operand, sign
// extended). __ldg and the cache-hinted loads and stores are plain loads and stores.
#pragma once

#include <cstdint>
#include <type_traits>

namespace cpurt::detail {

template <typename T>
inline T atomic_load_relaxed(T* address) {
  T value;
  __atomic_load(address, &value, __ATOMIC_RELAXED);
  return value;
}

// Replaces *ADDRESS by NEXT(old) atomically; returns the old value. The comparison is of the
// bytes, so a float that is NaN or a signed zero still ends the loop.
template <typename T, typename Next>
inline T atomic_update(T* address, Next next) {
  T old = atomic_load_relaxed(address);
  T desired = next(old);
  while (!__atomic_compare_exchange(address, &old, &desired, true, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED)) {
    desired = next(old);
  }
  return old;
}

template <typename T>
inline constexpr bool ldg_type =
    (std::is_integral_v<T> && !std::is_same_v<std::remove_cv_t<T>, bool>) ||
    std::is_same_v<std::remove_cv_t<T>, float> || std::is_same_v<std::remove_cv_t<T>, double>;

}  // namespace cpurt::detail

// --- atomics -----------------------------------------------------------------------------

#define CPURT_ATOMIC_FETCH(name, builtin, type)                  \
  inline type name(type* address, type val) {                    \
    return builtin(address, val, __ATOMIC_RELAXED);              \
  }

CPURT_ATOMIC_FETCH(atomicAdd, __atomic_fetch_add, int)
CPURT_ATOMIC_FETCH(atomicAdd, __atomic_fetch_add, unsigned int)
CPURT_ATOMIC_FETCH(atomicAdd, __atomic_fetch_add, unsigned long long int)
CPURT_ATOMIC_FETCH(atomicSub, __atomic_fetch_sub, int)
CPURT_ATOMIC_FETCH(atomicSub, __atomic_fetch_sub, unsigned int)
CPURT_ATOMIC_FETCH(atomicAnd, __atomic_fetch_and, int)
CPURT_ATOMIC_FETCH(atomicAnd, __atomic_fetch_and, unsigned int)
CPURT_ATOMIC_FETCH(atomicAnd, __atomic_fetch_and, long long int)
CPURT_ATOMIC_FETCH(atomicAnd, __atomic_fetch_and, unsigned long long int)
CPURT_ATOMIC_FETCH(atomicOr, __atomic_fetch_or, int)
CPURT_ATOMIC_FETCH(atomicOr, __atomic_fetch_or, unsigned int)
CPURT_ATOMIC_FETCH(atomicOr, __atomic_fetch_or, long long int)
CPURT_ATOMIC_FETCH(atomicOr, __atomic_fetch_or, unsigned long long int)
CPURT_ATOMIC_FETCH(atomicXor, __atomic_fetch_xor, int)
CPURT_ATOMIC_FETCH(atomicXor, __atomic_fetch_xor, unsigned int)
CPURT_ATOMIC_FETCH(atomicXor, __atomic_fetch_xor, long long int)
CPURT_ATOMIC_FETCH(atomicXor, __atomic_fetch_xor, unsigned long long int)
#undef CPURT_ATOMIC_FETCH

inline float atomicAdd(float* address, float val) {
  return cpurt::detail::atomic_update(address, [val](float old) { return old + val; });
}
inline double atomicAdd(double* address, double val) {
  return cpurt::detail::atomic_update(address, [val](double old) { return old + val; });
}

#define CPURT_ATOMIC_EXCH(type)                                  \
  inline type atomicExch(type* address, type val) {              \
    type old;                                                    \
    __atomic_exchange(address, &val, &old, __ATOMIC_RELAXED);    \
    return old;                                                  \
  }
CPURT_ATOMIC_EXCH(int)
CPURT_ATOMIC_EXCH(unsigned int)
CPURT_ATOMIC_EXCH(unsigned long long int)
CPURT_ATOMIC_EXCH(float)
#undef CPURT_ATOMIC_EXCH

#define CPURT_ATOMIC_MINMAX(type)                                                     \
  inline type atomicMin(type* address, type val) {                                    \
    return cpurt::detail::atomic_update(address,                                      \
                                        [val](type old) { return val < old ? val : old; }); \
  }                                                                                   \
  inline type atomicMax(type* address, type val) {                                    \
    return cpurt::detail::atomic_update(address,                                      \
                                        [val](type old) { return val > old ? val : old; }); \
  }
CPURT_ATOMIC_MINMAX(int)
CPURT_ATOMIC_MINMAX(unsigned int)
CPURT_ATOMIC_MINMAX(long long int)
CPURT_ATOMIC_MINMAX(unsigned long long int)
#undef CPURT_ATOMIC_MINMAX

// Stores (old >= val) ? 0 : old + 1.
inline unsigned int atomicInc(unsigned int* address, unsigned int val) {
  return cpurt::detail::atomic_update(
      address, [val](unsigned int old) { return old >= val ? 0u : old + 1u; });
}
// Stores (old == 0 || old > val) ? val : old - 1.
inline unsigned int atomicDec(unsigned int* address, unsigned int val) {
  return cpurt::detail::atomic_update(
      address, [val](unsigned int old) { return (old == 0u || old > val) ? val : old - 1u; });
}

// Stores VAL where *ADDRESS equals COMPARE; returns the old value either way.
#define CPURT_ATOMIC_CAS(type)                                                     \
  inline type atomicCAS(type* address, type compare, type val) {                   \
    __atomic_compare_exchange(address, &compare, &val, false, __ATOMIC_RELAXED,    \
                              __ATOMIC_RELAXED);                                   \
    return compare;                                                                \
  }
CPURT_ATOMIC_CAS(int)
CPURT_ATOMIC_CAS(unsigned int)
CPURT_ATOMIC_CAS(unsigned long long int)
CPURT_ATOMIC_CAS(unsigned short int)
#undef CPURT_ATOMIC_CAS

// The scoped forms (the 16-bit compare-and-swap has none).
#define CPURT_ATOMIC_SCOPED2(name, type)                                                \
  inline type name##_block(type* address, type val) { return name(address, val); }     \
  inline type name##_system(type* address, type val) { return name(address, val); }
CPURT_ATOMIC_SCOPED2(atomicAdd, int)
CPURT_ATOMIC_SCOPED2(atomicAdd, unsigned int)
CPURT_ATOMIC_SCOPED2(atomicAdd, unsigned long long int)
CPURT_ATOMIC_SCOPED2(atomicAdd, float)
CPURT_ATOMIC_SCOPED2(atomicAdd, double)
CPURT_ATOMIC_SCOPED2(atomicSub, int)
CPURT_ATOMIC_SCOPED2(atomicSub, unsigned int)
CPURT_ATOMIC_SCOPED2(atomicExch, int)
CPURT_ATOMIC_SCOPED2(atomicExch, unsigned int)
CPURT_ATOMIC_SCOPED2(atomicExch, unsigned long long int)
CPURT_ATOMIC_SCOPED2(atomicExch, float)
CPURT_ATOMIC_SCOPED2(atomicMin, int)
CPURT_ATOMIC_SCOPED2(atomicMin, unsigned int)
CPURT_ATOMIC_SCOPED2(atomicMin, long long int)
CPURT_ATOMIC_SCOPED2(atomicMin, unsigned long long int)
CPURT_ATOMIC_SCOPED2(atomicMax, int)
CPURT_ATOMIC_SCOPED2(atomicMax, unsigned int)
CPURT_ATOMIC_SCOPED2(atomicMax, long long int)
CPURT_ATOMIC_SCOPED2(atomicMax, unsigned long long int)
CPURT_ATOMIC_SCOPED2(atomicInc, unsigned int)
CPURT_ATOMIC_SCOPED2(atomicDec, unsigned int)
CPURT_ATOMIC_SCOPED2(atomicAnd, int)
CPURT_ATOMIC_SCOPED2(atomicAnd, unsigned int)
CPURT_ATOMIC_SCOPED2(atomicAnd, long long int)
CPURT_ATOMIC_SCOPED2(atomicAnd, unsigned long long int)
CPURT_ATOMIC_SCOPED2(atomicOr, int)
CPURT_ATOMIC_SCOPED2(atomicOr, unsigned int)
CPURT_ATOMIC_SCOPED2(atomicOr, long long int)
CPURT_ATOMIC_SCOPED2(atomicOr, unsigned long long int)
CPURT_ATOMIC_SCOPED2(atomicXor, int)
CPURT_ATOMIC_SCOPED2(atomicXor, unsigned int)
CPURT_ATOMIC_SCOPED2(atomicXor, long long int)
CPURT_ATOMIC_SCOPED2(atomicXor, unsigned long long int)
#undef CPURT_ATOMIC_SCOPED2

#define CPURT_ATOMIC_SCOPED_CAS(type)                                                  \
  inline type atomicCAS_block(type* address, type compare, type val) {                 \
    return atomicCAS(address, compare, val);                                           \
  }                                                                                    \
  inline type atomicCAS_system(type* address, type compare, type val) {                \
    return atomicCAS(address, compare, val);                                           \
  }
CPURT_ATOMIC_SCOPED_CAS(int)
CPURT_ATOMIC_SCOPED_CAS(unsigned int)
CPURT_ATOMIC_SCOPED_CAS(unsigned long long int)
#undef CPURT_ATOMIC_SCOPED_CAS

// --- integer intrinsics ------------------------------------------------------------------

// Number of set bits.
inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long int x) { return __builtin_popcountll(x); }

// Number of leading zero bits, from the most significant one: 32 (64) for 0.
inline int __clz(int x) {
  return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x));
}
inline int __clzll(long long int x) {
  return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long int>(x));
}

// Position of the least significant set bit, counted from 1; 0 for 0.
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long int x) { return __builtin_ffsll(x); }

// The bits in reverse order.
inline unsigned int __brev(unsigned int x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
  return (x >> 16) | (x << 16);
}
inline unsigned long long int __brevll(unsigned long long int x) {
  return (static_cast<unsigned long long int>(__brev(static_cast<unsigned int>(x))) << 32) |
         __brev(static_cast<unsigned int>(x >> 32));
}

// The low 32 bits of the product of the low 24 bits of X and Y (sign extended for the
// signed form); the high 8 bits of each operand are ignored.
inline int __mul24(int x, int y) {
  const auto low24 = [](int v) {
    const std::uint32_t u = static_cast<std::uint32_t>(v) & 0xffffffu;
    return static_cast<std::int64_t>(u) - ((u & 0x800000u) ? 0x1000000 : 0);
  };
  return static_cast<int>(static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(low24(x) * low24(y))));
}
inline unsigned int __umul24(unsigned int x, unsigned int y) {
  return (x & 0xffffffu) * (y & 0xffffffu);
}

// The high half of the full product.
inline int __mulhi(int x, int y) {
  return static_cast<int>((static_cast<std::int64_t>(x) * y) >> 32);
}
inline unsigned int __umulhi(unsigned int x, unsigned int y) {
  return static_cast<unsigned int>((static_cast<std::uint64_t>(x) * y) >> 32);
}
inline long long int __mul64hi(long long int x, long long int y) {
  return static_cast<long long int>((static_cast<__int128>(x) * y) >> 64);
}
inline unsigned long long int __umul64hi(unsigned long long int x, unsigned long long int y) {
  return static_cast<unsigned long long int>((static_cast<unsigned __int128>(x) * y) >> 64);
}

// --- loads through the read-only path, and cache-hinted loads and stores -----------------

#define CPURT_LOAD(name)                                                                 \
  template <typename T>                                                                  \
  inline T name(const T* p) {                                                            \
    static_assert(cpurt::detail::ldg_type<T>,                                            \
                  "cpurt: " #name " reads char, short, int, long, long long (signed or "  \
                  "unsigned), float or double");                                         \
    return *p;                                                                           \
  }
CPURT_LOAD(__ldg)
CPURT_LOAD(__ldcg)
CPURT_LOAD(__ldca)
CPURT_LOAD(__ldcs)
CPURT_LOAD(__ldlu)
CPURT_LOAD(__ldcv)
#undef CPURT_LOAD

#define CPURT_STORE(name)                                                                \
  template <typename T>                                                                  \
  inline void name(T* p, T value) {                                                      \
    static_assert(cpurt::detail::ldg_type<T>,                                            \
                  "cpurt: " #name " writes char, short, int, long, long long (signed or " \
                  "unsigned), float or double");                                         \
    *p = value;                                                                          \
  }
CPURT_STORE(__stwb)
CPURT_STORE(__stcg)
CPURT_STORE(__stcs)
CPURT_STORE(__stwt)
#undef CPURT_STORE
