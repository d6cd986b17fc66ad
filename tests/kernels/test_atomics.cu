// Atomics and integer intrinsics in kernels: known answers of every overload (the value
// returned and the value left behind, with the wrapping and signedness edge cases, in the
// plain, _block and _system forms), then kernels whose blocks contend for the same
// addresses from several host threads: a histogram checked against one made on the host,
// exact sums of float and double additions, and exchanges and increments whose results
// show a lost or doubled update.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "device_test_util.hpp"
#include <qelcuda/qelcu_backend.hpp>

namespace {

using device_test::buffer;

// --- known answers of the atomics --------------------------------------------------------

enum class aop : int { add, sub, exch, min, max, inc, dec, cas, and_, or_, xor_ };

template <typename T>
struct atomic_case {
  aop op;
  T initial;
  T operand;
  T compare;  // atomicCAS only
  T old;      // expected return value
  T stored;   // expected value left at the address
};

template <typename T, typename... U>
constexpr bool one_of = (std::is_same_v<T, U> || ...);

// The operations the platform offers for each type.
template <typename T>
constexpr bool has_add = one_of<T, int, unsigned, unsigned long long, float, double>;
template <typename T>
constexpr bool has_sub = one_of<T, int, unsigned>;
template <typename T>
constexpr bool has_exch = one_of<T, int, unsigned, unsigned long long, float>;
template <typename T>
constexpr bool has_minmax = one_of<T, int, unsigned, unsigned long long, long long>;
template <typename T>
constexpr bool has_incdec = std::is_same_v<T, unsigned>;
template <typename T>
constexpr bool has_cas = one_of<T, int, unsigned, unsigned long long, unsigned short>;
template <typename T>
constexpr bool has_bits = one_of<T, int, unsigned, long long, unsigned long long>;

// SCOPE 0: the plain form, 1: _block, 2: _system.
#define SCOPED(fn, ...)                                                           \
  (scope == 0 ? fn(__VA_ARGS__) : scope == 1 ? fn##_block(__VA_ARGS__) : fn##_system(__VA_ARGS__))
#define PLAIN(fn, ...) fn(__VA_ARGS__)

// Thread i applies case i to cells[i] (set to the case's initial value first) and stores
// what the atomic returned in olds[i].
template <typename T>
QELCU_KERNEL void atomic_cases_kf(const atomic_case<T>* cases, int n, int scope, T* cells,
                                  T* olds) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const atomic_case<T> c = cases[i];
  T* p = &cells[i];
  *p = c.initial;
  T old = c.initial;
  switch (c.op) {
    case aop::add:
      if constexpr (has_add<T>) old = SCOPED(atomicAdd, p, c.operand);
      break;
    case aop::sub:
      if constexpr (has_sub<T>) old = SCOPED(atomicSub, p, c.operand);
      break;
    case aop::exch:
      if constexpr (has_exch<T>) old = SCOPED(atomicExch, p, c.operand);
      break;
    case aop::min:
      if constexpr (has_minmax<T>) old = SCOPED(atomicMin, p, c.operand);
      break;
    case aop::max:
      if constexpr (has_minmax<T>) old = SCOPED(atomicMax, p, c.operand);
      break;
    case aop::inc:
      if constexpr (has_incdec<T>) old = SCOPED(atomicInc, p, c.operand);
      break;
    case aop::dec:
      if constexpr (has_incdec<T>) old = SCOPED(atomicDec, p, c.operand);
      break;
    case aop::cas:
      if constexpr (std::is_same_v<T, unsigned short>) {
        old = PLAIN(atomicCAS, p, c.compare, c.operand);
      } else if constexpr (has_cas<T>) {
        old = SCOPED(atomicCAS, p, c.compare, c.operand);
      }
      break;
    case aop::and_:
      if constexpr (has_bits<T>) old = SCOPED(atomicAnd, p, c.operand);
      break;
    case aop::or_:
      if constexpr (has_bits<T>) old = SCOPED(atomicOr, p, c.operand);
      break;
    case aop::xor_:
      if constexpr (has_bits<T>) old = SCOPED(atomicXor, p, c.operand);
      break;
  }
  olds[i] = old;
}
#undef SCOPED
#undef PLAIN

template <typename T>
std::string show(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    char text[64];
    std::snprintf(text, sizeof text, "%a", static_cast<double>(v));
    return text;
  } else {
    return std::to_string(v);
  }
}

// Runs the table in the plain form and, where the type has them, the scoped forms, and
// compares bit for bit (a float's sign of zero counts).
template <typename T>
void check_cases(const std::vector<atomic_case<T>>& table) {
  const int n = static_cast<int>(table.size());
  const buffer<atomic_case<T>> cases(table);
  const int scopes = std::is_same_v<T, unsigned short> ? 1 : 3;
  for (int scope = 0; scope < scopes; ++scope) {
    SCOPED_TRACE("scope " + std::to_string(scope));
    buffer<T> cells(table.size());
    buffer<T> olds(table.size());
    qelcuda::launch_kernel(2, 16, atomic_cases_kf<T>, cases.get(), n, scope, cells.get(),
                           olds.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<T> stored = cells.read();
    const std::vector<T> old = olds.read();
    for (int i = 0; i < n; ++i) {
      const atomic_case<T>& c = table[static_cast<std::size_t>(i)];
      SCOPED_TRACE("case " + std::to_string(i) + ": op " + std::to_string(static_cast<int>(c.op)) +
                   " initial " + show(c.initial) + " operand " + show(c.operand));
      EXPECT_EQ(std::memcmp(&old[static_cast<std::size_t>(i)], &c.old, sizeof(T)), 0)
          << "returned " << show(old[static_cast<std::size_t>(i)]) << ", want " << show(c.old);
      EXPECT_EQ(std::memcmp(&stored[static_cast<std::size_t>(i)], &c.stored, sizeof(T)), 0)
          << "left " << show(stored[static_cast<std::size_t>(i)]) << ", want " << show(c.stored);
    }
  }
}

TEST(KernelAtomics, IntKnownAnswers) {
  check_cases<int>({
      {aop::add, 5, 3, 0, 5, 8},
      {aop::add, INT_MAX, 1, 0, INT_MAX, INT_MIN},
      {aop::add, -4, -6, 0, -4, -10},
      {aop::sub, 5, 7, 0, 5, -2},
      {aop::sub, INT_MIN, 1, 0, INT_MIN, INT_MAX},
      {aop::exch, 5, 9, 0, 5, 9},
      {aop::min, -3, 2, 0, -3, -3},
      {aop::min, 4, -10, 0, 4, -10},
      {aop::max, -3, 2, 0, -3, 2},
      {aop::max, INT_MIN, -1, 0, INT_MIN, -1},
      {aop::cas, 7, 1, 7, 7, 1},
      {aop::cas, 7, 1, 6, 7, 7},
      {aop::and_, 0xc, 0xa, 0, 0xc, 0x8},
      {aop::and_, -1, 0xff, 0, -1, 0xff},
      {aop::or_, 0xc, 0xa, 0, 0xc, 0xe},
      {aop::or_, INT_MIN, 1, 0, INT_MIN, INT_MIN + 1},
      {aop::xor_, 0xc, 0xa, 0, 0xc, 0x6},
      {aop::xor_, -1, INT_MAX, 0, -1, INT_MIN},
  });
}

TEST(KernelAtomics, UnsignedKnownAnswers) {
  constexpr unsigned kMax = 0xffffffffu;
  check_cases<unsigned>({
      {aop::add, kMax, 2u, 0u, kMax, 1u},
      {aop::sub, 0u, 1u, 0u, 0u, kMax},
      {aop::exch, 1u, kMax, 0u, 1u, kMax},
      // Unsigned order: 0x80000000 is large, not negative.
      {aop::min, 0x80000000u, 1u, 0u, 0x80000000u, 1u},
      {aop::max, 1u, 0x80000000u, 0u, 1u, 0x80000000u},
      {aop::max, kMax, 0u, 0u, kMax, kMax},
      // atomicInc stores (old >= v) ? 0 : old + 1.
      {aop::inc, 3u, 5u, 0u, 3u, 4u},
      {aop::inc, 4u, 5u, 0u, 4u, 5u},
      {aop::inc, 5u, 5u, 0u, 5u, 0u},
      {aop::inc, 7u, 5u, 0u, 7u, 0u},
      {aop::inc, 0u, 0u, 0u, 0u, 0u},
      {aop::inc, kMax - 1u, kMax, 0u, kMax - 1u, kMax},
      {aop::inc, kMax, kMax, 0u, kMax, 0u},
      // atomicDec stores (old == 0 || old > v) ? v : old - 1.
      {aop::dec, 3u, 5u, 0u, 3u, 2u},
      {aop::dec, 5u, 5u, 0u, 5u, 4u},
      {aop::dec, 0u, 5u, 0u, 0u, 5u},
      {aop::dec, 7u, 5u, 0u, 7u, 5u},
      {aop::dec, 1u, 0u, 0u, 1u, 0u},
      {aop::dec, 0u, 0u, 0u, 0u, 0u},
      {aop::dec, 1u, 1u, 0u, 1u, 0u},
      {aop::cas, kMax, 3u, kMax, kMax, 3u},
      {aop::cas, kMax, 3u, 0u, kMax, kMax},
      {aop::and_, 0xf0f0f0f0u, 0xff00ff00u, 0u, 0xf0f0f0f0u, 0xf000f000u},
      {aop::or_, 0xf0f0f0f0u, 0x0f000000u, 0u, 0xf0f0f0f0u, 0xfff0f0f0u},
      {aop::xor_, 0xf0f0f0f0u, kMax, 0u, 0xf0f0f0f0u, 0x0f0f0f0fu},
  });
}

TEST(KernelAtomics, UnsignedLongLongKnownAnswers) {
  using ull = unsigned long long;
  constexpr ull kMax = ~0ull;
  constexpr ull kHigh = 1ull << 63;
  check_cases<ull>({
      {aop::add, 0xffffffffull, 1ull, 0ull, 0xffffffffull, 0x100000000ull},
      {aop::add, kMax, 1ull, 0ull, kMax, 0ull},
      {aop::exch, 1ull, kHigh | 5ull, 0ull, 1ull, kHigh | 5ull},
      {aop::min, 1ull << 40, 3ull, 0ull, 1ull << 40, 3ull},
      {aop::min, 3ull, kHigh, 0ull, 3ull, 3ull},
      {aop::max, 1ull, kHigh, 0ull, 1ull, kHigh},
      {aop::cas, 1ull << 40, 9ull, 1ull << 40, 1ull << 40, 9ull},
      {aop::cas, 1ull << 40, 9ull, 1ull << 41, 1ull << 40, 1ull << 40},
      {aop::and_, kMax, kHigh | 1ull, 0ull, kMax, kHigh | 1ull},
      {aop::or_, 1ull << 33, 1ull, 0ull, 1ull << 33, (1ull << 33) | 1ull},
      {aop::xor_, kMax, 1ull << 50, 0ull, kMax, kMax ^ (1ull << 50)},
  });
}

TEST(KernelAtomics, LongLongKnownAnswers) {
  constexpr long long kBig = 1ll << 40;
  check_cases<long long>({
      {aop::min, -kBig, 5ll, 0ll, -kBig, -kBig},
      {aop::min, 5ll, LLONG_MIN, 0ll, 5ll, LLONG_MIN},
      {aop::max, -1ll, -kBig, 0ll, -1ll, -1ll},
      {aop::max, LLONG_MIN, kBig, 0ll, LLONG_MIN, kBig},
      {aop::and_, -1ll, kBig | 3ll, 0ll, -1ll, kBig | 3ll},
      {aop::or_, LLONG_MIN, 1ll, 0ll, LLONG_MIN, LLONG_MIN + 1ll},
      {aop::xor_, -1ll, LLONG_MAX, 0ll, -1ll, LLONG_MIN},
  });
}

TEST(KernelAtomics, FloatKnownAnswers) {
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  float nan_bits;
  const std::uint32_t payload = 0x7fc00001u;
  std::memcpy(&nan_bits, &payload, sizeof nan_bits);
  check_cases<float>({
      {aop::add, 1.5f, 2.25f, 0.0f, 1.5f, 3.75f},
      {aop::add, 1.0f, 1e-8f, 0.0f, 1.0f, 1.0f},
      {aop::add, max, max, 0.0f, max, inf},
      {aop::add, -0.0f, -0.0f, 0.0f, -0.0f, -0.0f},
      {aop::add, 0.0f, -0.0f, 0.0f, 0.0f, 0.0f},
      {aop::add, -0.0f, 0.0f, 0.0f, -0.0f, 0.0f},
      {aop::add, 3.0f, -3.0f, 0.0f, 3.0f, 0.0f},
      {aop::exch, 2.5f, -7.0f, 0.0f, 2.5f, -7.0f},
      // An exchange moves bits: a NaN's payload and a zero's sign arrive unchanged.
      {aop::exch, 1.0f, nan_bits, 0.0f, 1.0f, nan_bits},
      {aop::exch, nan_bits, -0.0f, 0.0f, nan_bits, -0.0f},
  });
}

TEST(KernelAtomics, DoubleKnownAnswers) {
  const double inf = std::numeric_limits<double>::infinity();
  check_cases<double>({
      {aop::add, 0.1, 0.2, 0.0, 0.1, 0.30000000000000004},
      {aop::add, 1e308, 1e308, 0.0, 1e308, inf},
      {aop::add, 1.0, 0x1p-60, 0.0, 1.0, 1.0},
      {aop::add, -0.0, -0.0, 0.0, -0.0, -0.0},
      {aop::add, 0x1p52, 0.5, 0.0, 0x1p52, 0x1p52},
  });
}

TEST(KernelAtomics, UnsignedShortCompareAndSwap) {
  using us = unsigned short;
  check_cases<us>({
      {aop::cas, us{0xffff}, us{0x1234}, us{0xffff}, us{0xffff}, us{0x1234}},
      {aop::cas, us{0xffff}, us{0x1234}, us{0x7fff}, us{0xffff}, us{0xffff}},
      {aop::cas, us{0}, us{1}, us{0}, us{0}, us{1}},
  });
}

// The neighbours of a 16-bit atomicCAS keep their bytes.
QELCU_KERNEL void cas_short_kf(unsigned short* cells) {
  atomicCAS(&cells[1], static_cast<unsigned short>(0), static_cast<unsigned short>(0xbeef));
}

TEST(KernelAtomics, ShortCompareAndSwapLeavesItsNeighbours) {
  buffer<unsigned short> cells(std::vector<unsigned short>{0x1111, 0, 0x3333, 0x4444});
  qelcuda::launch_kernel(1, 1, cas_short_kf, cells.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cells.read(), (std::vector<unsigned short>{0x1111, 0xbeef, 0x3333, 0x4444}));
}

// --- known answers of the integer intrinsics ---------------------------------------------

enum class ifn : int {
  popc, popcll, clz, clzll, ffs, ffsll, brev, brevll, mul24, umul24, mulhi, umulhi, mul64hi,
  umul64hi
};

struct intrinsic_case {
  ifn fn;
  unsigned long long a, b;  // the operands' bits (the low 32 for the 32-bit functions)
  unsigned long long want;  // the result's bits, sign extended to 64 for signed results
};

constexpr unsigned long long s(long long v) { return static_cast<unsigned long long>(v); }

QELCU_KERNEL void intrinsic_kf(const intrinsic_case* cases, int n, unsigned long long* out) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= n) return;
  const intrinsic_case c = cases[i];
  const unsigned ua = static_cast<unsigned>(c.a);
  const unsigned ub = static_cast<unsigned>(c.b);
  const int ia = static_cast<int>(ua);
  const int ib = static_cast<int>(ub);
  const long long la = static_cast<long long>(c.a);
  const long long lb = static_cast<long long>(c.b);
  long long r = 0;
  switch (c.fn) {
    case ifn::popc: r = __popc(ua); break;
    case ifn::popcll: r = __popcll(c.a); break;
    case ifn::clz: r = __clz(ia); break;
    case ifn::clzll: r = __clzll(la); break;
    case ifn::ffs: r = __ffs(ia); break;
    case ifn::ffsll: r = __ffsll(la); break;
    case ifn::brev: r = static_cast<long long>(__brev(ua)); break;
    case ifn::brevll: r = static_cast<long long>(__brevll(c.a)); break;
    case ifn::mul24: r = __mul24(ia, ib); break;
    case ifn::umul24: r = static_cast<long long>(__umul24(ua, ub)); break;
    case ifn::mulhi: r = __mulhi(ia, ib); break;
    case ifn::umulhi: r = static_cast<long long>(__umulhi(ua, ub)); break;
    case ifn::mul64hi: r = __mul64hi(la, lb); break;
    case ifn::umul64hi: r = static_cast<long long>(__umul64hi(c.a, c.b)); break;
  }
  out[i] = static_cast<unsigned long long>(r);
}

TEST(KernelIntrinsics, KnownAnswers) {
  constexpr unsigned long long kHigh = 1ull << 63;
  const std::vector<intrinsic_case> table = {
      {ifn::popc, 0, 0, 0},
      {ifn::popc, 0xffffffffu, 0, 32},
      {ifn::popc, 0x80000001u, 0, 2},
      {ifn::popc, 0xf0f0u, 0, 8},
      {ifn::popcll, 0, 0, 0},
      {ifn::popcll, ~0ull, 0, 64},
      {ifn::popcll, kHigh | 1ull, 0, 2},
      {ifn::clz, 0, 0, 32},
      {ifn::clz, 1, 0, 31},
      {ifn::clz, 0x80000000u, 0, 0},
      {ifn::clz, 0x00010000u, 0, 15},
      {ifn::clz, 0xffffffffu, 0, 0},
      {ifn::clzll, 0, 0, 64},
      {ifn::clzll, 1, 0, 63},
      {ifn::clzll, kHigh, 0, 0},
      {ifn::clzll, 1ull << 32, 0, 31},
      {ifn::ffs, 0, 0, 0},
      {ifn::ffs, 1, 0, 1},
      {ifn::ffs, 0x80000000u, 0, 32},
      {ifn::ffs, 0x18u, 0, 4},
      {ifn::ffs, 0xffffffffu, 0, 1},
      {ifn::ffsll, 0, 0, 0},
      {ifn::ffsll, 1ull << 40, 0, 41},
      {ifn::ffsll, kHigh, 0, 64},
      {ifn::brev, 0, 0, 0},
      {ifn::brev, 1, 0, 0x80000000u},
      {ifn::brev, 0x12345678u, 0, 0x1e6a2c48u},
      {ifn::brev, 0xffffffffu, 0, 0xffffffffu},
      {ifn::brevll, 1, 0, kHigh},
      {ifn::brevll, 0x0123456789abcdefull, 0, 0xf7b3d591e6a2c480ull},
      // __mul24: the low 24 bits of each operand, as signed 24-bit values.
      {ifn::mul24, 3, 4, 12},
      {ifn::mul24, 0x00ffffffu, 2, s(-2)},
      {ifn::mul24, 0x007fffffu, 0x007fffffu, s(-16777215)},  // low 32 bits of 0x3fffff000001
      {ifn::mul24, 0x12000005u, 3, 15},                       // the high 8 bits are ignored
      {ifn::mul24, 0xfffffffdu, 5, s(-15)},
      {ifn::mul24, 0x00800000u, 0x00800000u, 0},              // 2^46: nothing in the low 32
      {ifn::umul24, 0x00ffffffu, 0x00ffffffu, 0xfe000001u},
      {ifn::umul24, 0xff000002u, 3, 6},
      {ifn::mulhi, 0x40000000u, 4, 1},
      {ifn::mulhi, 0xffffffffu, 1, s(-1)},
      {ifn::mulhi, 0x80000000u, 0x80000000u, 0x40000000u},
      {ifn::mulhi, 0xfffffffeu, 3, s(-1)},
      {ifn::umulhi, 0xffffffffu, 0xffffffffu, 0xfffffffeu},
      {ifn::umulhi, 0x80000000u, 2, 1},
      {ifn::umulhi, 1, 5, 0},
      {ifn::mul64hi, 1ull << 62, 4, 1},
      {ifn::mul64hi, ~0ull, 1, s(-1)},
      {ifn::mul64hi, kHigh, kHigh, 1ull << 62},
      {ifn::umul64hi, ~0ull, ~0ull, 0xfffffffffffffffeull},
      {ifn::umul64hi, kHigh, 2, 1},
      {ifn::umul64hi, 1, ~0ull, 0},
  };
  const buffer<intrinsic_case> cases(table);
  buffer<unsigned long long> out(table.size());
  qelcuda::launch_kernel(2, 32, intrinsic_kf, cases.get(), static_cast<int>(table.size()),
                         out.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<unsigned long long> got = out.read();
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(got[i], table[i].want) << "case " << i << ": function "
                                     << static_cast<int>(table[i].fn) << " of " << table[i].a
                                     << ", " << table[i].b;
  }
}

// __ldg reads what a plain load reads, for the element types kernels pass it.
QELCU_KERNEL void ldg_kf(const float* f, const double* d, const int* i, const char* c,
                         const unsigned long long* u, double* out) {
  out[0] = __ldg(&f[1]);
  out[1] = __ldg(&d[1]);
  out[2] = __ldg(&i[1]);
  out[3] = __ldg(&c[1]);
  out[4] = static_cast<double>(__ldg(&u[1]));
}

TEST(KernelIntrinsics, LdgReadsTheElement) {
  const buffer<float> f(std::vector<float>{1.0f, -2.5f});
  const buffer<double> d(std::vector<double>{1.0, 0.125});
  const buffer<int> i(std::vector<int>{1, -7});
  const buffer<char> c(std::vector<char>{'a', 'z'});
  const buffer<unsigned long long> u(std::vector<unsigned long long>{1ull, 1ull << 40});
  buffer<double> out(5);
  qelcuda::launch_kernel(1, 1, ldg_kf, f.get(), d.get(), i.get(), c.get(), u.get(), out.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(out.read(), (std::vector<double>{-2.5, 0.125, -7.0, 'z', 0x1p40}));
}

// --- contention: many blocks on the same addresses ---------------------------------------

constexpr int kBlocks = 256;
constexpr int kThreads = 128;
constexpr int kTotal = kBlocks * kThreads;

QELCU_KERNEL void histogram_kf(const unsigned* data, int n, unsigned* bins) {
  const int stride = static_cast<int>(blockDim.x * gridDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride) {
    atomicAdd(&bins[data[i]], 1u);
  }
}

struct histogram_case {
  const char* name;
  unsigned bins;
  bool one_bin;  // every value in bin 7
};

void PrintTo(const histogram_case& c, std::ostream* os) { *os << c.name; }

class KernelHistogram : public ::testing::TestWithParam<histogram_case> {};

TEST_P(KernelHistogram, MatchesTheHostHistogram) {
  const histogram_case& hc = GetParam();
  constexpr int n = 1 << 20;
  std::vector<unsigned> data(n);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (unsigned& v : data) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    v = hc.one_bin ? 7u : static_cast<unsigned>(x >> 33) % hc.bins;
  }
  std::vector<unsigned> want(hc.bins, 0);
  for (unsigned v : data) ++want[v];

  const buffer<unsigned> d_data(data);
  buffer<unsigned> d_bins(std::vector<unsigned>(hc.bins, 0));
  qelcuda::launch_kernel(kBlocks, kThreads, histogram_kf, d_data.get(), n, d_bins.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(d_bins.read(), want);
}

INSTANTIATE_TEST_SUITE_P(Distributions, KernelHistogram,
                         ::testing::Values(histogram_case{"bins256", 256, false},
                                           histogram_case{"bins4", 4, false},
                                           histogram_case{"onebin", 16, true}),
                         [](const auto& info) { return std::string(info.param.name); });

QELCU_KERNEL void add_ones_kf(float* f, double* d) {
  atomicAdd(f, 1.0f);
  atomicAdd(d, 1.0);
}

TEST(KernelAtomicContention, FloatAndDoubleSumsOfOnesAreExact) {
  buffer<float> f(std::vector<float>{0.0f});
  buffer<double> d(std::vector<double>{0.0});
  qelcuda::launch_kernel(kBlocks, kThreads, add_ones_kf, f.get(), d.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // Every partial sum is an integer below 2^24, so no addition rounds: a lost update shows.
  EXPECT_EQ(f.read()[0], static_cast<float>(kTotal));
  EXPECT_EQ(d.read()[0], static_cast<double>(kTotal));
}

// Each thread exchanges its own number (1..kTotal) in and records what it took out; every
// number, and the 0 the cell started with, must be taken out once, except the last one in.
QELCU_KERNEL void exchange_chain_kf(unsigned* cell, unsigned* taken) {
  const unsigned mine = blockIdx.x * blockDim.x + threadIdx.x + 1u;
  const unsigned old = atomicExch(cell, mine);
  atomicAdd(&taken[old], 1u);
}

TEST(KernelAtomicContention, ExchangesHandEveryValueOnOnce) {
  buffer<unsigned> cell(std::vector<unsigned>{0u});
  buffer<unsigned> taken(std::vector<unsigned>(kTotal + 1, 0u));
  qelcuda::launch_kernel(kBlocks, kThreads, exchange_chain_kf, cell.get(), taken.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const unsigned last = cell.read()[0];
  ASSERT_GE(last, 1u);
  ASSERT_LE(last, static_cast<unsigned>(kTotal));
  std::vector<unsigned> want(kTotal + 1, 1u);
  want[last] = 0u;
  EXPECT_EQ(taken.read(), want);
}

// A counter that wraps at 1000 (atomicInc), one that wraps below 0 to 999 (atomicDec), a
// compare-and-swap loop, a maximum and a minimum, all hit by every thread.
QELCU_KERNEL void counters_kf(unsigned* c) {
  const unsigned id = blockIdx.x * blockDim.x + threadIdx.x;
  atomicInc(&c[0], 999u);
  atomicDec(&c[1], 999u);
  unsigned seen = atomicAdd(&c[2], 0u);
  for (;;) {
    const unsigned old = atomicCAS(&c[2], seen, seen + 3u);
    if (old == seen) break;
    seen = old;
  }
  atomicMax(&c[3], (id * 2654435761u) % 1000003u);
  atomicMin(&c[4], (id * 2654435761u) % 1000003u);
}

TEST(KernelAtomicContention, CountersLoseNoUpdate) {
  buffer<unsigned> c(std::vector<unsigned>{0u, 0u, 0u, 0u, 0xffffffffu});
  qelcuda::launch_kernel(kBlocks, kThreads, counters_kf, c.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  unsigned want_max = 0;
  unsigned want_min = 0xffffffffu;
  for (unsigned id = 0; id < static_cast<unsigned>(kTotal); ++id) {
    const unsigned v = (id * 2654435761u) % 1000003u;
    want_max = v > want_max ? v : want_max;
    want_min = v < want_min ? v : want_min;
  }
  const unsigned total = static_cast<unsigned>(kTotal);
  const std::vector<unsigned> got = c.read();
  EXPECT_EQ(got[0], total % 1000u);
  EXPECT_EQ(got[1], (1000u - total % 1000u) % 1000u);
  EXPECT_EQ(got[2], 3u * total);
  EXPECT_EQ(got[3], want_max);
  EXPECT_EQ(got[4], want_min);
}

}  // namespace
