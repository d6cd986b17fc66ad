// Threaded host fills: the layout of the workers' blocks with injected worker counts (the
// planner is told how many hardware threads to assume, so the cases do not depend on the
// machine), the caller's state after the call, the vector paths against element-by-element
// draws, and a worker that cannot be started.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcu_cputhreading.hpp>
#include <qelcuda/qelcurandom1.hpp>
#include <qelcuda/qelcurandom1_hbuff.hpp>

namespace {

// The fills are overloaded for counts wider than int: a fill passed on as a value names
// its int form.
template <typename T>
using int_count_fill = int (*)(T*, int, qelcuda::random::xs64ss_state*);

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
    qr::hbuff_testing::limit_normal_vector_bits(-1);
    qr::hbuff_testing::stream_above_bytes(-1);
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

// check_layout into a buffer that starts OFFSET elements past a 64-byte boundary, with
// guard elements on both sides that must stay as they were.
template <typename T>
void check_layout_at(const fill_case<T>& c, int n, int w, std::uint32_t seed, int offset) {
  SCOPED_TRACE(std::string(c.name) + " n " + std::to_string(n) + " w " + std::to_string(w));
  const xs64ss_state start(seed);
  xs64ss_state want_after;
  const std::vector<T> want = expected_fill<T>(n, w, start, c.draw, &want_after);
  constexpr int kGuard = 64 / sizeof(T);
  const std::size_t total = static_cast<std::size_t>(n) + offset + 2 * kGuard;
  T* raw = static_cast<T*>(std::aligned_alloc(64, (total * sizeof(T) + 63) / 64 * 64));
  ASSERT_NE(raw, nullptr);
  std::fill(raw, raw + total, static_cast<T>(-7));
  xs64ss_state st = start;
  const int status = c.fill(raw + kGuard + offset, n, &st);
  const std::vector<T> got(raw + kGuard + offset, raw + kGuard + offset + n);
  std::size_t spoiled = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const bool inside = i >= static_cast<std::size_t>(kGuard + offset) &&
                        i < static_cast<std::size_t>(kGuard + offset + n);
    if (!inside && raw[i] != static_cast<T>(-7)) ++spoiled;
  }
  std::free(raw);
  ASSERT_EQ(status, qelcuda::qelcu_success);
  EXPECT_EQ(first_difference(got, want), -1);
  EXPECT_EQ(spoiled, 0u);
  EXPECT_EQ(st, want_after);
}

std::vector<fill_case<float>> float_cases() {
  return {{"hbuff_randf", int_count_fill<float>(qr::hbuff_randf), [](xs64ss_state* s) { return qr::randf(s); }},
          {"hbuff_randnf", int_count_fill<float>(qr::hbuff_randnf), [](xs64ss_state* s) { return qr::randnf(s); }}};
}

std::vector<fill_case<double>> double_cases() {
  return {{"hbuff_rand", int_count_fill<double>(qr::hbuff_rand), [](xs64ss_state* s) { return qr::rand(s); }},
          {"hbuff_randn", int_count_fill<double>(qr::hbuff_randn), [](xs64ss_state* s) { return qr::randn(s); }}};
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

TEST_F(HostFill, NullBufferIsRefusedAndTheStateNotStepped) {
  qu::qelcpu_cputhreading_set_concurrency(15);
  const std::function<int(int, xs64ss_state*)> fills[] = {
      [](int n, xs64ss_state* s) { return qr::hbuff_randf(nullptr, n, s); },
      [](int n, xs64ss_state* s) { return qr::hbuff_rand(nullptr, n, s); },
      [](int n, xs64ss_state* s) { return qr::hbuff_randnf(nullptr, n, s); },
      [](int n, xs64ss_state* s) { return qr::hbuff_randn(nullptr, n, s); },
      [](int n, xs64ss_state* s) { return qr::hbuff_randint(nullptr, n, 0, 10, s); },
  };
  for (std::size_t f = 0; f < std::size(fills); ++f) {
    SCOPED_TRACE("fill " + std::to_string(f));
    for (int n : {1, 5, kBig}) {
      xs64ss_state st(8u);
      EXPECT_EQ(fills[f](n, &st), qelcuda::qelcu_failure) << n;
      EXPECT_EQ(st, xs64ss_state(8u)) << n;
      // A null state: global_randstate is not stepped either.
      qr::rand_seed(3);
      EXPECT_EQ(fills[f](n, nullptr), qelcuda::qelcu_failure) << n;
      EXPECT_EQ(qr::global_randstate, xs64ss_state(3u)) << n;
    }
    // Nothing to write: a null buffer is fine, as for any buffer.
    for (int n : {0, -1}) {
      xs64ss_state st(8u);
      EXPECT_EQ(fills[f](n, &st), qelcuda::qelcu_success) << n;
      EXPECT_EQ(st, xs64ss_state(8u)) << n;
    }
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

// The normal fills at every width: lengths around a tile (16 floats at 512 bits), around
// the smallest round of sub-blocks (1,024 elements) and its powers of two, with remainders
// after the rounds, on one block and on several.
TEST_F(HostFill, NormalVectorPathsMatchElementDraws) {
  struct size_plan {
    int hardware;
    int n;
  };
  const size_plan sizes[] = {{3, 1},      {3, 7},      {3, 8},     {3, 15},    {3, 16},
                             {3, 17},     {3, 1000},   {3, 1023},  {3, 1024},  {3, 1025},
                             {3, 2047},   {3, 2048},   {3, 4095},  {3, 16383}, {3, 16384},
                             {3, 16385},  {3, 16639},  {3, 70001}, {3, 1 << 18}, {15, 20000},
                             {15, 300007}, {8, 999999}};
  for (int bits : {0, 256, 512}) {
    const int used = qr::hbuff_testing::limit_normal_vector_bits(bits);
    SCOPED_TRACE("normal vector bits " + std::to_string(used));
    for (const size_plan& s : sizes) {
      qu::qelcpu_cputhreading_set_concurrency(s.hardware);
      const int w = qu::qelcpu_cputhreading_threadplan(s.n);
      check_layout(float_cases()[1], s.n, w, static_cast<std::uint32_t>(s.n + 3));
      check_layout(double_cases()[1], s.n, w, static_cast<std::uint32_t>(s.n + 4));
    }
  }
}

// A state whose first output is 0 gives u1 = 0 and an infinite normal, in the vector paths
// as in the draw, and the rest of the tile is unaffected.
TEST_F(HostFill, NormalFillsKeepTheDrawsExtremes) {
  // xs64ss_next outputs rotl(s0 * 0x9E3779BB, 5) * 5: s0 = 0 gives 0.
  std::vector<float> f(64);
  std::vector<double> d(64);
  for (int bits : {0, 256, 512}) {
    qr::hbuff_testing::limit_normal_vector_bits(bits);
    xs64ss_state a(0u, 12345u);
    xs64ss_state b(0u, 12345u);
    ASSERT_EQ(qr::hbuff_randnf(f.data(), 64, &a), qelcuda::qelcu_success);
    ASSERT_EQ(qr::hbuff_randn(d.data(), 64, &b), qelcuda::qelcu_success);
    EXPECT_TRUE(std::isinf(f[0])) << bits;
    EXPECT_TRUE(std::isinf(d[0])) << bits;
    xs64ss_state ra(0u, 12345u);
    xs64ss_state rb(0u, 12345u);
    for (int i = 0; i < 64; ++i) {
      const float wf = qr::randnf(&ra);
      const double wd = qr::randn(&rb);
      EXPECT_EQ(std::memcmp(&f[i], &wf, sizeof wf), 0) << "bits " << bits << " i " << i;
      EXPECT_EQ(std::memcmp(&d[i], &wd, sizeof wd), 0) << "bits " << bits << " i " << i;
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

// ---- threads: every runner count, and a thread that cannot be started ------------------

namespace qt = qelcuda::util::cputhreading_testing;

class HostFillRunners : public HostFill {
 protected:
  void TearDown() override {
    HostFill::TearDown();
    qt::force_runners(0);
    qt::set_thread_start_ns(-1.0);
    qt::set_usable_cpus(-1);
    qt::fail_thread_starts(0, 0);
    qt::forget_cost_samples();
  }
};

// The ways a call is cut into lanes, each at the sizes around its thresholds, on every
// vector width (and element by element), with plain and streaming stores into buffers at
// every alignment of a 64-byte line: one block whole or in pieces of at least 128
// elements; the blocks themselves as lanes (8, 13, 16 and 32 blocks); left-over blocks cut
// into pieces until the vector is full; one set of lanes per block when the runners
// outnumber the full sets; full sets shared among runners.
TEST_F(HostFillRunners, EveryLanePlanMatchesElementDraws) {
  struct lane_plan {
    int hardware;
    int n;
    int runners;  // forced; 0 lets the work decide
  };
  const lane_plan plans[] = {
      {15, 1, 0},      {15, 17, 0},     {15, 255, 0},    {15, 256, 0},    {15, 257, 0},
      {15, 511, 0},    {15, 512, 0},    {15, 1000, 0},
      {15, 1024, 0},   {3, 2047, 0},    {3, 2048, 0},    {3, 4095, 0},    {3, 4096, 0},    {3, 70001, 0},   {4, 2048, 0},
      {4, 2559, 0},    {4, 2560, 0},    {5, 3072, 0},    {9, 7*1024+5, 0}, {10, 8192, 0},
      {10, 8199, 0},   {15, 13312, 0},  {15, 100003, 0}, {18, 16384, 0},  {18, 16*1024+15, 0},
      {34, 32*1024+33, 0}, {15, 100003, 3}, {18, 50000, 2}, {40, 38*2048+3, 2},
      {40, 38*2048+3, 1}};
  struct store_plan {
    std::int64_t stream_above;  // bytes; -1: past the last-level cache
    int offset;                 // elements past a 64-byte line
  };
  const store_plan stores[] = {{-1, 0}, {-1, 3}, {0, 0}, {0, 1}, {0, 5}, {0, 15}};
  for (int bits : {0, 256, 512}) {
    const int used = qr::hbuff_testing::limit_vector_bits(bits);
    for (const lane_plan& p : plans) {
      qu::qelcpu_cputhreading_set_concurrency(p.hardware);
      qt::force_runners(p.runners);
      const int w = qu::qelcpu_cputhreading_threadplan(p.n);
      for (const store_plan& sp : stores) {
        qr::hbuff_testing::stream_above_bytes(sp.stream_above);
        SCOPED_TRACE("bits " + std::to_string(used) + " h " + std::to_string(p.hardware) + " n " +
                     std::to_string(p.n) + " t " + std::to_string(p.runners) + " stream above " +
                     std::to_string(sp.stream_above) + " offset " + std::to_string(sp.offset));
        const auto seed = static_cast<std::uint32_t>(p.n * 7 + sp.offset);
        check_layout_at(float_cases()[0], p.n, w, seed, sp.offset);
        check_layout_at(double_cases()[0], p.n, w, seed + 1, sp.offset);
        check_layout_at(randint_case(-3, 1000), p.n, w, seed + 2, sp.offset);
        check_layout_at(randint_case(INT_MIN, 0), p.n, w, seed + 3, sp.offset);
      }
    }
  }
}

// The five fills on 13 blocks, each with its element draw, for the tables below.
struct any_fill {
  const char* name;
  std::function<int(int n, xs64ss_state* st, std::vector<double>* out)> fill;
  std::function<std::vector<double>(int n, int w, xs64ss_state* st)> expected;
};

template <typename T>
any_fill make_any(const fill_case<T>& c) {
  return {c.name,
          [c](int n, xs64ss_state* st, std::vector<double>* out) {
            std::vector<T> buf(static_cast<std::size_t>(n), static_cast<T>(-7));
            const int status = c.fill(buf.data(), n, st);
            out->assign(buf.begin(), buf.end());
            return status;
          },
          [c](int n, int w, xs64ss_state* st) {
            xs64ss_state after;
            const std::vector<T> want = expected_fill<T>(n, w, *st, c.draw, &after);
            *st = after;
            return std::vector<double>(want.begin(), want.end());
          }};
}

std::vector<any_fill> all_fills() {
  return {make_any(float_cases()[0]), make_any(double_cases()[0]), make_any(randint_case(-3, 1000)),
          make_any(float_cases()[1]), make_any(double_cases()[1])};
}

// Every runner count from 1 to w gives the documented buffer and state, and starts t - 1
// threads, all joined before the call returns.
TEST_F(HostFillRunners, EveryRunnerCountGivesTheSameBuffer) {
  const int n = 13 * 1024 * 3 + 11;
  plan(15, n, 13);
  for (const any_fill& f : all_fills()) {
    for (int t = 1; t <= 13; ++t) {
      SCOPED_TRACE(std::string(f.name) + " t " + std::to_string(t));
      qt::force_runners(t);
      xs64ss_state st(900u + static_cast<std::uint32_t>(t));
      xs64ss_state want_st = st;
      const std::vector<double> want = f.expected(n, 13, &want_st);
      const long long before = qt::threads_started();
      std::vector<double> got;
      ASSERT_EQ(f.fill(n, &st, &got), qelcuda::qelcu_success);
      EXPECT_EQ(qt::threads_started() - before, t - 1);
      EXPECT_EQ(first_difference(got, want), -1);
      EXPECT_EQ(st, want_st);
    }
  }
}

// A thread start refused at each position of each runner count (and every start refused):
// the blocks of the refused thread are drawn by the calling thread, the buffer and the
// state are complete and exact, and the status says a thread could not be started.
TEST_F(HostFillRunners, RefusedThreadStartLeavesACompleteBufferAndReportsFailure) {
  const int n = 13 * 1024 + 7;
  plan(15, n, 13);
  {
    // A first threaded fill, so that threads the run-time support starts once (a
    // sanitizer's helper thread, say) exist before the counts are taken.
    qt::force_runners(2);
    std::vector<float> warm(n);
    xs64ss_state st(1u);
    ASSERT_EQ(qr::hbuff_randf(warm.data(), n, &st), qelcuda::qelcu_success);
  }
  const std::vector<any_fill> fills = all_fills();
  for (int t = 2; t <= 13; ++t) {
    for (int k = 1; k <= t; ++k) {  // k == t: every start refused
      const any_fill& f = fills[static_cast<std::size_t>((t + k) % fills.size())];
      SCOPED_TRACE(std::string(f.name) + " t " + std::to_string(t) +
                   (k == t ? std::string(", every start refused") : ", start " + std::to_string(k) + " refused"));
      qt::force_runners(t);
      if (k == t) {
        qt::fail_thread_starts(1, t);
      } else {
        qr::hbuff_testing::fail_worker_start(k);
      }
      xs64ss_state st(77u);
      xs64ss_state want_st = st;
      const std::vector<double> want = f.expected(n, 13, &want_st);
      const int threads_before = thread_count_settled(INT_MAX);
      const long long started_before = qt::threads_started();
      std::vector<double> got;
      EXPECT_EQ(f.fill(n, &st, &got), qelcuda::qelcu_failure);
      EXPECT_EQ(qt::threads_started() - started_before, k == t ? 0 : t - 2);
      EXPECT_EQ(thread_count_settled(threads_before), threads_before);
      EXPECT_EQ(first_difference(got, want), -1);
      EXPECT_EQ(st, want_st);
    }
  }
}

TEST_F(HostFillRunners, RefusalRequestIsUsedUpByOneFill) {
  const int n = 100000;
  plan(8, n, 6);
  qt::force_runners(6);
  std::vector<int> buf(n);
  xs64ss_state st(1u);
  qr::hbuff_testing::fail_worker_start(2);
  EXPECT_EQ(qr::hbuff_randint(buf.data(), n, 0, 10, &st), qelcuda::qelcu_failure);
  EXPECT_EQ(qr::hbuff_randint(buf.data(), n, 0, 10, &st), qelcuda::qelcu_success);
  // A refusal beyond the threads started never happens (6 runners start 5 threads), and
  // fills on the calling thread alone start none.
  qr::hbuff_testing::fail_worker_start(6);
  EXPECT_EQ(qr::hbuff_randint(buf.data(), n, 0, 10, &st), qelcuda::qelcu_success);
  qt::force_runners(1);
  qr::hbuff_testing::fail_worker_start(1);
  EXPECT_EQ(qr::hbuff_randint(buf.data(), n, 0, 10, &st), qelcuda::qelcu_success);
  qt::force_runners(0);
  qu::qelcpu_cputhreading_set_concurrency(3);
  EXPECT_EQ(qr::hbuff_randint(buf.data(), n, 0, 10, &st), qelcuda::qelcu_success);
}

// The library chooses the runners: no thread for small work on any machine, whatever
// the thread start cost is believed to be; a costly draw pays for threads much earlier.
TEST_F(HostFillRunners, SmallFillsStartNoThreadAndCostlyDrawsPayEarlier) {
  qu::qelcpu_cputhreading_set_concurrency(64);
  qt::set_usable_cpus(64);
  for (double start_ns : {0.0, 5000.0, 50000.0}) {
    SCOPED_TRACE("thread start " + std::to_string(start_ns) + " ns");
    qt::set_thread_start_ns(start_ns);
    for (int n : {1000, 2048, 4096, 10000}) {
      std::vector<float> buf(static_cast<std::size_t>(n));
      xs64ss_state st(3u);
      const long long before = qt::threads_started();
      ASSERT_EQ(qr::hbuff_randf(buf.data(), n, &st), qelcuda::qelcu_success);
      EXPECT_EQ(qt::threads_started() - before, 0) << "hbuff_randf n " << n;
    }
  }
  // With threads believed to cost 50 us each: 30,000 uniform draws (about 45 us) do not pay
  // for threads, 300,000 normal draws (about 1.2 ms even through the vector path) and 10^7
  // uniform draws do.
  qt::set_thread_start_ns(50000.0);
  const int n = 30000;
  std::vector<float> buf(300000);
  xs64ss_state st(3u);
  long long before = qt::threads_started();
  ASSERT_EQ(qr::hbuff_randf(buf.data(), n, &st), qelcuda::qelcu_success);
  EXPECT_EQ(qt::threads_started() - before, 0);
  before = qt::threads_started();
  ASSERT_EQ(qr::hbuff_randnf(buf.data(), 300000, &st), qelcuda::qelcu_success);
  EXPECT_GT(qt::threads_started() - before, 0);
  std::vector<float> big(10000000);
  before = qt::threads_started();
  ASSERT_EQ(qr::hbuff_randf(big.data(), 10000000, &st), qelcuda::qelcu_success);
  EXPECT_GT(qt::threads_started() - before, 0);
  // Never more threads than the process may use.
  qt::set_usable_cpus(2);
  before = qt::threads_started();
  ASSERT_EQ(qr::hbuff_randnf(big.data(), 10000000, &st), qelcuda::qelcu_success);
  EXPECT_EQ(qt::threads_started() - before, 1);
}

// The runner choice takes a fill's cost per element from the fills this process timed on
// one runner, so a machine slower than the built-in figures gets threads where they pay,
// and a fast one keeps its calls on one thread; one slow sample is forgotten.
TEST_F(HostFillRunners, TheRunnerChoiceLearnsWhatAFillCostsHere) {
  namespace qd = qelcuda::random::detail;
  qu::qelcpu_cputhreading_set_concurrency(15);
  qt::set_usable_cpus(4);
  qt::set_thread_start_ns(60000.0);
  qt::forget_cost_samples();
  const int n = 1000000;
  const int w = qu::qelcpu_cputhreading_threadplan(n);
  const auto runners = [&](qd::hbuff_draw_kind kind) {
    return qu::qelcpu_cputhreading_runners(w, qd::hbuff_work_ns(kind, n, w),
                                           qu::qelcpu_thread_source::started);
  };
  // Samples all alike: the estimate is their value however much time passes (a slow one
  // among fast ones is forgotten, below).
  const auto learn = [&](qd::hbuff_draw_kind kind, double ns_per_element) {
    qt::forget_cost_samples();
    const int slot = qd::hbuff_work_slot(kind);
    for (int i = 0; i < 20; ++i) qu::detail::record_work(slot, n, ns_per_element * n);
  };
  for (qd::hbuff_draw_kind kind : {qd::hbuff_draw_kind::randf, qd::hbuff_draw_kind::randnf}) {
    SCOPED_TRACE(static_cast<int>(kind));
    learn(kind, 0.02);
    EXPECT_EQ(runners(kind), 1);
    learn(kind, 2.0);
    EXPECT_EQ(runners(kind), 4);
  }
  // A real fill follows the estimate (run on threads, it adds no sample of its cost per element).
  std::vector<float> buf(static_cast<std::size_t>(n));
  xs64ss_state st(5u);
  learn(qd::hbuff_draw_kind::randf, 2.0);
  ASSERT_EQ(qr::hbuff_randf(buf.data(), n, &st), qelcuda::qelcu_success);
  EXPECT_EQ(qt::last_runners(), 4);
  // One slow sample after fast ones keeps threads a few milliseconds, not for good.
  qt::forget_cost_samples();
  const int randf_slot = qd::hbuff_work_slot(qd::hbuff_draw_kind::randf);
  for (int i = 0; i < 20; ++i) qu::detail::record_work(randf_slot, n, 0.02 * n);
  qu::detail::record_work(randf_slot, n, 100.0 * n);
  EXPECT_EQ(runners(qd::hbuff_draw_kind::randf), 4);
  qt::advance_cost_clock(1e9);
  EXPECT_EQ(runners(qd::hbuff_draw_kind::randf), 1);
}

// ---- the executors' call shape with a worker argument ------------------------------------

TEST_F(HostFillRunners, ExecutorsWithTheLibrarysWorkersGiveTheFillsBuffers) {
  const int n = 13 * 9000 + 5;  // blocks long enough for the vector paths
  plan(15, n, 13);
  for (int t : {1, 4, 13}) {
    SCOPED_TRACE("t " + std::to_string(t));
    qt::force_runners(t);
    std::vector<float> a(n), b(n);
    xs64ss_state sa(5u), sb(5u);
    ASSERT_EQ(qr::hbuff_rand_threadedexec(qr::rand_threadfunc1<float>, qr::randf, a.data(), n, &sa),
              qelcuda::qelcu_success);
    ASSERT_EQ(qr::hbuff_randf(b.data(), n, &sb), qelcuda::qelcu_success);
    EXPECT_TRUE(same_bits(a, b));
    EXPECT_EQ(sa, sb);

    std::vector<double> c(n), d(n);
    xs64ss_state sc(6u), sd(6u);
    ASSERT_EQ(qr::hbuff_rand_threadedexec(qr::rand_threadfunc1<double>, qr::randn, c.data(), n, &sc),
              qelcuda::qelcu_success);
    ASSERT_EQ(qr::hbuff_randn(d.data(), n, &sd), qelcuda::qelcu_success);
    EXPECT_TRUE(same_bits(c, d));
    EXPECT_EQ(sc, sd);

    std::vector<int> e(n), g(n);
    xs64ss_state se(7u), sg(7u);
    ASSERT_EQ(qr::hbuff_rand_threadedexec2(qr::rand_threadfunc2<int, int>, qr::randint, e.data(), n,
                                           -4, 40, &se),
              qelcuda::qelcu_success);
    ASSERT_EQ(qr::hbuff_randint(g.data(), n, -4, 40, &sg), qelcuda::qelcu_success);
    EXPECT_TRUE(same_bits(e, g));
    EXPECT_EQ(se, sg);

    // A draw of the caller's through the library's worker: the documented layout.
    std::vector<double> u(n);
    xs64ss_state su(8u);
    ASSERT_EQ(qr::hbuff_rand_threadedexec2(qr::rand_threadfunc2<double, double>, scaled_uniform,
                                           u.data(), n, -2.0, 3.0, &su),
              qelcuda::qelcu_success);
    xs64ss_state want_after;
    const auto want = expected_fill<double>(
        n, 13, xs64ss_state(8u), [](xs64ss_state* s) { return scaled_uniform(-2.0, 3.0, s); },
        &want_after);
    EXPECT_TRUE(same_bits(u, want));
    EXPECT_EQ(su, want_after);
  }
}

// A caller's own worker is called once per block, with the block's derived state, and
// what it writes is what the buffer holds.
struct worker_record {
  std::atomic<int> calls{0};
  std::atomic<int> bad_w{0};
  std::vector<std::atomic<int>> seen;
  explicit worker_record(int w) : seen(static_cast<std::size_t>(w)) {}
};
worker_record* g_record = nullptr;

// Writes, over its block, twice the draw plus the block number (k * 10).
void tagging_worker(int k, int w, qr::hbuff_draw1_fn<float>& draw, float* buffer, std::int64_t n,
                    xs64ss_state* st) {
  g_record->calls.fetch_add(1);
  if (w != static_cast<int>(g_record->seen.size())) g_record->bad_w.fetch_add(1);
  g_record->seen[static_cast<std::size_t>(k)].fetch_add(1);
  std::int64_t start = 0;
  std::int64_t end = 0;
  qr::detail::hbuff_worker_range(k, w, n, &start, &end);
  for (std::int64_t i = start; i < end; ++i) buffer[i] = 2.0f * draw(st) + 10.0f * k;
}

void pair_worker(int k, int w, qr::hbuff_draw2_fn<int, int>& draw, int* buffer, std::int64_t n, int a,
                 int b, xs64ss_state* st) {
  std::int64_t start = 0;
  std::int64_t end = 0;
  qr::detail::hbuff_worker_range(k, w, n, &start, &end);
  for (std::int64_t i = start; i < end; ++i) buffer[i] = -draw(a, b, st);
}

TEST_F(HostFillRunners, ExecutorsHonourTheCallersWorker) {
  const int n = 6 * 5000 + 3;
  plan(8, n, 6);
  for (int t : {1, 3, 6}) {
    SCOPED_TRACE("t " + std::to_string(t));
    qt::force_runners(t);
    worker_record rec(6);
    g_record = &rec;
    std::vector<float> got(n, -1.0f);
    xs64ss_state st(11u);
    ASSERT_EQ(qr::hbuff_rand_threadedexec(tagging_worker, qr::randf, got.data(), n, &st),
              qelcuda::qelcu_success);
    g_record = nullptr;
    EXPECT_EQ(rec.calls.load(), 6);
    EXPECT_EQ(rec.bad_w.load(), 0);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(rec.seen[static_cast<std::size_t>(k)].load(), 1) << k;
    xs64ss_state want_after;
    const auto want = expected_fill<float>(
        n, 6, xs64ss_state(11u), [](xs64ss_state* s) { return qr::randf(s); }, &want_after);
    const int block = n / 6;
    for (int i = 0; i < n; ++i) {
      const int k = std::min(i / block, 5);
      ASSERT_EQ(got[i], 2.0f * want[i] + 10.0f * k) << i;
    }
    EXPECT_EQ(st, want_after);

    std::vector<int> neg(n, 1);
    xs64ss_state s2(12u);
    ASSERT_EQ(qr::hbuff_rand_threadedexec2(pair_worker, qr::randint, neg.data(), n, 0, 10, &s2),
              qelcuda::qelcu_success);
    xs64ss_state after2;
    const auto want2 = expected_fill<int>(
        n, 6, xs64ss_state(12u), [](xs64ss_state* s) { return qr::randint(0, 10, s); }, &after2);
    for (int i = 0; i < n; ++i) ASSERT_EQ(neg[i], -want2[i]) << i;
    EXPECT_EQ(s2, after2);
  }
  // One block: the caller's worker is called once as (0, 1) with the caller's own state.
  qu::qelcpu_cputhreading_set_concurrency(3);
  worker_record one(1);
  g_record = &one;
  std::vector<float> small(100);
  xs64ss_state st(13u);
  ASSERT_EQ(qr::hbuff_rand_threadedexec(tagging_worker, qr::randf, small.data(), 100, &st),
            qelcuda::qelcu_success);
  g_record = nullptr;
  EXPECT_EQ(one.calls.load(), 1);
  xs64ss_state ref(13u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(small[i], 2.0f * qr::randf(&ref)) << i;
  EXPECT_EQ(st, ref);
}

}  // namespace
