// The uniform host fill against the buffer size, from 10^3 to 10^8 elements.
//
// References at every size: the floor (the buffer set to a constant by the fill's own
// number of workers over the same blocks, thread start included, with the widest stores the
// processor has), the same floor with std::fill as the compiler makes it for the baseline
// processor, and a plain one-thread loop of randf over the buffer. The rows show the one-thread
// region (up to the planner's threshold of 1024 elements per worker), the crossover where starting
// workers begins to pay, and the memory-bound region of large buffers where the fill approaches its
// floor.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "qelcurandom1_hbuff.hpp"

namespace {

using qelcuda::random::xs64ss_state;

constexpr std::int64_t kMax = 100000000;

float* buffer() {
  static std::unique_ptr<float[]> b = [] {
    std::unique_ptr<float[]> p(new float[kMax]);
    bench::prefault(p.get(), kMax);
    return p;
  }();
  return b.get();
}

std::vector<std::int64_t> sizes() {
  std::set<std::int64_t> s = {1000,    10000,    100000,   250000,   500000,
                              1000000, 10000000, 16777216, 100000000};
  // Around the planner's threshold: one worker per 1024 elements, at most h - 2.
  const int h = bench::online_cpus();
  s.insert({1024, 1025, 2047, 2048, 4096});
  const std::int64_t full = 1024LL * (h > 3 ? h - 2 : 1);
  s.insert({full - 1, full, 2 * full, 4 * full});
  std::vector<std::int64_t> v(s.begin(), s.end());
  return v;
}

std::string name(const char* what, std::int64_t n) {
  return std::string(what) + "/n:" + std::to_string(n);
}

void register_all() {
  for (std::int64_t n : sizes()) {
    // The largest sizes cost the most time per iteration; fewer repetitions there.
    const int reps = n >= 10000000 ? 5 : 7;
    bench::register_group(name("size", n),
                          {{"floor", [n] { bench::floor_fill(buffer(), n, 0.5f); }},
                           {"std_fill", [n] { bench::floor_fill_std(buffer(), n, 0.5f); }},
                           {"hbuff_randf",
                            [n] {
                              static xs64ss_state st(1);
                              bench::require(
                                  qelcuda::random::hbuff_randf(buffer(), static_cast<int>(n), &st),
                                  "hbuff_randf");
                            }},
                           {"loop",
                            [n] {
                              static xs64ss_state st(1);
                              float* b = buffer();
                              xs64ss_state local = st;
                              for (std::int64_t i = 0; i < n; ++i)
                                b[i] = qelcuda::random::randf(&local);
                              st = local;
                            }}})
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(n >= 10000000 ? 0.1 : 0.03)
        ->Repetitions(reps);
  }
  // What every fill pays up front, whatever n: the planner's call.
  benchmark::RegisterBenchmark(
      "planner_call",
      [](benchmark::State& s) {
        int n = 1000;
        for (auto _ : s) {
          benchmark::DoNotOptimize(qelcuda::util::qelcpu_cputhreading_threadplan(n));
          benchmark::DoNotOptimize(n);
        }
      })
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(0.02)
      ->Repetitions(5);
}

void print_table(const bench::Medians& m) {
  const double plan_us = m.seconds("planner_call") * 1e6;
  bench::Table t({"n", "workers", "fill ns/elt", "floor ns/elt", "fill/floor",
                  "std::fill floor/floor", "1-thread loop ns/elt", "loop/fill", "fill GB/s",
                  "floor GB/s", "region"});
  for (std::int64_t n : sizes()) {
    const std::string g = name("size", n);
    const double ns = 1e6 / static_cast<double>(n);  // counters are in ms
    const double fill = m.counter(g, "hbuff_randf ms");
    const double floor = m.counter(g, "floor ms");
    const double loop = m.counter(g, "loop ms");
    const double fill_floor = m.counter(g, "hbuff_randf/floor");
    const double loop_fill = m.counter(g, "loop/hbuff_randf");
    const int w = qelcuda::util::qelcpu_cputhreading_threadplan(static_cast<int>(n));
    std::string region;
    if (w <= 1)
      region = "one thread";
    else if (loop_fill < 1.0)
      region = "crossover: workers cost more than they save";
    else if (fill_floor < 1.3 && n >= 10000000)
      region = "threaded, at the floor (memory)";
    else
      region = "threaded, faster than one thread";
    const double gbs = static_cast<double>(n) * 4.0 * 1e-6;  // GB per ms
    t.row({bench::fmt_int(n), bench::fmt_int(w), bench::fmt("%.3f", fill * ns),
           bench::fmt("%.3f", floor * ns), bench::fmt("%.2f", fill_floor),
           bench::fmt("%.2f", m.counter(g, "std_fill/floor")), bench::fmt("%.3f", loop * ns),
           bench::fmt("%.2f", loop_fill), bench::fmt("%.1f", gbs / fill),
           bench::fmt("%.1f", gbs / floor), region});
  }
  t.note("workers = qelcpu_cputhreading_threadplan(n). The floor sets the buffer to a constant on");
  t.note("the same workers and blocks with aligned 64-byte stores where the processor has them;");
  t.note("'std::fill floor' is the same with std::fill as compiled for the baseline processor.");
  t.note("The loop draws randf element by element on one thread.");
  t.note("fill/floor and loop/fill are medians of ratios timed side by side in each iteration.");
  t.note("One call of qelcpu_cputhreading_threadplan alone: " + bench::fmt("%.3f", plan_us) +
         " us (paid by every fill and by the floor).");
  t.print("Uniform host fill (hbuff_randf) against the size");
}

}  // namespace

int main(int argc, char** argv) {
  buffer();
  register_all();
  return bench::bench_main(argc, argv, "bench_fill_size: hbuff_randf from 10^3 to 10^8 elements",
                           print_table);
}
