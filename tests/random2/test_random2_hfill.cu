// Host fills of counter-based draws: the same buffer for every injected worker count and
// every runner count, equal to the element-wise draws, and pieces equal to slices of longer
// fills; the persistent pool: created on first need, sized to the usable CPUs, reused,
// complete buffers when a worker cannot be started, asleep when idle, rebuilt after fork.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <qelcuda/qelcu_cputhreading.hpp>
#include <qelcuda/qelcu_util.hpp>
#include <qelcuda/qelcurandom2.hpp>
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
namespace qt = qelcuda::util::cputhreading_testing;
using qelcuda::random::randat_testing::limit_vector_bits;

template <typename Case>
class Random2HostFill : public ::testing::Test {
 protected:
  void TearDown() override {
    qelcpu_cputhreading_set_concurrency(-1);
    limit_vector_bits(-1);
    fail_worker_start(0);
    qt::force_runners(0);
    qt::set_usable_cpus(-1);
    qt::fail_thread_starts(0, 0);
  }
};
TYPED_TEST_SUITE(Random2HostFill, all_cases);

TYPED_TEST(Random2HostFill, SameBufferForEveryRunnerCount) {
  using Case = TypeParam;
  using T = typename Case::T;
  const int64_t n = 13 * 1024 + 77;
  const std::vector<T> expected = host_draws<Case>(n, 99, 12345);
  use_workers(13);
  qt::set_usable_cpus(16);
  for (int t = 1; t <= 13; ++t) {
    SCOPED_TRACE(::testing::Message() << t << " runners");
    qt::force_runners(t);
    std::vector<T> buf = poisoned<T>(n + 1);
    ASSERT_EQ(Case::hfill(buf.data() + 1, n, 99, 12345), qelcuda::qelcu_success);
    const std::vector<T> got(buf.begin() + 1, buf.end());
    EXPECT_EQ(first_difference(got, expected), -1);
    EXPECT_LE(qt::pool_workers(), 15);
  }
}

TYPED_TEST(Random2HostFill, WorkerThatCannotStartAtEachPositionIsCoveredByTheCaller) {
  using Case = TypeParam;
  using T = typename Case::T;
  const int64_t n = 7 * 1024 + 9;
  const std::vector<T> expected = host_draws<Case>(n, 5, 77);
  use_workers(7);
  qt::set_usable_cpus(8);
  for (int t = 2; t <= 7; ++t) {
    for (int k = 1; k <= t; ++k) {  // k == t: every start refused
      SCOPED_TRACE(::testing::Message() << t << " runners, refused start " << k);
      qt::reset_pool();
      qt::force_runners(t);
      if (k == t) {
        qt::fail_thread_starts(1, t);
      } else {
        qt::fail_thread_starts(k, 1);
      }
      std::vector<T> buf = poisoned<T>(n);
      EXPECT_EQ(Case::hfill(buf.data(), n, 5, 77), qelcuda::qelcu_success);
      EXPECT_EQ(first_difference(buf, expected), -1);
      // The pool stops growing at the refused start.
      EXPECT_EQ(qt::pool_workers(), k == t ? 0 : k - 1);
    }
  }
}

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
  // Unaligned starts and lengths that leave tails after the vector runs of 8 and 16 lanes,
  // one worker and several.
  struct layout {
    int workers;
    int64_t offset;
    int64_t n;
  };
  for (const layout l : {layout{1, 3, 1013}, layout{1, 0, 8}, layout{1, 1, 7}, layout{1, 0, 16},
                         layout{1, 2, 15}, layout{1, 1, 33},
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

// Large enough for the streaming stores (past the last-level cache), at an unaligned start.
TEST(Random2HostFillLarge, StreamingStoresGiveTheElementDraws) {
  const int64_t n = (int64_t{80} << 20) / 4 + 13;  // 80 MB of floats
  std::vector<float> buf(static_cast<std::size_t>(n + 1), -1.0f);
  ASSERT_EQ(qelcuda::random::hbuff_randf_at(buf.data() + 1, n, 42, 7), qelcuda::qelcu_success);
  EXPECT_EQ(buf[0], -1.0f);
  for (int64_t i = 0; i < n; ++i) {
    ASSERT_EQ(buf[static_cast<std::size_t>(i + 1)], qelcuda::random::randf_at(42, 7 + static_cast<uint64_t>(i)))
        << i;
  }
  std::vector<int> ints(static_cast<std::size_t>(n));
  ASSERT_EQ(qelcuda::random::hbuff_randint_at(ints.data(), n, -9, 9, 3, 0), qelcuda::qelcu_success);
  for (int64_t i = 0; i < n; i += 997) ASSERT_EQ(ints[static_cast<std::size_t>(i)], qelcuda::random::randint_at(-9, 9, 3, static_cast<uint64_t>(i)));
  ASSERT_EQ(ints[static_cast<std::size_t>(n - 1)], qelcuda::random::randint_at(-9, 9, 3, static_cast<uint64_t>(n - 1)));
  // The normals' vector paths stream as well; every element of the first and last lines
  // (the unaligned head, the tail) and a sample between.
  auto sampled = [n](int64_t i) { return i < 64 || i >= n - 64 || i % 997 == 0; };
  ASSERT_EQ(qelcuda::random::hbuff_randnf_at(buf.data() + 1, n, 5, 11), qelcuda::qelcu_success);
  EXPECT_EQ(buf[0], -1.0f);
  for (int64_t i = 0; i < n; ++i) {
    if (!sampled(i)) continue;
    ASSERT_EQ(buf[static_cast<std::size_t>(i + 1)], qelcuda::random::randnf_at(5, 11 + static_cast<uint64_t>(i)))
        << i;
  }
  const int64_t nd = (int64_t{80} << 20) / 8 + 5;
  std::vector<double> dbl(static_cast<std::size_t>(nd + 1), -1.0);
  ASSERT_EQ(qelcuda::random::hbuff_randn_at(dbl.data() + 1, nd, 6, 0), qelcuda::qelcu_success);
  EXPECT_EQ(dbl[0], -1.0);
  for (int64_t i = 0; i < nd; ++i) {
    if (i >= 64 && i < nd - 64 && i % 997 != 0) continue;
    ASSERT_EQ(dbl[static_cast<std::size_t>(i + 1)], qelcuda::random::randn_at(6, static_cast<uint64_t>(i))) << i;
  }
}

// ---- the pool ---------------------------------------------------------------------------

class Random2Pool : public ::testing::Test {
 protected:
  void SetUp() override { qt::reset_pool(); }
  void TearDown() override {
    qelcpu_cputhreading_set_concurrency(-1);
    qt::force_runners(0);
    qt::set_usable_cpus(-1);
    qt::fail_thread_starts(0, 0);
  }
  static bool fill_and_check(int64_t n, uint64_t key) {
    std::vector<double> buf(static_cast<std::size_t>(n), -1.0);
    if (qelcuda::random::hbuff_rand_at(buf.data(), n, key, 0) != qelcuda::qelcu_success) return false;
    for (int64_t i = 0; i < n; ++i) {
      if (buf[static_cast<std::size_t>(i)] != qelcuda::random::rand_at(key, static_cast<uint64_t>(i))) return false;
    }
    return true;
  }
};

TEST_F(Random2Pool, CreatedOnFirstNeedSizedToTheUsableCpusAndReused) {
  use_workers(13);
  qt::set_usable_cpus(6);
  // A small fill starts nothing.
  ASSERT_TRUE(fill_and_check(5000, 1));
  EXPECT_EQ(qt::pool_workers(), 0);
  // The first threaded fill starts the workers it needs; never more than the usable CPUs
  // less the calling thread.
  qt::force_runners(3);
  const long long before = qt::threads_started();
  ASSERT_TRUE(fill_and_check(20000, 2));
  EXPECT_EQ(qt::pool_workers(), 2);
  qt::force_runners(13);
  ASSERT_TRUE(fill_and_check(20000, 3));
  EXPECT_EQ(qt::pool_workers(), 5);
  EXPECT_EQ(qt::threads_started() - before, 5);
  // Later fills reuse them.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(fill_and_check(20000, 4 + static_cast<uint64_t>(i)));
  EXPECT_EQ(qt::threads_started() - before, 5);
  EXPECT_EQ(qt::pool_workers(), 5);
}

TEST_F(Random2Pool, IdleWorkersSleep) {
  use_workers(13);
  qt::set_usable_cpus(8);
  qt::force_runners(8);
  ASSERT_TRUE(fill_and_check(30000, 9));
  ASSERT_EQ(qt::pool_workers(), 7);
  // Seven idle workers over 300 ms of wall time: asleep, they use (next to) no processor
  // time; spinning, they would use about two seconds of it.
  const double cpu0 = qelcuda::util::time_msec();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double used = qelcuda::util::time_msec() - cpu0;
  EXPECT_LT(used, 100.0);
}

// After fork the child has none of the parent's workers: its threaded fills build a pool
// of their own and are exact, and the child exits normally with its pool alive.
TEST_F(Random2Pool, ForkedChildRebuildsThePoolAndExits) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts threads";
#endif
#if defined(__SANITIZE_ADDRESS__)
  // Its allocator takes no lock around fork: a parent's thread still starting up (in the
  // sanitizer's own allocation) leaves the child's allocator locked for good.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while threads start";
#endif
  use_workers(13);
  qt::set_usable_cpus(4);
  qt::force_runners(4);
  ASSERT_TRUE(fill_and_check(30000, 10));
  ASSERT_EQ(qt::pool_workers(), 3);
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    int code = 0;
    if (qt::pool_workers() != 0) code = 2;
    if (!fill_and_check(30000, 11)) code = 3;
    if (qt::pool_workers() != 3) code = 4;
    std::exit(code);  // static destructors and exit handlers run with the pool alive
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's pool is untouched.
  EXPECT_EQ(qt::pool_workers(), 3);
  EXPECT_TRUE(fill_and_check(30000, 12));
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
