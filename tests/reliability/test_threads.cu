// The library driven from several host threads at once, for ThreadSanitizer to watch: host
// fills with 1, 2, 3 and many workers; several callers filling their own buffers from their
// own states at the same time; several host threads running device operations on cpurt at
// once, each on its own device and with its own last error; and many small launches from
// many threads through the stand-in's pool.
//
// Every case also checks the values: a concurrent run gives exactly what the same calls
// give one after another.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <qelcuda/qelcu_backend.hpp>
#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcu_cputhreading.hpp>
#include <qelcuda/qelcuarray_dops.hpp>
#include <qelcuda/qelcurandom1.hpp>
#include <qelcuda/qelcurandom1_dbuff.hpp>
#include <qelcuda/qelcurandom1_hbuff.hpp>
#include <qelcuda/qelcurandom2.hpp>

namespace {

namespace qr = qelcuda::random;
namespace qu = qelcuda::util;
using qelcuda::qelcu_success;
using qr::xs64ss_state;

// Runs BODY(i) on N new host threads that start together, and joins them.
template <typename Body>
void on_threads(int n, Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      body(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  return a.empty() || std::memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0;
}

class PlannerOverride : public ::testing::Test {
 protected:
  void TearDown() override { qu::qelcpu_cputhreading_set_concurrency(-1); }
};

// ---- host fills with a given number of workers ---------------------------------------------

// The five fills, each with its element-by-element draw.
enum class fill_kind { randf, rand, randnf, randn, randint };
const fill_kind kFills[] = {fill_kind::randf, fill_kind::rand, fill_kind::randnf, fill_kind::randn,
                            fill_kind::randint};
const char* fill_name(fill_kind f) {
  switch (f) {
    case fill_kind::randf: return "hbuff_randf";
    case fill_kind::rand: return "hbuff_rand";
    case fill_kind::randnf: return "hbuff_randnf";
    case fill_kind::randn: return "hbuff_randn";
    case fill_kind::randint: return "hbuff_randint";
  }
  return "?";
}

constexpr int kLow = -5;
constexpr int kHigh = 1000;

// A fill's buffer, in the vector of its element type.
struct filled {
  std::vector<double> d;
  std::vector<float> f;
  std::vector<int> i;
  bool operator==(const filled& o) const {
    return same_bits(d, o.d) && same_bits(f, o.f) && same_bits(i, o.i);
  }
};

filled run_fill(fill_kind kind, int n, xs64ss_state* st, int* status) {
  filled out;
  switch (kind) {
    case fill_kind::randf:
      out.f.assign(static_cast<std::size_t>(n), -1.0f);
      *status = qr::hbuff_randf(out.f.data(), n, st);
      break;
    case fill_kind::rand:
      out.d.assign(static_cast<std::size_t>(n), -1.0);
      *status = qr::hbuff_rand(out.d.data(), n, st);
      break;
    case fill_kind::randnf:
      out.f.assign(static_cast<std::size_t>(n), -1.0f);
      *status = qr::hbuff_randnf(out.f.data(), n, st);
      break;
    case fill_kind::randn:
      out.d.assign(static_cast<std::size_t>(n), -1.0);
      *status = qr::hbuff_randn(out.d.data(), n, st);
      break;
    case fill_kind::randint:
      out.i.assign(static_cast<std::size_t>(n), -100);
      *status = qr::hbuff_randint(out.i.data(), n, kLow, kHigh, st);
      break;
  }
  return out;
}

// The documented layout drawn element by element on this thread: with w <= 1 every element
// comes from S; otherwise worker k's block [k*b, (k+1)*b) (the last up to n) from S passed
// through rand_state_increment(k, ...), and S ends passed through rand_state_increment(w).
filled reference_fill(fill_kind kind, int n, int w, xs64ss_state* s) {
  filled out;
  std::vector<xs64ss_state> states;
  std::int64_t block = n;
  if (w > 1) {
    for (int k = 0; k < w; ++k) {
      states.push_back(*s);
      qr::rand_state_increment(k, &states.back());
    }
    qr::rand_state_increment(w, s);
    block = n / w;
  } else {
    states.push_back(*s);
    w = 1;
  }
  auto state_of = [&](std::int64_t e) -> xs64ss_state* {
    std::int64_t k = e / block;
    if (k > w - 1) k = w - 1;
    return &states[static_cast<std::size_t>(k)];
  };
  for (std::int64_t e = 0; e < n; ++e) {
    xs64ss_state* st = state_of(e);
    switch (kind) {
      case fill_kind::randf: out.f.push_back(qr::randf(st)); break;
      case fill_kind::rand: out.d.push_back(qr::rand(st)); break;
      case fill_kind::randnf: out.f.push_back(qr::randnf(st)); break;
      case fill_kind::randn: out.d.push_back(qr::randn(st)); break;
      case fill_kind::randint: out.i.push_back(qr::randint(kLow, kHigh, st)); break;
    }
  }
  if (w == 1) *s = states[0];
  return out;
}

struct workers_case {
  const char* name;
  int workers;
  int n;
};

void PrintTo(const workers_case& c, std::ostream* os) { *os << c.name; }

class HostFillWorkers : public PlannerOverride,
                        public ::testing::WithParamInterface<workers_case> {};

// n leaves a remainder for the last worker; the planner is given workers + 2 hardware threads.
const workers_case kWorkerCases[] = {
    {"one", 1, 5000},
    {"two", 2, 2 * 1024 + 3},
    {"three", 3, 3 * 1024 * 7 + 5},
    {"many", 97, 97 * 1024 + 96},
};

TEST_P(HostFillWorkers, EveryFillGivesTheDocumentedLayout) {
  const workers_case& c = GetParam();
  qu::qelcpu_cputhreading_set_concurrency(c.workers + 2);
  ASSERT_EQ(qu::qelcpu_cputhreading_threadplan(c.n), c.workers);
  for (fill_kind kind : kFills) {
    SCOPED_TRACE(fill_name(kind));
    xs64ss_state st(1234u);
    xs64ss_state want_state(1234u);
    int status = 0;
    const filled got = run_fill(kind, c.n, &st, &status);
    EXPECT_EQ(status, qelcu_success);
    const filled want = reference_fill(kind, c.n, c.workers, &want_state);
    EXPECT_TRUE(got == want);
    EXPECT_EQ(st, want_state);
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, HostFillWorkers, ::testing::ValuesIn(kWorkerCases),
                         [](const ::testing::TestParamInfo<workers_case>& i) {
                           return std::string(i.param.name);
                         });

// ---- several callers at once ----------------------------------------------------------------

// Six callers, each with its own buffer and state, each fill threaded, all at the same time;
// then the same calls one after another.
TEST_F(PlannerOverride, SeveralCallersFillTheirOwnBuffersAtOnce) {
  qu::qelcpu_cputhreading_set_concurrency(6);  // four workers per fill
  const int n = 40000 + 13;
  const int callers = 6;
  std::vector<filled> concurrent(callers);
  std::vector<xs64ss_state> states;
  for (int t = 0; t < callers; ++t) states.emplace_back(static_cast<std::uint32_t>(500 + t));
  std::vector<int> statuses(callers, 0);

  on_threads(callers, [&](int t) {
    const fill_kind kind = kFills[t % 5];
    concurrent[static_cast<std::size_t>(t)] =
        run_fill(kind, n, &states[static_cast<std::size_t>(t)], &statuses[static_cast<std::size_t>(t)]);
  });
  for (int t = 0; t < callers; ++t) EXPECT_EQ(statuses[static_cast<std::size_t>(t)], qelcu_success) << t;

  for (int t = 0; t < callers; ++t) {
    SCOPED_TRACE("caller " + std::to_string(t));
    xs64ss_state st(static_cast<std::uint32_t>(500 + t));
    int status = 0;
    const filled serial = run_fill(kFills[t % 5], n, &st, &status);
    EXPECT_TRUE(concurrent[static_cast<std::size_t>(t)] == serial);
    EXPECT_EQ(states[static_cast<std::size_t>(t)], st);
  }
}

// Callers of the state-based and the counter-based fills at once; the counter-based result
// is the element-wise draw whatever runs beside it.
TEST_F(PlannerOverride, StateBasedAndCounterBasedFillsRunSideBySide) {
  qu::qelcpu_cputhreading_set_concurrency(5);
  const int n = 30000;
  std::vector<std::vector<float>> counter(3, std::vector<float>(static_cast<std::size_t>(n), -1.0f));
  std::vector<std::vector<float>> state_based(3, std::vector<float>(static_cast<std::size_t>(n), -1.0f));
  std::vector<int> status(6, 0);
  on_threads(6, [&](int t) {
    const std::size_t j = static_cast<std::size_t>(t / 2);
    if (t % 2 == 0) {
      status[static_cast<std::size_t>(t)] =
          qr::hbuff_randf_at(counter[j].data(), n, 77u + j, 1000u * j);
    } else {
      xs64ss_state st(static_cast<std::uint32_t>(j));
      status[static_cast<std::size_t>(t)] = qr::hbuff_randf(state_based[j].data(), n, &st);
    }
  });
  EXPECT_EQ(status, std::vector<int>(6, qelcu_success));
  for (std::size_t j = 0; j < 3; ++j) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(counter[j][static_cast<std::size_t>(i)],
                qr::randf_at(77u + j, 1000u * j + static_cast<std::uint64_t>(i)))
          << "key " << 77 + j << " element " << i;
    }
    xs64ss_state st(static_cast<std::uint32_t>(j));
    std::vector<float> serial(static_cast<std::size_t>(n));
    ASSERT_EQ(qr::hbuff_randf(serial.data(), n, &st), qelcu_success);
    EXPECT_TRUE(same_bits(state_based[j], serial)) << "state " << j;
  }
}

// ---- the counter-based fills' persistent pool under several callers ------------------------

class PoolCallers : public ::testing::Test {
 protected:
  void TearDown() override {
    qu::qelcpu_cputhreading_set_concurrency(-1);
    qu::cputhreading_testing::force_runners(0);
    qu::cputhreading_testing::set_usable_cpus(-1);
  }
};

// Eight callers, each asking for six runners of a pool of five workers, many times over:
// each takes the idle workers it finds and draws the rest itself; every buffer is exact.
TEST_F(PoolCallers, SeveralCallersShareThePool) {
  qu::qelcpu_cputhreading_set_concurrency(15);
  qu::cputhreading_testing::set_usable_cpus(6);
  qu::cputhreading_testing::force_runners(6);
  const int callers = 8;
  const int rounds = 25;
  const int n = 13 * 1024 + 5;
  std::vector<int> bad(callers, 0);
  on_threads(callers, [&](int c) {
    std::vector<float> f(static_cast<std::size_t>(n));
    std::vector<double> d(static_cast<std::size_t>(n));
    for (int r = 0; r < rounds; ++r) {
      const std::uint64_t key = static_cast<std::uint64_t>(c) * 1000u + static_cast<std::uint64_t>(r);
      if (r % 2 == 0) {
        if (qr::hbuff_randf_at(f.data(), n, key, 5) != qelcu_success) ++bad[static_cast<std::size_t>(c)];
        for (int i = 0; i < n; i += 61) {
          if (f[static_cast<std::size_t>(i)] != qr::randf_at(key, 5u + static_cast<std::uint64_t>(i))) ++bad[static_cast<std::size_t>(c)];
        }
        if (f[static_cast<std::size_t>(n - 1)] != qr::randf_at(key, 5u + static_cast<std::uint64_t>(n - 1))) ++bad[static_cast<std::size_t>(c)];
      } else {
        if (qr::hbuff_randn_at(d.data(), n, key, 0) != qelcu_success) ++bad[static_cast<std::size_t>(c)];
        for (int i = 0; i < n; i += 61) {
          if (d[static_cast<std::size_t>(i)] != qr::randn_at(key, static_cast<std::uint64_t>(i))) ++bad[static_cast<std::size_t>(c)];
        }
      }
    }
  });
  EXPECT_EQ(bad, std::vector<int>(callers, 0));
  EXPECT_LE(qu::cputhreading_testing::pool_workers(), 5);
}

// State-based fills with a forced runner count from several callers: their threads are
// their own, started and joined inside each call.
TEST_F(PoolCallers, StateBasedFillsWithEveryRunnerCountFromSeveralCallers) {
  qu::qelcpu_cputhreading_set_concurrency(9);  // seven blocks
  const int n = 7 * 2000 + 3;
  for (int t = 1; t <= 7; ++t) {
    SCOPED_TRACE("runners " + std::to_string(t));
    qu::cputhreading_testing::force_runners(t);
    std::vector<filled> got(4);
    std::vector<int> status(4, 0);
    on_threads(4, [&](int c) {
      xs64ss_state st(static_cast<std::uint32_t>(40 + c));
      got[static_cast<std::size_t>(c)] = run_fill(kFills[c % 5], n, &st, &status[static_cast<std::size_t>(c)]);
    });
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(status[static_cast<std::size_t>(c)], qelcu_success);
      xs64ss_state want_state(static_cast<std::uint32_t>(40 + c));
      EXPECT_TRUE(got[static_cast<std::size_t>(c)] == reference_fill(kFills[c % 5], n, 7, &want_state)) << "caller " << c;
    }
  }
}

#if !defined(QELCUDA_BACKEND_CUDA)

// ---- several host threads on the stand-in ------------------------------------------------

class DeviceThreads : public ::testing::Test {
 protected:
  void TearDown() override {
    if (cpurt::test::live_blocks() == 0) cpurt::test::set_device_count(1);
  }
};

QELCU_KERNEL void write_index_kf(int* p, int n, int base) {
  const long long stride = static_cast<long long>(blockDim.x) * gridDim.x;
  for (long long i = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x; i < n; i += stride) {
    p[i] = base + static_cast<int>(i);
  }
}

// Each thread works on its own device: a device fill from its own state, a reduction of the
// result, a fill and its minimum and maximum; between the steps a launch that fails sets
// that thread's last error and no other's.
TEST_F(DeviceThreads, EachThreadHasItsOwnDeviceAndLastError) {
  const int devices = 3;
  const int nthreads = 6;
  cpurt::test::set_device_count(devices);
  const int n = 20000;
  std::vector<int> failures(nthreads, 0);
  std::vector<std::vector<float>> fills(nthreads);
  std::vector<std::string> notes(nthreads);

  on_threads(nthreads, [&](int t) {
    int& failed = failures[static_cast<std::size_t>(t)];
    auto note = [&](const char* what) {
      ++failed;
      notes[static_cast<std::size_t>(t)] += std::string(what) + "; ";
    };
    const int mine = t % devices;
    if (cudaSetDevice(mine) != cudaSuccess) note("set device");
    for (int round = 0; round < 5; ++round) {
      float* d = nullptr;
      if (cudaMalloc(&d, sizeof(float) * n) != cudaSuccess) {
        note("malloc");
        continue;
      }
      if (cpurt::test::live_blocks(mine) == 0) note("block not on own device");

      xs64ss_state st(static_cast<std::uint32_t>(t * 100 + round));
      if (qr::dbuff_randf(d, n, &st) != qelcu_success) note("dbuff_randf");
      std::vector<float> back(static_cast<std::size_t>(n));
      if (cudaMemcpy(back.data(), d, sizeof(float) * n, cudaMemcpyDeviceToHost) != cudaSuccess) {
        note("copy back");
      }
      if (round == 0) fills[static_cast<std::size_t>(t)] = back;

      // A failing launch on odd threads: their own last error, nobody else's.
      if (t % 2 == 1) {
        qelcuda::launch_kernel(0, 32, write_index_kf, static_cast<int*>(nullptr), 0, 0);
        if (cudaGetLastError() != cudaErrorInvalidConfiguration) note("own error lost");
      }
      if (cudaPeekAtLastError() != cudaSuccess) note("stray error");

      qelcuda::dbuff_setall(d, n, 0.5f, 7, 64);
      if (qelcuda::dbuff_sum(d, n) != 0.5f * n) note("dbuff_sum");
      float lo = 0.0f;
      float hi = 0.0f;
      qelcuda::dbuff_minmax(d, n, &lo, &hi);
      if (lo != 0.5f || hi != 0.5f) note("dbuff_minmax");
      if (cudaFree(d) != cudaSuccess) note("free");
      int current = -1;
      if (cudaGetDevice(&current) != cudaSuccess || current != mine) note("device moved");
    }
  });
  for (int t = 0; t < nthreads; ++t) {
    EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t << ": " << notes[static_cast<std::size_t>(t)];
  }
  EXPECT_EQ(cpurt::test::live_blocks(), 0u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "this thread saw nothing of theirs";

  // The device fills give what one thread gives alone.
  for (int t = 0; t < nthreads; ++t) {
    ASSERT_EQ(cudaSetDevice(t % devices), cudaSuccess);
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, sizeof(float) * n), cudaSuccess);
    xs64ss_state st(static_cast<std::uint32_t>(t * 100));
    ASSERT_EQ(qr::dbuff_randf(d, n, &st), qelcu_success);
    std::vector<float> back(static_cast<std::size_t>(n));
    ASSERT_EQ(cudaMemcpy(back.data(), d, sizeof(float) * n, cudaMemcpyDeviceToHost), cudaSuccess);
    cudaFree(d);
    EXPECT_TRUE(same_bits(back, fills[static_cast<std::size_t>(t)])) << "thread " << t;
  }
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

// The pool under many small grids from many host threads: every grid runs whole, exactly
// once, and its results are those of its own launch.
TEST_F(DeviceThreads, ManySmallLaunchesFromManyThreads) {
  const int nthreads = 8;
  const int rounds = 150;
  std::vector<int> failures(nthreads, 0);
  on_threads(nthreads, [&](int t) {
    int& failed = failures[static_cast<std::size_t>(t)];
    const int n = 300 + 11 * t;
    int* d = nullptr;
    if (cudaMalloc(&d, sizeof(int) * n) != cudaSuccess) {
      ++failed;
      return;
    }
    std::vector<int> back(static_cast<std::size_t>(n));
    for (int r = 0; r < rounds; ++r) {
      const int blocks = 1 + (r + t) % 9;
      const int threads = 16 << (r % 3);
      const int base = t * 100000 + r * 1000;
      qelcuda::launch_kernel(blocks, threads, write_index_kf, d, n, base);
      failed += cudaGetLastError() != cudaSuccess;
      failed += cudaMemcpy(back.data(), d, sizeof(int) * n, cudaMemcpyDeviceToHost) != cudaSuccess;
      for (int i = 0; i < n; ++i) failed += back[static_cast<std::size_t>(i)] != base + i;
      if (r % 10 == 0) {
        // A library reduction between the raw launches.
        qelcuda::dbuff_setall(reinterpret_cast<float*>(d), n, 1.0f, blocks, threads);
        failed += qelcuda::dbuff_sum(reinterpret_cast<float*>(d), n) != static_cast<float>(n);
      }
    }
    failed += cudaFree(d) != cudaSuccess;
  });
  EXPECT_EQ(failures, std::vector<int>(nthreads, 0));
  EXPECT_EQ(cpurt::test::live_blocks(), 0u);
}

#endif  // !QELCUDA_BACKEND_CUDA

}  // namespace
