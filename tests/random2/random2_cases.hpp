// The five counter-based fills as one list of cases, so that every contract test runs over
// all of them: element type, element-wise draw (a QELCU_HD functor usable in kernels), host
// fill, device fill, kernel, and whether host and device values are bit-identical (the
// normal draws agree only up to the last bits of each side's log and cos).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <qelcuda/qelcurandom2.hpp>

namespace random2_test {

using std::int64_t;
using std::uint64_t;

// Low and high of the integer case: a range wider than 16 bits, with negative values.
constexpr int kLow = -1000;
constexpr int kHigh = 1000000;

struct case_randf {
  using T = float;
  static constexpr bool exact_across_sides = true;
  static constexpr const char* name = "dbuff_randf_at";
  QELCU_HD T operator()(uint64_t key, uint64_t i) const { return qelcuda::random::randf_at(key, i); }
  static int hfill(T* b, int64_t n, uint64_t key, uint64_t first) {
    return qelcuda::random::hbuff_randf_at(b, n, key, first);
  }
  static int dfill(T* b, int64_t n, uint64_t key, uint64_t first) {
    return qelcuda::random::dbuff_randf_at(b, n, key, first);
  }
  static void launch(int blocks, int threads, T* b, int64_t n, uint64_t key, uint64_t first) {
    qelcuda::launch_kernel(blocks, threads, qelcuda::random::dbuff_randf_at_kf, b, n, key, first);
  }
};

struct case_rand {
  using T = double;
  static constexpr bool exact_across_sides = true;
  static constexpr const char* name = "dbuff_rand_at";
  QELCU_HD T operator()(uint64_t key, uint64_t i) const { return qelcuda::random::rand_at(key, i); }
  static int hfill(T* b, int64_t n, uint64_t key, uint64_t first) {
    return qelcuda::random::hbuff_rand_at(b, n, key, first);
  }
  static int dfill(T* b, int64_t n, uint64_t key, uint64_t first) {
    return qelcuda::random::dbuff_rand_at(b, n, key, first);
  }
  static void launch(int blocks, int threads, T* b, int64_t n, uint64_t key, uint64_t first) {
    qelcuda::launch_kernel(blocks, threads, qelcuda::random::dbuff_rand_at_kf, b, n, key, first);
  }
};

struct case_randint {
  using T = int;
  static constexpr bool exact_across_sides = true;
  static constexpr const char* name = "dbuff_randint_at";
  QELCU_HD T operator()(uint64_t key, uint64_t i) const {
    return qelcuda::random::randint_at(kLow, kHigh, key, i);
  }
  static int hfill(T* b, int64_t n, uint64_t key, uint64_t first) {
    return qelcuda::random::hbuff_randint_at(b, n, kLow, kHigh, key, first);
  }
  static int dfill(T* b, int64_t n, uint64_t key, uint64_t first) {
    return qelcuda::random::dbuff_randint_at(b, n, kLow, kHigh, key, first);
  }
  static void launch(int blocks, int threads, T* b, int64_t n, uint64_t key, uint64_t first) {
    qelcuda::launch_kernel(blocks, threads, qelcuda::random::dbuff_randint_at_kf, b, n, kLow, kHigh,
                           key, first);
  }
};

struct case_randnf {
  using T = float;
  static constexpr bool exact_across_sides = true;
  static constexpr const char* name = "dbuff_randnf_at";
  QELCU_HD T operator()(uint64_t key, uint64_t i) const { return qelcuda::random::randnf_at(key, i); }
  static int hfill(T* b, int64_t n, uint64_t key, uint64_t first) {
    return qelcuda::random::hbuff_randnf_at(b, n, key, first);
  }
  static int dfill(T* b, int64_t n, uint64_t key, uint64_t first) {
    return qelcuda::random::dbuff_randnf_at(b, n, key, first);
  }
  static void launch(int blocks, int threads, T* b, int64_t n, uint64_t key, uint64_t first) {
    qelcuda::launch_kernel(blocks, threads, qelcuda::random::dbuff_randnf_at_kf, b, n, key, first);
  }
};

struct case_randn {
  using T = double;
  static constexpr bool exact_across_sides = true;
  static constexpr const char* name = "dbuff_randn_at";
  QELCU_HD T operator()(uint64_t key, uint64_t i) const { return qelcuda::random::randn_at(key, i); }
  static int hfill(T* b, int64_t n, uint64_t key, uint64_t first) {
    return qelcuda::random::hbuff_randn_at(b, n, key, first);
  }
  static int dfill(T* b, int64_t n, uint64_t key, uint64_t first) {
    return qelcuda::random::dbuff_randn_at(b, n, key, first);
  }
  static void launch(int blocks, int threads, T* b, int64_t n, uint64_t key, uint64_t first) {
    qelcuda::launch_kernel(blocks, threads, qelcuda::random::dbuff_randn_at_kf, b, n, key, first);
  }
};

using all_cases = ::testing::Types<case_randf, case_rand, case_randint, case_randnf, case_randn>;

// The element-wise draws at first, first + 1, ... computed on the host.
template <typename Case>
std::vector<typename Case::T> host_draws(int64_t n, uint64_t key, uint64_t first) {
  std::vector<typename Case::T> out(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) out[i] = Case{}(key, first + static_cast<uint64_t>(i));
  return out;
}

// Index of the first element whose bytes differ, or -1.
template <typename T>
int64_t first_difference(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return static_cast<int64_t>(i);
  return -1;
}

// (key, first index) pairs the contract tests run with: small, beyond 2^40, and a range
// that wraps around 2^64 (the normal draws' doubled indices wrap as well).
struct start_point {
  uint64_t key;
  uint64_t first;
};
inline const std::vector<start_point>& start_points() {
  static const std::vector<start_point> points = {
      {1, 0},
      {0xDEADBEEFCAFEF00DULL, (1ULL << 40) - 3},
      {0, ~0ULL - 1000},
  };
  return points;
}

}  // namespace random2_test
