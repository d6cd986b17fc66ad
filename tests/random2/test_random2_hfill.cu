// Host fills of counter-based draws: the same buffer for every injected worker count, equal
// to the element-wise draws, and pieces equal to slices of longer fills.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qelcu_cputhreading.hpp"
#include "qelcurandom2.hpp"
#include "random2_cases.hpp"

namespace {

using namespace random2_test;
using qelcuda::util::qelcpu_cputhreading_set_concurrency;
using qelcuda::util::qelcpu_cputhreading_threadplan;

template <typename T>
std::vector<T> poisoned(int64_t n) {
  std::vector<T> v(static_cast<std::size_t>(n));
  if (!v.empty()) std::memset(v.data(), 0xA5, sizeof(T) * v.size());
  return v;
}

// h hardware threads give min(n / 1024, h - 2) workers.
void use_workers(int w) { qelcpu_cputhreading_set_concurrency(w + 2); }

using qelcuda::random::randat_testing::fail_worker_start;
using qelcuda::random::randat_testing::limit_vector_bits;

template <typename Case>
class Random2HostFill : public ::testing::Test {
 protected:
  void TearDown() override {
    qelcpu_cputhreading_set_concurrency(-1);
    limit_vector_bits(-1);
    fail_worker_start(0);
  }
};
TYPED_TEST_SUITE(Random2HostFill, all_cases);

TYPED_TEST(Random2HostFill, SameBufferForEveryWorkerCount) {
  using Case = TypeParam;
  using T = typename Case::T;
  const int64_t n = 2 * 13 * 1024 + 37;  // not a multiple of any worker count below
  for (const start_point& p : start_points()) {
    SCOPED_TRACE(::testing::Message() << std::hex << "key 0x" << p.key << " first 0x" << p.first);
    const std::vector<T> expected = host_draws<Case>(n, p.key, p.first);
    for (int w : {1, 2, 3, 7, 13}) {
      SCOPED_TRACE(::testing::Message() << std::dec << w << " workers");
      use_workers(w);
      ASSERT_EQ(qelcpu_cputhreading_threadplan(static_cast<int>(n)), w);
      std::vector<T> buf = poisoned<T>(n);
      ASSERT_EQ(Case::hfill(buf.data(), n, p.key, p.first), qelcuda::qelcu_success);
      EXPECT_EQ(first_difference(buf, expected), -1);
    }
  }
}

TYPED_TEST(Random2HostFill, SameBufferAtEveryVectorWidth) {
  using Case = TypeParam;
  using T = typename Case::T;
  // Unaligned starts and lengths that leave tails after the vector runs, one worker and
  // several.
  struct layout {
    int workers;
    int64_t offset;
    int64_t n;
  };
  for (const layout l : {layout{1, 3, 1013}, layout{1, 0, 8}, layout{1, 1, 7},
                         layout{7, 5, 2 * 13 * 1024 + 37}}) {
    for (const start_point& p : start_points()) {
      const std::vector<T> expected = host_draws<Case>(l.n, p.key, p.first);
      for (int bits : {0, 256, 512}) {
        const int used = limit_vector_bits(bits);
        if (used != bits) continue;  // the processor lacks this width
        SCOPED_TRACE(::testing::Message() << bits << " bits, " << l.workers << " workers, n "
                                          << l.n << ", key " << p.key);
        use_workers(l.workers);
        std::vector<T> buf = poisoned<T>(l.offset + l.n + 3);
        ASSERT_EQ(Case::hfill(buf.data() + l.offset, l.n, p.key, p.first), qelcuda::qelcu_success);
        const std::vector<T> got(buf.begin() + l.offset, buf.begin() + l.offset + l.n);
        EXPECT_EQ(first_difference(got, expected), -1);
        // Nothing written outside the range.
        const std::vector<T> before(buf.begin(), buf.begin() + l.offset);
        const std::vector<T> after(buf.begin() + l.offset + l.n, buf.end());
        EXPECT_EQ(first_difference(before, poisoned<T>(l.offset)), -1);
        EXPECT_EQ(first_difference(after, poisoned<T>(3)), -1);
      }
    }
  }
}

TYPED_TEST(Random2HostFill, WorkerThatCannotStartIsFilledByTheCaller) {
  using Case = TypeParam;
  using T = typename Case::T;
  const int64_t n = 13 * 1024 + 5;
  const std::vector<T> expected = host_draws<Case>(n, 8, 1000);
  for (int k : {1, 3, 6}) {
    SCOPED_TRACE(::testing::Message() << "worker " << k << " refused");
    use_workers(7);
    fail_worker_start(k);
    std::vector<T> buf = poisoned<T>(n);
    EXPECT_EQ(Case::hfill(buf.data(), n, 8, 1000), qelcuda::qelcu_success);
    EXPECT_EQ(first_difference(buf, expected), -1);
  }
}

TYPED_TEST(Random2HostFill, PieceEqualsSliceOfLongerFill) {
  using Case = TypeParam;
  using T = typename Case::T;
  const uint64_t key = 0xDEADBEEFCAFEF00DULL, k = (1ULL << 40) + 5;
  use_workers(7);
  std::vector<T> whole = poisoned<T>(40000);
  ASSERT_EQ(Case::hfill(whole.data(), 40000, key, k), qelcuda::qelcu_success);
  use_workers(3);
  std::vector<T> piece = poisoned<T>(30001);
  ASSERT_EQ(Case::hfill(piece.data(), 30001, key, k + 4321), qelcuda::qelcu_success);
  const std::vector<T> slice(whole.begin() + 4321, whole.begin() + 4321 + 30001);
  EXPECT_EQ(first_difference(piece, slice), -1);
}

TYPED_TEST(Random2HostFill, SmallAndEmptyBuffers) {
  using Case = TypeParam;
  using T = typename Case::T;
  use_workers(13);
  // Below the planner's threshold: one worker, the same draws.
  std::vector<T> small = poisoned<T>(1024);
  ASSERT_EQ(Case::hfill(small.data(), 1024, 3, 7), qelcuda::qelcu_success);
  EXPECT_EQ(first_difference(small, host_draws<Case>(1024, 3, 7)), -1);

  std::vector<T> untouched = poisoned<T>(8);
  EXPECT_EQ(Case::hfill(untouched.data(), 0, 3, 7), qelcuda::qelcu_success);
  EXPECT_EQ(Case::hfill(untouched.data(), -8, 3, 7), qelcuda::qelcu_success);
  EXPECT_EQ(first_difference(untouched, poisoned<T>(8)), -1);
  EXPECT_EQ(Case::hfill(nullptr, 0, 3, 7), qelcuda::qelcu_success);
  EXPECT_EQ(Case::hfill(nullptr, 5000, 3, 7), qelcuda::qelcu_failure);
}

class Random2HostFillInt : public ::testing::Test {
 protected:
  void TearDown() override { qelcpu_cputhreading_set_concurrency(-1); }
};

TEST_F(Random2HostFillInt, EmptyRangeFillsLow) {
  use_workers(5);
  std::vector<int> buf(20000, 1);
  EXPECT_EQ(qelcuda::random::hbuff_randint_at(buf.data(), 20000, 42, 42, 1, 0),
            qelcuda::qelcu_success);
  for (int v : buf) ASSERT_EQ(v, 42);
  EXPECT_EQ(qelcuda::random::hbuff_randint_at(buf.data(), 20000, 42, -42, 1, 0),
            qelcuda::qelcu_success);
  for (int v : buf) ASSERT_EQ(v, 42);
}

}  // namespace
