// bench_support: what every benchmark program of this folder shares.
//
//   * bench_main(argc, argv, title, print_table): runs the registered benchmarks with
//     repetitions in random interleaved order (so that a burst of load on a shared machine
//     hits every row alike), prints Google Benchmark's own lines (aggregates only), then
//     calls print_table with the medians of every benchmark, measured in this same run.
//   * Medians: seconds per iteration, the median over the repetitions, looked up by the
//     registered benchmark name; and the median over the repetitions of each user counter.
//   * register_group(name, members): one benchmark whose every iteration runs each member
//     once, in a random order drawn afresh for each iteration, timing each on its own.
//     Members measured side by side meet the same background load, so their ratios are far
//     steadier on a shared machine than ratios of separately measured medians. Counters:
//     "<label> ms" (median time of the member) and "<a>/<b>" (median over the iterations of
//     the ratio of member a's time to member b's, for every a listed after b).
//   * run_blocks(w, n, fn): fn(k, start, end) on w standard threads over the blocks the host
//     fills use (b = n / w, the last block takes the rest), thread start and join included;
//     w <= 1 runs fn(0, 0, n) on the calling thread, as the fills do.
//   * Persistent_team: threads started once, woken for each job (they spin for a millisecond
//     after a job, then sleep); stream_constant(buffer, n, value) sets a buffer to a constant
//     on all of them with streaming stores: the best write the machine allows.
//   * usable_cpus(): the CPUs this process may run on (its affinity mask).
//   * --vector_bits=B (0, 256 or 512), taken by bench_main before Google Benchmark's flags:
//     caps the vector width of every host fill, to measure the paths of a processor with
//     narrower vectors (with MKL_ENABLE_INSTRUCTIONS=AVX2, oneMKL does the same).
//   * Table: fixed-width text columns.
//   * machine_line(): the processor, the CPUs this process may use (of the machine's) and the
//     planner's view of it; print_context(): Google Benchmark's context header with the
//     usable CPUs, which the collecting reporter prints in place of the library's.
#pragma once

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <functional>
#include <map>
#include <mutex>
#include <condition_variable>
#include <atomic>
#include <sched.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <qelcuda/qelcu_cputhreading.hpp>
#include <qelcuda/qelcurandom1_hbuff.hpp>
#include <qelcuda/qelcurandom2.hpp>

namespace bench {

class Medians {
 public:
  // Seconds per iteration (median over the repetitions) of the benchmark registered as
  // NAME; NaN when it did not run or reported an error.
  double seconds(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return std::nan("");
    return median(it->second);
  }
  static double median(std::vector<double> v) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
  }
  // The error text of a benchmark that skipped itself ("" when it ran).
  std::string error(const std::string& name) const {
    auto it = errors_.find(name);
    return it == errors_.end() ? std::string() : it->second;
  }
  // Median over the repetitions of the user counter KEY of benchmark NAME; NaN when absent.
  double counter(const std::string& name, const std::string& key) const {
    auto it = counters_.find(name + "\n" + key);
    if (it == counters_.end() || it->second.empty()) return std::nan("");
    return median(it->second);
  }
  std::size_t repetitions(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second.size();
  }

  void add(const std::string& name, double seconds) { times_[name].push_back(seconds); }
  void add_error(const std::string& name, const std::string& text) { errors_[name] = text; }
  void add_counter(const std::string& name, const std::string& key, double v) {
    counters_[name + "\n" + key].push_back(v);
  }

 private:
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, std::string> errors_;
  std::map<std::string, std::vector<double>> counters_;
};

// Console output of the aggregates only; every repetition is kept for the medians.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CollectingReporter(Medians* medians)
      : benchmark::ConsoleReporter(OO_Tabular), medians_(medians) {}

  // Google Benchmark's header counts the machine's CPUs; this one the CPUs the process may
  // use, which is what the runs get under taskset, a container or a batch system.
  bool ReportContext(const Context& context) override;

  void ReportRuns(const std::vector<Run>& reports) override {
    std::vector<Run> shown;
    for (const Run& r : reports) {
      const std::string name = r.run_name.function_name;
      if (r.error_occurred) {
        medians_->add_error(name, r.error_message);
        shown.push_back(r);
        continue;
      }
      if (r.run_type == Run::RT_Iteration) {
        if (r.iterations > 0) {
          medians_->add(name, r.real_accumulated_time / static_cast<double>(r.iterations));
        }
        for (const auto& c : r.counters) medians_->add_counter(name, c.first, c.second.value);
        if (r.repetitions <= 1) shown.push_back(r);
      } else if (r.aggregate_name == "median" || r.aggregate_name == "cv") {
        shown.push_back(r);
      }
    }
    if (!shown.empty()) benchmark::ConsoleReporter::ReportRuns(shown);
  }

 private:
  Medians* medians_;
};

inline std::string cpu_model() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t c = line.find(':');
      if (c != std::string::npos) return line.substr(c + 2);
    }
  }
  return "unknown processor";
}

inline int online_cpus() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

inline int usable_cpus();

inline std::string machine_line() {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "machine: %s, %d CPUs this process may use (its affinity mask) of %d online, "
                "planner workers for n = 16777216: %d",
                cpu_model().c_str(), usable_cpus(), online_cpus(),
                qelcuda::util::qelcpu_cputhreading_threadplan(16777216));
  return buf;
}

// The block [start, end) of worker k of w over n elements, as the host fills cut it.
inline void block_of(int k, int w, std::int64_t n, std::int64_t* start, std::int64_t* end) {
  std::int64_t b = w > 0 ? n / w : n;
  if (b < 1) b = 1;
  std::int64_t s = static_cast<std::int64_t>(k) * b;
  std::int64_t e = (k == w - 1) ? n : std::min(s + b, n);
  if (s > e) s = e;
  *start = s;
  *end = e;
}

template <typename Fn>
void run_blocks(int w, std::int64_t n, const Fn& fn) {
  if (w <= 1) {
    fn(0, std::int64_t{0}, n);
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(w));
  for (int k = 0; k < w; ++k) {
    std::int64_t s = 0;
    std::int64_t e = 0;
    block_of(k, w, n, &s, &e);
    threads.emplace_back([&fn, k, s, e] { fn(k, s, e); });
  }
  for (std::thread& t : threads) t.join();
}

namespace detail {

// buffer[s .. e) = value with the widest stores the processor has: whole aligned 64-byte
// lines where it has 512-bit vectors (a processor may then skip reading the lines it
// overwrites), what the compiler makes of std::fill otherwise.
template <typename T>
__attribute__((target("avx512f"))) void fill_constant_512(T* buffer, std::int64_t s, std::int64_t e,
                                                          T value) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "4- or 8-byte elements");
  std::int64_t i = s;
  while (i < e && (reinterpret_cast<std::uintptr_t>(buffer + i) & 63u) != 0) buffer[i++] = value;
  __m512i v;
  if constexpr (sizeof(T) == 4) {
    std::int32_t bits;
    std::memcpy(&bits, &value, 4);
    v = _mm512_set1_epi32(bits);
  } else {
    long long bits;
    std::memcpy(&bits, &value, 8);
    v = _mm512_set1_epi64(bits);
  }
  constexpr std::int64_t per_line = 64 / sizeof(T);
  for (; i + per_line <= e; i += per_line) _mm512_store_si512(buffer + i, v);
  for (; i < e; ++i) buffer[i] = value;
}

inline bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}

}  // namespace detail

template <typename T>
void fill_constant(T* buffer, std::int64_t s, std::int64_t e, T value) {
  if (detail::has_avx512())
    detail::fill_constant_512(buffer, s, e, value);
  else
    std::fill(buffer + s, buffer + e, value);
}

// The floor of a host fill: the buffer set to a constant by the fill's own number of
// workers over the same blocks.
template <typename T>
void floor_fill(T* buffer, std::int64_t n, T value) {
  const int w = qelcuda::util::qelcpu_cputhreading_threadplan(n > 0x7fffffff ? 0x7fffffff
                                                                             : static_cast<int>(n));
  run_blocks(w, n, [buffer, value](int, std::int64_t s, std::int64_t e) {
    fill_constant(buffer, s, e, value);
  });
}

// The same with std::fill whatever the processor has (for comparison).
template <typename T>
void floor_fill_std(T* buffer, std::int64_t n, T value) {
  const int w = qelcuda::util::qelcpu_cputhreading_threadplan(n > 0x7fffffff ? 0x7fffffff
                                                                             : static_cast<int>(n));
  run_blocks(w, n, [buffer, value](int, std::int64_t s, std::int64_t e) {
    std::fill(buffer + s, buffer + e, value);
  });
}

// The date, the program, the CPUs (usable of online, with their clock), caches and load.
inline void print_context(std::ostream& out, const benchmark::BenchmarkReporter::Context& c) {
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S%z", std::localtime(&now));
  out << date << "\n";
  if (benchmark::BenchmarkReporter::Context::executable_name != nullptr) {
    out << "Running " << benchmark::BenchmarkReporter::Context::executable_name << "\n";
  }
  const benchmark::CPUInfo& info = c.cpu_info;
  out << "Run on " << usable_cpus() << " CPUs this process may use (" << info.num_cpus
      << " on the machine), " << info.cycles_per_second / 1e6 << " MHz\n";
  for (const auto& cache : info.caches) {
    out << "  L" << cache.level << " " << cache.type << " " << cache.size / 1024 << " KiB\n";
  }
  if (!info.load_avg.empty()) {
    out << "Load average of the machine:";
    for (double l : info.load_avg) out << " " << l;
    out << "\n";
  }
  if (info.scaling == benchmark::CPUInfo::Scaling::ENABLED) {
    out << "CPU frequency scaling is enabled: real time measurements may be noisy\n";
  }
}

inline bool CollectingReporter::ReportContext(const Context& context) {
  print_context(GetErrorStream(), context);
  return true;
}

inline int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return online_cpus();
}

namespace detail {
// buffer[s .. e) = value with streaming stores on whole aligned lines (where the processor
// has 512-bit vectors; std::fill otherwise).
template <typename T>
__attribute__((target("avx512f"))) void stream_constant_512(T* buffer, std::int64_t s,
                                                            std::int64_t e, T value) {
  static_assert(sizeof(T) == 4, "4-byte elements");
  std::int64_t i = s;
  while (i < e && (reinterpret_cast<std::uintptr_t>(buffer + i) & 63u) != 0) buffer[i++] = value;
  std::int32_t bits;
  std::memcpy(&bits, &value, 4);
  const __m512i v = _mm512_set1_epi32(bits);
  for (; i + 16 <= e; i += 16) _mm512_stream_si512(reinterpret_cast<__m512i*>(buffer + i), v);
  for (; i < e; ++i) buffer[i] = value;
  _mm_sfence();
}
}  // namespace detail

// Threads started once and woken per call, each running job(j) for its own j; the calling
// thread is j = 0. A thread done with a job watches for the next for WATCH, then sleeps on a
// condition variable.
class Persistent_team {
 public:
  explicit Persistent_team(int size,
                           std::chrono::microseconds watch = std::chrono::microseconds(1000))
      : size_(size < 1 ? 1 : size), watch_(watch) {
    for (int j = 1; j < size_; ++j) threads_.emplace_back([this, j] { loop(j); });
  }
  ~Persistent_team() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
      gen_.fetch_add(1);
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  int size() const { return size_; }

  void run(const std::function<void(int)>& job) {
    job_ = &job;
    remaining_.store(size_ - 1);
    {
      std::lock_guard<std::mutex> l(m_);
      gen_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
    job(0);
    while (remaining_.load(std::memory_order_acquire) != 0) _mm_pause();
  }

  // buffer[0 .. n) = value in size() parts of whole 64-byte lines, with streaming stores.
  void stream_constant(float* buffer, std::int64_t n, float value) {
    run([&](int j) {
      const std::int64_t s = (n * j / size_) & ~std::int64_t{15};
      const std::int64_t e = j + 1 == size_ ? n : ((n * (j + 1) / size_) & ~std::int64_t{15});
      if (detail::has_avx512()) {
        detail::stream_constant_512(buffer, s, e, value);
      } else {
        std::fill(buffer + s, buffer + e, value);
      }
    });
  }

 private:
  void loop(int j) {
    unsigned seen = 0;
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + watch_;
      while (gen_.load(std::memory_order_acquire) == seen &&
             std::chrono::steady_clock::now() < until) {
        _mm_pause();
      }
      if (gen_.load(std::memory_order_acquire) == seen) {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return gen_.load(std::memory_order_acquire) != seen; });
      }
      seen = gen_.load(std::memory_order_acquire);
      if (stop_) return;
      (*job_)(j);
      remaining_.fetch_sub(1, std::memory_order_release);
    }
  }

  int size_;
  std::chrono::microseconds watch_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> gen_{0};
  std::atomic<int> remaining_{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  const std::function<void(int)>* job_ = nullptr;
};

// A measurement of an operation that failed means nothing: say which and stop.
inline void require(int status, const char* what) {
  if (status != 1) {  // qelcu_success
    std::printf("benchmark: %s failed (status %d); stopping\n", what, status);
    std::fflush(stdout);
    std::exit(1);
  }
}

// Touches every page so that no benchmark pays the first-touch faults.
template <typename T>
void prefault(T* buffer, std::int64_t n) {
  std::fill(buffer, buffer + n, T{});
}

struct Member {
  std::string label;
  std::function<void()> run;
};

// See the top of this file. Times are taken with the steady clock around each member.
inline benchmark::internal::Benchmark* register_group(const std::string& name,
                                                      std::vector<Member> members) {
  return benchmark::RegisterBenchmark(name.c_str(), [members](benchmark::State& s) {
    const std::size_t m = members.size();
    std::vector<std::vector<double>> t(m);
    // A fresh random order every iteration: with a fixed or rotating order each member would
    // always follow the same other one and find the buffers in the cache state that one
    // leaves (the member after a one-thread loop pays for moving its lines between cores).
    std::vector<std::size_t> order(m);
    for (std::size_t i = 0; i < m; ++i) order[i] = i;
    std::minstd_rand shuffle_rng(12345u);
    for (auto _ : s) {
      std::shuffle(order.begin(), order.end(), shuffle_rng);
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t i = order[j];
        const auto t0 = std::chrono::steady_clock::now();
        members[i].run();
        benchmark::ClobberMemory();
        const auto t1 = std::chrono::steady_clock::now();
        t[i].push_back(std::chrono::duration<double>(t1 - t0).count());
      }
    }
    if (t[0].empty()) return;
    for (std::size_t i = 0; i < m; ++i) {
      s.counters[members[i].label + " ms"] = Medians::median(t[i]) * 1e3;
      for (std::size_t j = 0; j < i; ++j) {
        std::vector<double> r(t[i].size());
        for (std::size_t k = 0; k < r.size(); ++k) r[k] = t[i][k] / t[j][k];
        s.counters[members[i].label + "/" + members[j].label] = Medians::median(r);
      }
    }
  });
}

class Table {
 public:
  explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void note(std::string text) { notes_.push_back(std::move(text)); }

  void print(const std::string& title) const {
    std::vector<std::size_t> width(headers_.size(), 0);
    for (std::size_t c = 0; c < headers_.size(); ++c) width[c] = headers_[c].size();
    for (const auto& r : rows_)
      for (std::size_t c = 0; c < r.size() && c < width.size(); ++c)
        width[c] = std::max(width[c], r[c].size());
    std::printf("\n%s\n", title.c_str());
    auto line = [&](const std::vector<std::string>& cells) {
      std::string out;
      for (std::size_t c = 0; c < width.size(); ++c) {
        const std::string cell = c < cells.size() ? cells[c] : std::string();
        std::string pad(width[c] - std::min(width[c], cell.size()), ' ');
        out += c == 0 ? cell + pad : "  " + pad + cell;  // first column left, others right
      }
      std::printf("%s\n", out.c_str());
    };
    line(headers_);
    std::size_t total = 0;
    for (std::size_t w : width) total += w + 2;
    std::printf("%s\n", std::string(total - 2, '-').c_str());
    for (const auto& r : rows_) line(r);
    for (const auto& n : notes_) std::printf("%s\n", n.c_str());
    std::fflush(stdout);
  }

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> notes_;
};

inline std::string fmt(const char* format, double v) {
  if (std::isnan(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

inline std::string fmt_int(long long v) { return std::to_string(v); }

// "met" / "MISSED" for a ratio against a bound (ratio <= bound, or >= when at_least).
inline std::string verdict(double ratio, double bound, bool at_least = false) {
  if (std::isnan(ratio)) return "n/a";
  const bool ok = at_least ? ratio >= bound : ratio <= bound;
  return ok ? "met" : "MISSED";
}

// Runs the benchmarks, then print_table(medians). Returns the process exit code: 0 unless
// the command line was wrong (a missed speed target is reported, not failed).
inline int bench_main(int argc, char** argv, const std::string& title,
                      const std::function<void(const Medians&)>& print_table) {
  std::vector<char*> args;
  args.push_back(argv[0]);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave);
  std::string width_line;
  const std::string width_flag = "--vector_bits=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(width_flag, 0) != 0) {
      args.push_back(argv[i]);
      continue;
    }
    const std::string value = arg.substr(width_flag.size());
    if (value != "0" && value != "256" && value != "512") {
      std::fprintf(stderr, "%s: --vector_bits takes 0, 256 or 512, not '%s'\n", argv[0],
                   value.c_str());
      return 1;
    }
    const int bits = std::stoi(value);
    const int uniform = qelcuda::random::hbuff_testing::limit_vector_bits(bits);
    const int normal = qelcuda::random::hbuff_testing::limit_normal_vector_bits(bits);
    const int counter = qelcuda::random::randat_testing::limit_vector_bits(bits);
    width_line = "vector width capped at " + value + " bits: state-based fills " +
                 std::to_string(uniform) + ", normal fills " + std::to_string(normal) +
                 ", counter-based fills " + std::to_string(counter) + "\n";
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

#ifndef QELCUDA_BENCH_BUILD_TYPE
#define QELCUDA_BENCH_BUILD_TYPE "unknown"
#endif
  std::printf(
      "%s\n%s\nbuild type of this program and the library: %s (a DEBUG warning below, if "
      "any, is about the installed Google Benchmark library itself)\n",
      title.c_str(), machine_line().c_str(), QELCUDA_BENCH_BUILD_TYPE);
  std::fputs(width_line.c_str(), stdout);
  std::fflush(stdout);
  Medians medians;
  CollectingReporter reporter(&medians);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  print_table(medians);
  return 0;
}

}  // namespace bench
