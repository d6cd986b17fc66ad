// The library's constants (bit patterns on the host and inside a kernel), the GPU error
// check, the processor-time clock, the CPU thread planner and the math module's self-test.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include <time.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "device_apply.hpp"
#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcu_cputhreading.hpp>
#include <qelcuda/qelcu_cudafunctions.hpp>
#include <qelcuda/qelcu_util.hpp>
#include <qelcuda/qelcumath.hpp>
#include "test_support.hpp"

namespace {

// ---------------------------------------------------------------------------------------
// Constants

static_assert(std::is_same<decltype(qelcuda::qelcu_defnblocks), const std::int32_t>::value, "");
static_assert(std::is_same<decltype(qelcuda::qelcu_success), const std::int32_t>::value, "");
static_assert(std::is_same<decltype(qelcuda::nan), const double>::value, "");
static_assert(std::is_same<decltype(qelcuda::fnan), const float>::value, "");
static_assert(std::is_same<decltype(qelcuda::inf), const double>::value, "");
static_assert(std::is_same<decltype(qelcuda::finf), const float>::value, "");
static_assert(std::is_same<decltype(qelcuda::pi), const double>::value, "");
static_assert(std::is_same<decltype(qelcuda::pif), const float>::value, "");

// The bit pattern of constant number I (the order of the table below), read where the
// functor runs.
struct constant_bits {
  QELCU_HD std::uint64_t operator()(const int& i) const {
    std::uint64_t d = 0;
    std::uint32_t f = 0;
    switch (i) {
      case 0: return static_cast<std::uint32_t>(qelcuda::qelcu_defnblocks);
      case 1: return static_cast<std::uint32_t>(qelcuda::qelcu_defnthreads);
      case 2: return static_cast<std::uint32_t>(qelcuda::qelcu_defcputhreads);
      case 3: return static_cast<std::uint32_t>(qelcuda::qelcu_success);
      case 4: return static_cast<std::uint32_t>(qelcuda::qelcu_meh);
      case 5: return static_cast<std::uint32_t>(qelcuda::qelcu_failure);
      case 6: memcpy(&d, &qelcuda::nan, sizeof d); return d;
      case 7: memcpy(&f, &qelcuda::fnan, sizeof f); return f;
      case 8: memcpy(&d, &qelcuda::inf, sizeof d); return d;
      case 9: memcpy(&f, &qelcuda::finf, sizeof f); return f;
      case 10: memcpy(&d, &qelcuda::pi, sizeof d); return d;
      case 11: memcpy(&f, &qelcuda::pif, sizeof f); return f;
      case 12: {  // 2*pi as the library derives it
        const double v = 2.0 * qelcuda::pi;
        memcpy(&d, &v, sizeof d);
        return d;
      }
      case 13: {
        const double v = qelcuda::pi / 2.0;
        memcpy(&d, &v, sizeof d);
        return d;
      }
      case 14: {
        const float v = 2.0f * qelcuda::pif;
        memcpy(&f, &v, sizeof f);
        return f;
      }
      default: return 0xDEADDEADDEADDEADull;
    }
  }
};

struct constant_row {
  const char* name;
  std::uint64_t bits;
};

const constant_row constant_table[] = {
    {"qelcu_defnblocks", 256},
    {"qelcu_defnthreads", 512},
    {"qelcu_defcputhreads", 8},
    {"qelcu_success", 1},
    {"qelcu_meh", 0},
    {"qelcu_failure", 0xFFFFFFFFu},
    {"nan", 0x7FF8000000000000ull},
    {"fnan", 0x7FC00000u},
    {"inf", 0x7FF0000000000000ull},
    {"finf", 0x7F800000u},
    {"pi", 0x400921FB54442D19ull},
    {"pif", 0x40490FDBu},
    {"2*pi", 0x401921FB54442D19ull},
    {"pi/2", 0x3FF921FB54442D19ull},
    {"2*pif", 0x40C90FDBu},
};

std::string hex(std::uint64_t b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(b));
  return buf;
}

TEST(Constants, BitPatternsOnHostAndDevice) {
  std::vector<int> index;
  for (int i = 0; i < static_cast<int>(sizeof constant_table / sizeof constant_table[0]); ++i) {
    index.push_back(i);
  }
  const std::vector<std::uint64_t> host =
      qelcuda_test::apply_on_host<std::uint64_t>(index, constant_bits{});
  const std::vector<std::uint64_t> dev =
      qelcuda_test::apply_on_device<std::uint64_t>(index, constant_bits{});
  ASSERT_EQ(dev.size(), index.size());
  for (std::size_t i = 0; i < index.size(); ++i) {
    SCOPED_TRACE(constant_table[i].name);
    EXPECT_EQ(hex(host[i]), hex(constant_table[i].bits)) << "host";
    EXPECT_EQ(hex(dev[i]), hex(constant_table[i].bits)) << "device";
  }
}

TEST(Constants, PiIsOneUlpAboveTheNearestDouble) {
  EXPECT_EQ(qelcuda::pi, 3.1415926535897936);
  EXPECT_GT(qelcuda::pi, 3.14159265358979323846);
  EXPECT_EQ(qelcuda::pif, 3.14159274f);
}

// ---------------------------------------------------------------------------------------
// cuda_errortrap

QELCU_KERNEL void nothing_kf() {}

// Ways to leave an error pending in the calling thread's last-error slot.
void fail_set_device() { cudaSetDevice(-1); }
void fail_launch_zero_blocks() { qelcuda::launch_kernel(0, 32, nothing_kf); }
void fail_launch_too_many_threads() { qelcuda::launch_kernel(1, 1025, nothing_kf); }

struct provoked_error {
  const char* name;
  void (*provoke)();
  cudaError_t error;
};

class ErrorTrap : public ::testing::TestWithParam<provoked_error> {};

TEST_P(ErrorTrap, ReportsOnceThenClears) {
  const provoked_error& p = GetParam();
  cudaGetLastError();
  p.provoke();
  ASSERT_EQ(cudaPeekAtLastError(), p.error);
  int first = -5;
  const std::string out =
      qelcuda_test::capture_stdout([&] { first = qelcuda::cuda_errortrap("trap label"); });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(out, std::string("trap label :") + cudaGetErrorString(p.error) + "\n");
  int second = -5;
  const std::string again =
      qelcuda_test::capture_stdout([&] { second = qelcuda::cuda_errortrap("trap label"); });
  EXPECT_EQ(second, 0);
  EXPECT_EQ(again, "");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    Provoked, ErrorTrap,
    ::testing::Values(provoked_error{"SetDeviceMinusOne", fail_set_device, cudaErrorInvalidDevice},
                      provoked_error{"LaunchZeroBlocks", fail_launch_zero_blocks,
                                     cudaErrorInvalidConfiguration},
                      provoked_error{"Launch1025Threads", fail_launch_too_many_threads,
                                     cudaErrorInvalidConfiguration}),
    [](const ::testing::TestParamInfo<provoked_error>& info) {
      return std::string(info.param.name);
    });

TEST(ErrorTrapText, KnownMessages) {
  // The texts as the runtime words them.
  cudaSetDevice(-1);
  EXPECT_EQ(qelcuda_test::capture_stdout([] { qelcuda::cuda_errortrap("dev"); }),
            "dev :invalid device ordinal\n");
  qelcuda::launch_kernel(0, 1, nothing_kf);
  EXPECT_EQ(qelcuda_test::capture_stdout([] { qelcuda::cuda_errortrap("launch"); }),
            "launch :invalid configuration argument\n");
}

TEST(ErrorTrapText, NoPendingErrorPrintsNothing) {
  cudaGetLastError();
  int r = -5;
  EXPECT_EQ(qelcuda_test::capture_stdout([&] { r = qelcuda::cuda_errortrap("quiet"); }), "");
  EXPECT_EQ(r, 0);
}

TEST(ErrorTrapText, LabelIsPrintedUnchanged) {
  cudaSetDevice(-1);
  const std::string label = "100% done: %s %d, twice  spaced";
  EXPECT_EQ(qelcuda_test::capture_stdout([&] { qelcuda::cuda_errortrap(label.c_str()); }),
            label + " :" + cudaGetErrorString(cudaErrorInvalidDevice) + "\n");
  EXPECT_EQ(qelcuda_test::capture_stdout([] { qelcuda::cuda_errortrap(""); }), "");
  cudaSetDevice(-1);
  EXPECT_EQ(qelcuda_test::capture_stdout([] { qelcuda::cuda_errortrap(""); }),
            std::string(" :") + cudaGetErrorString(cudaErrorInvalidDevice) + "\n");
}

TEST(ErrorTrapText, ActsOnTheCallingThreadOnly) {
  cudaSetDevice(-1);  // pending in this thread
  int other = -5;
  std::string other_out;
  std::thread t([&] {
    other_out = qelcuda_test::capture_stdout([&] { other = qelcuda::cuda_errortrap("other"); });
  });
  t.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(other_out, "");
  int mine = -5;
  EXPECT_EQ(qelcuda_test::capture_stdout([&] { mine = qelcuda::cuda_errortrap("mine"); }),
            std::string("mine :") + cudaGetErrorString(cudaErrorInvalidDevice) + "\n");
  EXPECT_EQ(mine, 1);
}

#if !defined(QELCUDA_BACKEND_CUDA)
TEST(ErrorTrapText, ReportsAnInjectedAllocationFailure) {
  cpurt::test::inject_failure(cpurt::test::op::alloc, 1, cudaErrorMemoryAllocation);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
  int r = -5;
  EXPECT_EQ(qelcuda_test::capture_stdout([&] { r = qelcuda::cuda_errortrap("alloc"); }),
            "alloc :out of memory\n");
  EXPECT_EQ(r, 1);
  EXPECT_EQ(cpurt::test::live_blocks(), 0u);
}

TEST(ErrorTrapText, ReportsAnInjectedLaunchFailure) {
  cpurt::test::inject_failure(cpurt::test::op::launch, 1, cudaErrorLaunchFailure);
  qelcuda::launch_kernel(1, 1, nothing_kf);
  int r = -5;
  EXPECT_EQ(qelcuda_test::capture_stdout([&] { r = qelcuda::cuda_errortrap("kernel"); }),
            std::string("kernel :") + cudaGetErrorString(cudaErrorLaunchFailure) + "\n");
  EXPECT_EQ(r, 1);
  EXPECT_EQ(qelcuda::cuda_errortrap("kernel"), 0);
}
#endif

// ---------------------------------------------------------------------------------------
// time_msec

double thread_cpu_msec() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1.0e6;
}

double process_cpu_msec() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1.0e6;
}

// Burns MSEC of the calling thread's CPU time (however long that takes on a loaded machine).
void burn_cpu(double msec) {
  volatile double sink = 0.0;
  const double start = thread_cpu_msec();
  while (thread_cpu_msec() - start < msec) {
    for (int i = 0; i < 10000; ++i) sink = sink + 1.0;
  }
}

TEST(TimeMsec, CountsCpuWork) {
  const double p0 = process_cpu_msec();
  const double t0 = qelcuda::util::time_msec();
  burn_cpu(50.0);
  const double t1 = qelcuda::util::time_msec();
  const double p1 = process_cpu_msec();
  EXPECT_GT(t1 - t0, 40.0);
  // Milliseconds, not seconds or microseconds: the reading follows the process CPU clock.
  EXPECT_LE(t1 - t0, (p1 - p0) + 5.0);
}

TEST(TimeMsec, CountsCpuWorkOfOtherThreads) {
  const double t0 = qelcuda::util::time_msec();
  std::thread worker([] { burn_cpu(50.0); });
  worker.join();
  const double t1 = qelcuda::util::time_msec();
  EXPECT_GT(t1 - t0, 40.0);
}

TEST(TimeMsec, BarelyMovesWhileSleeping) {
  const double t0 = qelcuda::util::time_msec();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double t1 = qelcuda::util::time_msec();
  EXPECT_GE(t1, t0);
  EXPECT_LT(t1 - t0, 20.0);
}

TEST(TimeMsec, IsNonNegativeProcessorTime) {
  const double t = qelcuda::util::time_msec();
  EXPECT_GE(t, 0.0);
  EXPECT_LE(t, process_cpu_msec() + 1.0);
}

// ---------------------------------------------------------------------------------------
// qelcpu_cputhreading_threadplan

class ThreadPlan : public ::testing::Test {
 protected:
  void TearDown() override { qelcuda::util::qelcpu_cputhreading_set_concurrency(-1); }
};

struct plan_row {
  int h, n, threads;
};

TEST_F(ThreadPlan, KnownPlans) {
  const plan_row rows[] = {
      {16, 1024, 1},       {16, 1025, 1},        {16, 2048, 2},      {16, 3071, 2},
      {16, 14 * 1024, 14}, {16, 15 * 1024, 14},  {16, 16 * 1024, 14}, {16, 16777216, 14},
      {8, 16777216, 6},    {4, 1 << 20, 2},      {16, INT_MAX, 14},
      // Too few hardware threads, or none reported: one thread.
      {0, 1025, 1},        {0, 16777216, 1},     {0, INT_MAX, 1},    {1, 1 << 20, 1},
      {1, INT_MAX, 1},     {2, 16777216, 1},     {2, INT_MAX, 1},    {3, 16777216, 1},
      {3, 4096, 1},
      // Nothing or less to do.
      {16, 0, 1},          {16, -1, 1},          {16, INT_MIN, 1},   {0, -5, 1},
      {2000, 0, 1},
      // Never more than 1000.
      {1003, 1025024, 1000}, {1002, 1025024, 1000}, {1002, 999 * 1024, 999},
      {2000, INT_MAX, 1000},   {INT_MAX, INT_MAX, 1000}, {1003, 1001 * 1024, 1000},
  };
  for (const plan_row& r : rows) {
    qelcuda::util::qelcpu_cputhreading_set_concurrency(r.h);
    EXPECT_EQ(qelcuda::util::qelcpu_cputhreading_threadplan(r.n), r.threads)
        << "h = " << r.h << ", n = " << r.n;
  }
}

TEST_F(ThreadPlan, NegativeOverrideRestoresTheMachine) {
  qelcuda::util::qelcpu_cputhreading_set_concurrency(5000);
  ASSERT_EQ(qelcuda::util::qelcpu_cputhreading_threadplan(INT_MAX), 1000);
  qelcuda::util::qelcpu_cputhreading_set_concurrency(-1);
  const int h = static_cast<int>(std::thread::hardware_concurrency());
  int want = h - 2;
  if (want < 1) want = 1;
  if (want > 1000) want = 1000;
  EXPECT_EQ(qelcuda::util::qelcpu_cputhreading_threadplan(INT_MAX), want);
  EXPECT_EQ(qelcuda::util::qelcpu_cputhreading_threadplan(1024), 1);
}

TEST_F(ThreadPlan, OverrideIsSeenByEveryThread) {
  qelcuda::util::qelcpu_cputhreading_set_concurrency(8);
  int seen = 0;
  std::thread t([&] { seen = qelcuda::util::qelcpu_cputhreading_threadplan(16777216); });
  t.join();
  EXPECT_EQ(seen, 6);
}

TEST_F(ThreadPlan, ConcurrentPlansWhileTheOverrideChanges) {
  // Readers and a writer of the override at once: every plan is one of the two values.
  std::vector<std::thread> readers;
  std::vector<int> bad(4, 0);
  qelcuda::util::qelcpu_cputhreading_set_concurrency(8);
  for (int k = 0; k < 4; ++k) {
    readers.emplace_back([&bad, k] {
      for (int i = 0; i < 2000; ++i) {
        const int t = qelcuda::util::qelcpu_cputhreading_threadplan(16777216);
        if (t != 6 && t != 14) ++bad[k];
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    qelcuda::util::qelcpu_cputhreading_set_concurrency(i % 2 ? 16 : 8);
  }
  for (std::thread& r : readers) r.join();
  for (int k = 0; k < 4; ++k) EXPECT_EQ(bad[k], 0) << "reader " << k;
}

// ---------------------------------------------------------------------------------------
// test_qelcumath1

// ---- the runner choice ------------------------------------------------------------------

class Runners : public ::testing::Test {
 protected:
  void TearDown() override {
    qelcuda::util::cputhreading_testing::set_thread_start_ns(-1.0);
    qelcuda::util::cputhreading_testing::set_usable_cpus(-1);
    qelcuda::util::cputhreading_testing::force_runners(0);
    qelcuda::util::cputhreading_testing::forget_cost_samples();
  }
};

// One slow sample of either cost keeps the calls off threads only for a while: once the
// estimate has forgotten it the choice is what it was before; a machine that keeps being
// slow keeps the calls off threads, since every new slow sample counts again. (The usual
// thread start is the least the choice believes, so the once-measured start, which the
// estimate also remembers, cannot be lower.)
TEST_F(Runners, OneSlowSampleIsForgotten) {
  namespace qt = qelcuda::util::cputhreading_testing;
  using qelcuda::util::qelcpu_cputhreading_runner_cost_ns;
  using qelcuda::util::qelcpu_cputhreading_runners;
  using qelcuda::util::qelcpu_thread_source;
  qt::set_usable_cpus(4);
  struct row {
    qelcpu_thread_source source;
    double usual_ns;
    double slow_ns;
    double work_ns;
  };
  const row rows[] = {{qelcpu_thread_source::pool, 3000.0, 1e6, 400e3},
                      {qelcpu_thread_source::started, 10000.0, 20e6, 4e6}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.source == qelcpu_thread_source::pool ? "pool" : "started");
    qt::forget_cost_samples();
    for (int i = 0; i < 100; ++i) qt::add_cost_sample(r.source, r.usual_ns);
    const double usual_cost = qelcpu_cputhreading_runner_cost_ns(r.source);
    const int usual = qelcpu_cputhreading_runners(13, r.work_ns, r.source);
    ASSERT_GT(usual, 1);
    qt::add_cost_sample(r.source, r.slow_ns);
    EXPECT_GT(qelcpu_cputhreading_runner_cost_ns(r.source), 5.0 * usual_cost);
    EXPECT_EQ(qelcpu_cputhreading_runners(13, r.work_ns, r.source), 1);
    // Two milliseconds later it is still remembered; a second later it is forgotten.
    qt::advance_cost_clock(2e6);
    EXPECT_EQ(qelcpu_cputhreading_runners(13, r.work_ns, r.source), 1);
    qt::advance_cost_clock(1e9);
    EXPECT_NEAR(qelcpu_cputhreading_runner_cost_ns(r.source), usual_cost, 0.01 * usual_cost);
    EXPECT_EQ(qelcpu_cputhreading_runners(13, r.work_ns, r.source), usual);
    // Slow again and again: every sample counts, the calls stay off threads.
    for (int i = 0; i < 10; ++i) qt::add_cost_sample(r.source, r.slow_ns);
    EXPECT_EQ(qelcpu_cputhreading_runners(13, r.work_ns, r.source), 1);
  }
}

// A threaded call that takes long beyond its starts and its share of the work (a thread that
// waited for a CPU on a loaded machine) makes threads dearer; one such call is forgotten as
// the other costs are.
TEST_F(Runners, ALateThreadCountsAndIsForgotten) {
  namespace qt = qelcuda::util::cputhreading_testing;
  using qelcuda::util::qelcpu_cputhreading_runners;
  using qelcuda::util::qelcpu_thread_source;
  qt::set_usable_cpus(4);
  qt::forget_cost_samples();
  for (int i = 0; i < 100; ++i) qt::add_cost_sample(qelcpu_thread_source::started, 10000.0);
  for (int i = 0; i < 100; ++i) qt::add_latency_sample(10000.0);
  const double work_ns = 400e3;
  const int usual = qelcpu_cputhreading_runners(13, work_ns, qelcpu_thread_source::started);
  ASSERT_EQ(usual, 4);
  qt::add_latency_sample(5e6);
  EXPECT_EQ(qelcpu_cputhreading_runners(13, work_ns, qelcpu_thread_source::started), 1);
  qt::advance_cost_clock(1e9);
  EXPECT_EQ(qelcpu_cputhreading_runners(13, work_ns, qelcpu_thread_source::started), usual);
}

TEST_F(Runners, FollowTheWorkAndTheStartCost) {
  namespace qt = qelcuda::util::cputhreading_testing;
  using qelcuda::util::qelcpu_cputhreading_runners;
  using qelcuda::util::qelcpu_thread_source;
  qt::set_usable_cpus(64);
  struct row {
    int w;
    double work_ns;
    double start_ns;
    int runners;
  };
  // (t - 1) s + s + W / t, least near sqrt(W / s), used only when at most 0.8 W.
  const row rows[] = {
      {13, 50e3, 50e3, 1},        // below the smallest work worth a thread
      {13, 200e3, 50e3, 1},       // two runners: 100 + 100 us, not below 160 us
      {13, 1e6, 50e3, 4},         // sqrt(20) ~ 4.5: 150 + 50 + 250 = 450 us beats 5 runners' 450
      {13, 100e6, 50e3, 13},      // capped by the blocks
      {1, 100e6, 50e3, 1},        // one block
      {0, 100e6, 50e3, 1},
      {64, 100e6, 50e3, 45},      // sqrt(2000) ~ 44.7
      {13, 1e6, 0.0, 13},         // the start cost is taken as at least 10 us: sqrt(100) = 10 ... 12
  };
  for (const row& r : rows) {
    qt::set_thread_start_ns(r.start_ns);
    const int t = qelcpu_cputhreading_runners(r.w, r.work_ns, qelcpu_thread_source::started);
    if (r.start_ns == 0.0) {
      EXPECT_GE(t, 10) << "w " << r.w << " work " << r.work_ns;
      EXPECT_LE(t, 12) << "w " << r.w << " work " << r.work_ns;
    } else {
      EXPECT_EQ(t, r.runners) << "w " << r.w << " work " << r.work_ns << " start " << r.start_ns;
    }
  }
  // Never more than the usable CPUs; NaN or negative work runs alone.
  qt::set_thread_start_ns(50e3);
  qt::set_usable_cpus(2);
  EXPECT_EQ(qelcpu_cputhreading_runners(13, 100e6, qelcpu_thread_source::started), 2);
  qt::set_usable_cpus(1);
  EXPECT_EQ(qelcpu_cputhreading_runners(13, 100e6, qelcpu_thread_source::started), 1);
  qt::set_usable_cpus(64);
  EXPECT_EQ(qelcpu_cputhreading_runners(13, std::nan(""), qelcpu_thread_source::started), 1);
  EXPECT_EQ(qelcpu_cputhreading_runners(13, -5.0, qelcpu_thread_source::started), 1);
  // The pool's wake-up is cheaper than a thread start: it pays for more runners.
  const int pool = qelcpu_cputhreading_runners(64, 2e6, qelcpu_thread_source::pool);
  const int started = qelcpu_cputhreading_runners(64, 2e6, qelcpu_thread_source::started);
  EXPECT_GT(pool, started);
  EXPECT_LT(qelcuda::util::qelcpu_cputhreading_runner_cost_ns(qelcpu_thread_source::pool),
            qelcuda::util::qelcpu_cputhreading_runner_cost_ns(qelcpu_thread_source::started));
  // A forced count wins, within [1, w].
  qt::force_runners(5);
  EXPECT_EQ(qelcpu_cputhreading_runners(13, 1.0, qelcpu_thread_source::started), 5);
  EXPECT_EQ(qelcpu_cputhreading_runners(3, 1.0, qelcpu_thread_source::pool), 3);
  EXPECT_EQ(qelcpu_cputhreading_runners(1, 1e9, qelcpu_thread_source::pool), 1);
}

TEST_F(Runners, MeasuredStartCostIsPlausible) {
  const double ns =
      qelcuda::util::qelcpu_cputhreading_runner_cost_ns(qelcuda::util::qelcpu_thread_source::started);
  EXPECT_GE(ns, 10000.0);  // the floor the choice applies
  EXPECT_LT(ns, 1e9);
  EXPECT_GE(qelcuda::util::qelcpu_cputhreading_usable_cpus(), 1);
}

TEST_F(Runners, TeamRunsEveryJobOnceAndCoversRefusedStarts) {
  namespace qt = qelcuda::util::cputhreading_testing;
  for (int t : {1, 2, 5, 17, 40}) {
    for (int refused_first : {0, 1, 2, t - 1}) {
      SCOPED_TRACE("t " + std::to_string(t) + " refused from " + std::to_string(refused_first));
      if (refused_first > 0) qt::fail_thread_starts(refused_first, 2);
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(t));
      const long long before = qt::threads_started();
      const int refused = qelcuda::util::detail::run_team(t, [&](int j) { runs[static_cast<std::size_t>(j)].fetch_add(1); });
      qt::fail_thread_starts(0, 0);
      for (int j = 0; j < t; ++j) EXPECT_EQ(runs[static_cast<std::size_t>(j)].load(), 1) << j;
      int want_refused = 0;
      if (t > 1 && refused_first > 0) {
        for (int k = refused_first; k < refused_first + 2; ++k) want_refused += k <= t - 1;
      }
      EXPECT_EQ(refused, want_refused);
      EXPECT_EQ(qt::threads_started() - before, t - 1 - want_refused);
    }
  }
}

// Every block exactly once, for block counts below, at and above the runner count, on
// per-call threads and on the pool, from several callers at once for the pool.
TEST_F(Runners, TeamAndPoolTakeEveryBlockOnce) {
  namespace qt = qelcuda::util::cputhreading_testing;
  qt::set_usable_cpus(8);
  struct shape {
    int t;
    int nb;
  };
  const shape shapes[] = {{1, 1}, {2, 1}, {3, 3}, {4, 13}, {8, 7}, {8, 100}, {20, 40}};
  for (const shape& sh : shapes) {
    SCOPED_TRACE("t " + std::to_string(sh.t) + " blocks " + std::to_string(sh.nb));
    std::vector<std::atomic<int>> team(static_cast<std::size_t>(sh.nb));
    EXPECT_EQ(qelcuda::util::detail::team_blocks(sh.t, sh.nb, [&](int k) {
      team[static_cast<std::size_t>(k)].fetch_add(1);
    }), 0);
    for (int k = 0; k < sh.nb; ++k) EXPECT_EQ(team[static_cast<std::size_t>(k)].load(), 1) << k;

    std::vector<std::thread> callers;
    std::vector<std::vector<std::atomic<int>>> seen(3);
    for (auto& v : seen) v = std::vector<std::atomic<int>>(static_cast<std::size_t>(sh.nb));
    for (int c = 0; c < 3; ++c) {
      callers.emplace_back([&, c] {
        for (int r = 0; r < 20; ++r) {
          qelcuda::util::detail::pool_blocks(
              sh.t, sh.nb,
              [](void* ctx, int k) {
                static_cast<std::atomic<int>*>(ctx)[k].fetch_add(1);
              },
              seen[static_cast<std::size_t>(c)].data());
        }
      });
    }
    for (std::thread& th : callers) th.join();
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < sh.nb; ++k) {
        EXPECT_EQ(seen[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)].load(), 20)
            << "caller " << c << " block " << k;
      }
    }
    EXPECT_LE(qt::pool_workers(), 7);
  }
}

TEST(MathSelfTest, PrintsThePiLine) {
  EXPECT_EQ(qelcuda_test::capture_stdout([] { qelcuda::test_qelcumath1(); }),
            "pi = 3.1415926535897936\n");
}

}  // namespace
