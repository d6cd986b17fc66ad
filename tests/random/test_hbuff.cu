// Threaded host fills: the layout of the workers' blocks with injected worker counts (the
// planner is told how many hardware threads to assume, so the cases do not depend on the
// machine), the caller's state after the call, the vector paths against element-by-element
// draws, and a worker that cannot be started.
#include <gtest/gtest.h>
#include <dirent.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qelcu_common.hpp"
#include "qelcu_cputhreading.hpp"
#include "qelcurandom1.hpp"
#include "qelcurandom1_hbuff.hpp"

namespace {

using qelcuda::random::xs64ss_state;
namespace qr = qelcuda::random;
namespace qu = qelcuda::util;

constexpr int kBig = 16777216;

// Number of threads of this process.
int thread_count_now() {
  int count = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(d);
  return count;
}

// The thread count once it has settled at or below EXPECTED (a joined thread can stay
// listed for a moment after the join returns), waiting at most two seconds.
int thread_count_settled(int expected) {
  int count = thread_count_now();
  for (int i = 0; i < 200 && count > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = thread_count_now();
  }
  return count;
}

class HostFill : public ::testing::Test {
 protected:
  void TearDown() override {
    qu::qelcpu_cputhreading_set_concurrency(-1);
    qr::hbuff_testing::limit_vector_bits(-1);
    qr::hbuff_testing::fail_worker_start(0);
  }
  // Makes the planner see H hardware threads and checks it now plans W workers for N.
  static void plan(int h, int n, int w) {
    qu::qelcpu_cputhreading_set_concurrency(h);
    ASSERT_EQ(qu::qelcpu_cputhreading_threadplan(n), w) << "h " << h << " n " << n;
  }
};

// The documented layout, built from the draws themselves: w <= 1 draws everything from S;
// otherwise worker k draws its block from S passed through rand_state_increment(k, ...).
template <typename T, typename Draw>
std::vector<T> expected_fill(int n, int w, xs64ss_state s, Draw draw, xs64ss_state* after) {
  std::vector<T> out(n > 0 ? static_cast<std::size_t>(n) : 0u);
  if (w <= 1) {
    for (int i = 0; i < n; ++i) out[i] = draw(&s);
    *after = s;
    return out;
  }
  std::int64_t block = n / w;
  if (block < 1) block = 1;
  for (int k = 0; k < w; ++k) {
    xs64ss_state st = s;
    qr::rand_state_increment(k, &st);
    const std::int64_t start = k * block;
    const std::int64_t end = k == w - 1 ? n : std::min<std::int64_t>(start + block, n);
    for (std::int64_t i = start; i < end; ++i) out[i] = draw(&st);
  }
  qr::rand_state_increment(w, &s);
  *after = s;
  return out;
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

template <typename T>
std::int64_t first_difference(const std::vector<T>& a, const std::vector<T>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return static_cast<std::int64_t>(i);
  }
  return -1;
}

// One fill and its element draw, for the tables below.
template <typename T>
struct fill_case {
  const char* name;
  std::function<int(T*, int, xs64ss_state*)> fill;
  std::function<T(xs64ss_state*)> draw;
};

template <typename T>
void check_layout(const fill_case<T>& c, int n, int w, std::uint32_t seed) {
  SCOPED_TRACE(std::string(c.name) + " n " + std::to_string(n) + " w " + std::to_string(w));
  const xs64ss_state start(seed);
  xs64ss_state want_after;
  const std::vector<T> want = expected_fill<T>(n, w, start, c.draw, &want_after);
  std::vector<T> got(want.size());
  xs64ss_state st = start;
  ASSERT_EQ(c.fill(got.data(), n, &st), qelcuda::qelcu_success);
  EXPECT_EQ(first_difference(got, want), -1);
  EXPECT_EQ(st, want_after);
}

std::vector<fill_case<float>> float_cases() {
  return {{"hbuff_randf", qr::hbuff_randf, [](xs64ss_state* s) { return qr::randf(s); }},
          {"hbuff_randnf", qr::hbuff_randnf, [](xs64ss_state* s) { return qr::randnf(s); }}};
}

std::vector<fill_case<double>> double_cases() {
  return {{"hbuff_rand", qr::hbuff_rand, [](xs64ss_state* s) { return qr::rand(s); }},
          {"hbuff_randn", qr::hbuff_randn, [](xs64ss_state* s) { return qr::randn(s); }}};
}

fill_case<int> randint_case(int low, int high) {
  return {"hbuff_randint",
          [low, high](int* b, int n, xs64ss_state* s) { return qr::hbuff_randint(b, n, low, high, s); },
          [low, high](xs64ss_state* s) { return qr::randint(low, high, s); }};
}

// ---- layout with 1, 6 and 13 workers ----------------------------------------------------

struct worker_plan {
  int hardware;
  int workers;
};

class HostFillWorkers : public HostFill, public ::testing::WithParamInterface<worker_plan> {};

TEST_P(HostFillWorkers, UniformAndIntegerFillsFollowTheLayout) {
  const worker_plan p = GetParam();
  plan(p.hardware, kBig, p.workers);
  check_layout(float_cases()[0], kBig, p.workers, 1u);
  check_layout(double_cases()[0], kBig, p.workers, 2u);
  check_layout(randint_case(0, 10), kBig, p.workers, 3u);
}

TEST_P(HostFillWorkers, NormalFillsFollowTheLayout) {
  const worker_plan p = GetParam();
  const int n = 2000003;
  plan(p.hardware, n, p.workers);
  check_layout(float_cases()[1], n, p.workers, 4u);
  check_layout(double_cases()[1], n, p.workers, 5u);
}

TEST_P(HostFillWorkers, BlockStartsHoldTheFirstDrawOfEachWorkerState) {
  const worker_plan p = GetParam();
  plan(p.hardware, kBig, p.workers);
  std::vector<float> buf(kBig);
  const xs64ss_state start(77u);
  xs64ss_state st = start;
  ASSERT_EQ(qr::hbuff_randf(buf.data(), kBig, &st), qelcuda::qelcu_success);
  if (p.workers == 1) {
    xs64ss_state s = start;
    EXPECT_EQ(buf[0], qr::randf(&s));
    return;
  }
  const int block = kBig / p.workers;
  for (int k = 0; k < p.workers; ++k) {
    xs64ss_state s = start;
    qr::rand_state_increment(k, &s);
    EXPECT_EQ(buf[static_cast<std::size_t>(k) * block], qr::randf(&s)) << "worker " << k;
  }
  xs64ss_state after = start;
  qr::rand_state_increment(p.workers, &after);
  EXPECT_EQ(st, after);
}

INSTANTIATE_TEST_SUITE_P(Plans, HostFillWorkers,
                         ::testing::Values(worker_plan{3, 1}, worker_plan{8, 6}, worker_plan{15, 13}),
                         [](const ::testing::TestParamInfo<worker_plan>& i) {
                           return "w" + std::to_string(i.param.workers);
                         });

TEST_F(HostFill, SixWorkersSplitSixteenMillionAsDocumented) {
  plan(8, kBig, 6);
  // block = 2,796,202; workers 0..4 take that many, worker 5 the remaining 2,796,206.
  std::vector<int> buf(kBig, -1);
  xs64ss_state st(9u);
  ASSERT_EQ(qr::hbuff_randint(buf.data(), kBig, 0, 10, &st), qelcuda::qelcu_success);
  const xs64ss_state start(9u);
  for (int k = 0; k < 6; ++k) {
    const std::int64_t first = static_cast<std::int64_t>(k) * 2796202;
    const std::int64_t last = k == 5 ? kBig - 1 : first + 2796202 - 1;
    xs64ss_state s = start;
    qr::rand_state_increment(k, &s);
    EXPECT_EQ(buf[first], qr::randint(0, 10, &s)) << "worker " << k;
    // The last element of the block is draw (last - first + 1) of the same state.
    xs64ss_state t = start;
    qr::rand_state_increment(k, &t);
    int v = 0;
    for (std::int64_t i = first; i <= last; ++i) v = qr::randint(0, 10, &t);
    EXPECT_EQ(buf[last], v) << "worker " << k;
  }
  EXPECT_EQ(kBig - 5 * 2796202, 2796206);
  for (int v : buf) ASSERT_TRUE(v >= 0 && v <= 9);
}

TEST_F(HostFill, StateAfterAThreadedFillDoesNotDependOnN) {
  plan(15, 1 << 20, 13);
  for (int n : {13 * 1024, 100003, 1 << 20}) {
    ASSERT_EQ(qu::qelcpu_cputhreading_threadplan(n), 13);
    std::vector<float> buf(n);
    xs64ss_state st(5u);
    ASSERT_EQ(qr::hbuff_randnf(buf.data(), n, &st), qelcuda::qelcu_success);
    xs64ss_state after(5u);
    qr::rand_state_increment(13, &after);
    EXPECT_EQ(st, after) << "n " << n;
  }
}

// ---- one worker on the calling thread ---------------------------------------------------

TEST_F(HostFill, OneWorkerGivesSuccessiveDrawsAndAdvancesByTheirSteps) {
  qu::qelcpu_cputhreading_set_concurrency(15);
  for (int n : {1, 17, 1000, 1024}) {
    ASSERT_EQ(qu::qelcpu_cputhreading_threadplan(n), 1);
    std::vector<float> f(n);
    std::vector<double> d(n);
    xs64ss_state a(21u), b(21u), ra(21u), rb(21u);
    ASSERT_EQ(qr::hbuff_randf(f.data(), n, &a), qelcuda::qelcu_success);
    ASSERT_EQ(qr::hbuff_randn(d.data(), n, &b), qelcuda::qelcu_success);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(f[i], qr::randf(&ra)) << i;
      const double want = qr::randn(&rb);
      ASSERT_EQ(std::memcmp(&d[i], &want, sizeof want), 0) << i;
    }
    EXPECT_EQ(a, ra);
    EXPECT_EQ(b, rb);
    // randf took n steps, randn 2n.
    xs64ss_state n_steps(21u), two_n(21u);
    for (int i = 0; i < n; ++i) qr::rand_next(&n_steps);
    for (int i = 0; i < 2 * n; ++i) qr::rand_next(&two_n);
    EXPECT_EQ(a, n_steps);
    EXPECT_EQ(b, two_n);
  }
}

TEST_F(HostFill, EmptyAndNegativeCountsWriteNothingAndKeepTheState) {
  qu::qelcpu_cputhreading_set_concurrency(15);
  for (int n : {0, -1, -100000}) {
    std::vector<float> f(4, -2.0f);
    std::vector<int> iv(4, -2);
    xs64ss_state st(8u);
    EXPECT_EQ(qr::hbuff_randf(f.data(), n, &st), qelcuda::qelcu_success);
    EXPECT_EQ(qr::hbuff_randint(iv.data(), n, 0, 10, &st), qelcuda::qelcu_success);
    EXPECT_EQ(st, xs64ss_state(8u));
    for (float v : f) EXPECT_EQ(v, -2.0f);
    for (int v : iv) EXPECT_EQ(v, -2);
  }
}

// ---- null state and repeatability -------------------------------------------------------

TEST_F(HostFill, NullStateDrawsFromAndAdvancesTheGlobalState) {
  plan(8, kBig, 6);
  qr::rand_seed(3);
  std::vector<int> buf(kBig, -1);
  ASSERT_EQ(qr::hbuff_randint(buf.data(), kBig, 0, 10, nullptr), qelcuda::qelcu_success);
  for (int v : buf) ASSERT_TRUE(v >= 0 && v <= 9) << v;
  xs64ss_state after(3u);
  qr::rand_state_increment(6, &after);
  EXPECT_EQ(qr::global_randstate, after);
  // The same values as from an explicit copy of the seed-3 state.
  std::vector<int> again(kBig);
  xs64ss_state st(3u);
  ASSERT_EQ(qr::hbuff_randint(again.data(), kBig, 0, 10, &st), qelcuda::qelcu_success);
  EXPECT_TRUE(same_bits(buf, again));
}

TEST_F(HostFill, SameStateGivesTheSameBufferEveryTime) {
  plan(15, kBig, 13);
  std::vector<float> first(kBig);
  xs64ss_state a(42u);
  ASSERT_EQ(qr::hbuff_randnf(first.data(), kBig, &a), qelcuda::qelcu_success);
  for (int run = 0; run < 3; ++run) {
    std::vector<float> again(kBig);
    xs64ss_state b(42u);
    ASSERT_EQ(qr::hbuff_randnf(again.data(), kBig, &b), qelcuda::qelcu_success);
    EXPECT_TRUE(same_bits(first, again)) << "run " << run;
    EXPECT_EQ(a, b);
  }
}

// ---- vector paths -----------------------------------------------------------------------

// Every vector width the machine has (and element by element) gives the element-by-element
// values, across block lengths around the sub-block split and across integer ranges whose
// remainders take every branch of the reduction.
TEST_F(HostFill, VectorPathsMatchElementDraws) {
  struct size_plan {
    int hardware;
    int n;
  };
  const size_plan sizes[] = {{3, 8191},   {3, 8192},  {3, 8193},  {3, 70001},  {3, 1 << 18},
                             {15, 2048},  {15, 9000}, {15, 106497}, {15, 1000003}, {8, 999999}};
  const std::pair<int, int> ranges[] = {{0, 10},       {-5, 5},          {7, 7},
                                        {10, 0},       {0, 1},           {0, 65535},
                                        {0, 65536},    {0, 65537},       {3, 1000000},
                                        {100, -100},   {INT_MIN, 0},     {-1, INT_MAX},
                                        {INT_MAX, INT_MIN}, {-40000, 40000}};
  for (int bits : {0, 256, 512}) {
    const int used = qr::hbuff_testing::limit_vector_bits(bits);
    SCOPED_TRACE("vector bits " + std::to_string(used));
    for (const size_plan& s : sizes) {
      qu::qelcpu_cputhreading_set_concurrency(s.hardware);
      const int w = qu::qelcpu_cputhreading_threadplan(s.n);
      check_layout(float_cases()[0], s.n, w, static_cast<std::uint32_t>(s.n));
      check_layout(double_cases()[0], s.n, w, static_cast<std::uint32_t>(s.n + 2));
      for (const auto& r : ranges) {
        SCOPED_TRACE("range " + std::to_string(r.first) + ", " + std::to_string(r.second));
        check_layout(randint_case(r.first, r.second), s.n, w, static_cast<std::uint32_t>(s.n + 1));
      }
    }
  }
}

TEST_F(HostFill, AdvanceEqualsRepeatedSteps) {
  const xs64ss_state start(1234u);
  xs64ss_state stepped = start;
  std::uint64_t done = 0;
  for (std::uint64_t k : {0ull, 1ull, 2ull, 63ull, 64ull, 1000ull, 123457ull, 2796202ull}) {
    while (done < k) {
      qr::rand_next(&stepped);
      ++done;
    }
    EXPECT_EQ(qr::detail::hbuff_advance(start, k), stepped) << "k " << k;
  }
  // Far jumps compose.
  const std::uint64_t a = 0x1234567890ull;
  const std::uint64_t b = 0xFEDCBA98765ull;
  EXPECT_EQ(qr::detail::hbuff_advance(qr::detail::hbuff_advance(start, a), b),
            qr::detail::hbuff_advance(start, a + b));
  EXPECT_EQ(qr::detail::hbuff_advance(xs64ss_state(), 987654321ull), xs64ss_state());
}

// ---- the executors with a draw of the caller's -------------------------------------------

double scaled_uniform(double lo, double hi, xs64ss_state* st) {
  return lo + (hi - lo) * qr::rand(st);
}

TEST_F(HostFill, ExecutorsTakeAnyDrawFunction) {
  plan(8, 100000, 6);
  std::vector<double> got(100000);
  xs64ss_state st(6u);
  ASSERT_EQ((qr::hbuff_rand_threadedexec2<double, double, &scaled_uniform>(got.data(), 100000, -2.0,
                                                                           3.0, &st)),
            qelcuda::qelcu_success);
  xs64ss_state want_after;
  const auto want = expected_fill<double>(
      100000, 6, xs64ss_state(6u), [](xs64ss_state* s) { return scaled_uniform(-2.0, 3.0, s); },
      &want_after);
  EXPECT_TRUE(same_bits(got, want));
  EXPECT_EQ(st, want_after);

  std::vector<float> f(100000);
  std::vector<float> g(100000);
  xs64ss_state a(7u), b(7u);
  ASSERT_EQ((qr::hbuff_rand_threadedexec<float, &qr::randnf>(f.data(), 100000, &a)),
            qelcuda::qelcu_success);
  ASSERT_EQ(qr::hbuff_randnf(g.data(), 100000, &b), qelcuda::qelcu_success);
  EXPECT_TRUE(same_bits(f, g));
  EXPECT_EQ(a, b);
}

// ---- a worker that cannot be started ----------------------------------------------------

TEST_F(HostFill, RefusedWorkerStartIsReportedAfterTheOthersAreJoined) {
  const int n = 1000003;
  plan(15, n, 13);
  const int block = n / 13;
  {
    // A first threaded fill, so that threads the run-time support starts once (a
    // sanitizer's helper thread, say) exist before the count is taken.
    std::vector<float> warm(n);
    xs64ss_state st(1u);
    ASSERT_EQ(qr::hbuff_randf(warm.data(), n, &st), qelcuda::qelcu_success);
  }
  for (int refused : {1, 7, 13}) {
    SCOPED_TRACE("refused worker start " + std::to_string(refused));
    const float sentinel = -7.0f;
    std::vector<float> buf(n, sentinel);
    xs64ss_state st(31u);
    const int threads_before = thread_count_settled(INT_MAX);
    qr::hbuff_testing::fail_worker_start(refused);
    EXPECT_EQ(qr::hbuff_randf(buf.data(), n, &st), qelcuda::qelcu_failure);
    // Every started worker has finished and been joined: their blocks are complete (a
    // worker still writing would also be a race on the reads below) and no thread is left.
    EXPECT_EQ(thread_count_settled(threads_before), threads_before);
    xs64ss_state want_after;
    const auto want = expected_fill<float>(n, 13, xs64ss_state(31u),
                                           [](xs64ss_state* s) { return qr::randf(s); }, &want_after);
    const int k_refused = refused - 1;
    for (int k = 0; k < 13; ++k) {
      const std::int64_t first = static_cast<std::int64_t>(k) * block;
      const std::int64_t end = k == 12 ? n : first + block;
      for (std::int64_t i = first; i < end; ++i) {
        if (k == k_refused) {
          ASSERT_EQ(buf[i], sentinel) << "refused block, element " << i;
        } else {
          ASSERT_EQ(buf[i], want[i]) << "worker " << k << " element " << i;
        }
      }
    }
    EXPECT_EQ(st, want_after);  // the caller's state moved on as for a complete fill
  }
}

TEST_F(HostFill, RefusalRequestIsUsedUpByOneFill) {
  const int n = 100000;
  plan(8, n, 6);
  std::vector<int> buf(n);
  xs64ss_state st(1u);
  qr::hbuff_testing::fail_worker_start(2);
  EXPECT_EQ(qr::hbuff_randint(buf.data(), n, 0, 10, &st), qelcuda::qelcu_failure);
  EXPECT_EQ(qr::hbuff_randint(buf.data(), n, 0, 10, &st), qelcuda::qelcu_success);
  // A refusal beyond the worker count never happens, and one-worker fills start no worker.
  qr::hbuff_testing::fail_worker_start(7);
  EXPECT_EQ(qr::hbuff_randint(buf.data(), n, 0, 10, &st), qelcuda::qelcu_success);
  qu::qelcpu_cputhreading_set_concurrency(3);
  qr::hbuff_testing::fail_worker_start(1);
  EXPECT_EQ(qr::hbuff_randint(buf.data(), n, 0, 10, &st), qelcuda::qelcu_success);
}

}  // namespace
