// hbuff_sum_exact against a plain threaded (rounding) sum of the same host buffer, at 10^6,
// 10^7 and 10^8 float and double elements. The plain sum runs on the same runners (the
// calling thread and workers of the library's pool, as many as the library's runner choice
// gives the exact sum) over the same chunks, each chunk added in order in the element type
// and the chunks' sums added in order: what a user would write with the library's threads.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcu_cputhreading.hpp>
#include <qelcuda/qelcuarray_dops.hpp>

namespace {

constexpr std::int64_t kSizes[] = {1000000, 10000000, 100000000};
constexpr std::int64_t kMax = 100000000;

template <typename T>
T* data() {
  static std::unique_ptr<T[]> d = [] {
    std::unique_ptr<T[]> p(new T[kMax]);
    std::uint64_t s = 88172645463325252ull;
    for (std::int64_t i = 0; i < kMax; ++i) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      p[i] = static_cast<T>(static_cast<double>(s >> 11) / 4503599627370496.0 - 1.0);  // [-1, 1)
    }
    return p;
  }();
  return d.get();
}

template <typename T>
struct plain_job {
  const T* buffer;
  std::int64_t n;
  int chunks;
  T* sums;
  static void run(void* ctx, int k) {
    const plain_job* j = static_cast<const plain_job*>(ctx);
    const std::int64_t b = j->n * k / j->chunks;
    const std::int64_t e = j->n * (k + 1) / j->chunks;
    T s = T(0);
    for (std::int64_t i = b; i < e; ++i) s += j->buffer[i];
    j->sums[k] = s;
  }
};

// The plain sum on the library's runners (as many as hbuff_sum_exact would take).
template <typename T>
T plain_threaded_sum(const T* buffer, std::int64_t n) {
  const int w = qelcuda::util::qelcpu_cputhreading_threadplan(n > 2147483647 ? 2147483647 : static_cast<int>(n));
  const int t = qelcuda::util::qelcpu_cputhreading_runners(w, 2.0 * static_cast<double>(n),
                                                           qelcuda::util::qelcpu_thread_source::pool);
  const int chunks = t * 8;
  std::vector<T> sums(static_cast<std::size_t>(chunks));
  plain_job<T> job{buffer, n, chunks, sums.data()};
  qelcuda::util::detail::pool_blocks(t, chunks, &plain_job<T>::run, &job);
  T total = T(0);
  for (T s : sums) total += s;
  return total;
}

template <typename T>
std::string group_name(std::int64_t n) {
  return std::string(sizeof(T) == 4 ? "float" : "double") + " " + std::to_string(n);
}

template <typename T>
void register_type() {
  for (std::int64_t n : kSizes) {
    bench::register_group(group_name<T>(n),
                          {{"plain",
                            [n] { benchmark::DoNotOptimize(plain_threaded_sum(data<T>(), n)); }},
                           {"hbuff_sum_exact",
                            [n] {
                              T r = T(0);
                              bench::require(qelcuda::hbuff_sum_exact(data<T>(), n, &r),
                                             "hbuff_sum_exact");
                              benchmark::DoNotOptimize(r);
                            }}})
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.2)
        ->Repetitions(5);
  }
}

void print_table(const bench::Medians& m) {
  bench::Table t({"elements", "plain threaded ms", "hbuff_sum_exact ms", "exact / plain",
                  "target", "result"});
  auto rows = [&](auto tag) {
    using T = decltype(tag);
    for (std::int64_t n : kSizes) {
      const std::string g = group_name<T>(n);
      const double ratio = m.counter(g, "hbuff_sum_exact/plain");
      t.row({g, bench::fmt("%.3f", m.counter(g, "plain ms")),
             bench::fmt("%.3f", m.counter(g, "hbuff_sum_exact ms")), bench::fmt("%.2f", ratio),
             "<= 2.0", bench::verdict(ratio, 2.0)});
    }
  };
  rows(float{});
  rows(double{});
  t.note("Both sums run on the same runners over the same buffer of values in [-1, 1); ratios");
  t.note("are medians of ratios timed side by side in each iteration.");
  t.print("Exact host sum against a plain threaded sum");
}

}  // namespace

int main(int argc, char** argv) {
  register_type<float>();
  register_type<double>();
  return bench::bench_main(argc, argv, "bench_exact_sum: hbuff_sum_exact at 10^6 .. 10^8 elements",
                           print_table);
}
