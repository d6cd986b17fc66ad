// Parallel efficiency of the normal host fills at 16,777,216 elements.
//
// For each worker count w the planner is made to see w + 2 hardware threads, so that the fill
// starts exactly w workers. The fill's speedup over its own one-worker time is set beside the
// ceiling: the same per-element arithmetic (two generator steps, the logarithm, the square
// root and the cosine of the Box-Muller draw) in a plain loop on the same w standard threads
// over the same blocks. What the plain loop cannot gain from more threads, no fill can.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include <qelcuda/qelcu_cputhreading.hpp>
#include <qelcuda/qelcurandom1_hbuff.hpp>

namespace {

using qelcuda::random::xs64ss_state;

constexpr std::int64_t kN = 16777216;

float* fbuf() {
  static std::unique_ptr<float[]> b = [] {
    std::unique_ptr<float[]> p(new float[kN]);
    bench::prefault(p.get(), kN);
    return p;
  }();
  return b.get();
}
double* dbuf() {
  static std::unique_ptr<double[]> b = [] {
    std::unique_ptr<double[]> p(new double[kN]);
    bench::prefault(p.get(), kN);
    return p;
  }();
  return b.get();
}

std::vector<int> worker_counts() {
  const int cap = std::max(2, bench::online_cpus() - 2);
  std::vector<int> v;
  for (int w = 1; w < cap; w *= 2) v.push_back(w);
  v.push_back(cap);
  return v;
}

std::string name(const char* what, int w) { return std::string(what) + "/w:" + std::to_string(w); }

// The planner sees w + 2 hardware threads for the length of one benchmark, and the w blocks
// run on w threads (at this size the runner choice picks them anyway, unless the process
// may use fewer CPUs).
struct Concurrency {
  explicit Concurrency(int w) {
    qelcuda::util::qelcpu_cputhreading_set_concurrency(w + 2);
    qelcuda::util::cputhreading_testing::force_runners(w);
  }
  ~Concurrency() {
    qelcuda::util::qelcpu_cputhreading_set_concurrency(-1);
    qelcuda::util::cputhreading_testing::force_runners(0);
  }
};

// The ceiling: the draw's arithmetic in a plain loop per block, one state per worker.
template <typename T, T (*Draw)(xs64ss_state*)>
void plain_loop(T* buffer, int w, std::uint32_t seed) {
  bench::run_blocks(w, kN, [buffer, seed](int k, std::int64_t s, std::int64_t e) {
    xs64ss_state st(seed + static_cast<std::uint32_t>(k));
    for (std::int64_t i = s; i < e; ++i) buffer[i] = Draw(&st);
  });
}

void register_all() {
  for (int w : worker_counts()) {
    auto group = [&](const std::string& nm, std::vector<bench::Member> members) {
      bench::register_group(nm, std::move(members))
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          // A fixed count: at one worker an iteration takes most of a second, and the
          // one-worker ratio divides every other row, so it needs several pairs per repetition.
          ->Iterations(3)
          ->Repetitions(5);
    };
    // The planner is told w + 2 hardware threads just around the fill.
    group(name("randnf", w),
          {{"ceiling", [w] { plain_loop<float, &qelcuda::random::randnf>(fbuf(), w, 3u); }},
           {"fill", [w] {
              static xs64ss_state st(3);
              Concurrency c(w);
              bench::require(qelcuda::random::hbuff_randnf(fbuf(), static_cast<int>(kN), &st),
                             "hbuff_randnf");
            }}});
    group(name("randn", w),
          {{"ceiling", [w] { plain_loop<double, &qelcuda::random::randn>(dbuf(), w, 5u); }},
           {"fill", [w] {
              static xs64ss_state st(5);
              Concurrency c(w);
              bench::require(qelcuda::random::hbuff_randn(dbuf(), static_cast<int>(kN), &st),
                             "hbuff_randn");
            }}});
  }
}

void print_table(const bench::Medians& m) {
  bench::Table g({"target", "w", "fill speedup / ceiling speedup", "bound", "result"});
  auto one = [&](const char* kind, const char* fill, const char* title) {
    bench::Table t({"w", "fill ms", "fill speedup", "ceiling ms", "ceiling speedup",
                    "fill/ceiling time", "fill speedup / ceiling speedup", "fill efficiency",
                    "ceiling efficiency"});
    const std::string g1 = name(kind, 1);
    const double f1 = m.counter(g1, "fill ms");
    const double c1 = m.counter(g1, "ceiling ms");
    const double r1 = m.counter(g1, "fill/ceiling");
    for (int w : worker_counts()) {
      const std::string gw = name(kind, w);
      const double fw = m.counter(gw, "fill ms");
      const double cw = m.counter(gw, "ceiling ms");
      const double rw = m.counter(gw, "fill/ceiling");
      const double fs = f1 / fw;
      const double cs = c1 / cw;
      // (f1 / fw) / (c1 / cw) = (f1 / c1) / (fw / cw): from the paired ratios.
      const double rel = r1 / rw;
      t.row({bench::fmt_int(w), bench::fmt("%.2f", fw), bench::fmt("%.2f", fs),
             bench::fmt("%.2f", cw), bench::fmt("%.2f", cs), bench::fmt("%.3f", rw),
             bench::fmt("%.3f", rel), bench::fmt("%.1f%%", 100.0 * fs / w),
             bench::fmt("%.1f%%", 100.0 * cs / w)});
      if (w > 1) {
        g.row({fill, bench::fmt_int(w), bench::fmt("%.3f", rel), ">= 0.90",
               bench::verdict(rel, 0.90, true)});
      }
    }
    t.note("speedup = 1-worker time / w-worker time; efficiency = speedup / w. The ceiling is a");
    t.note("plain loop of the same draw on the same w threads and blocks. fill/ceiling time is");
    t.note("the median of the ratios timed side by side; 'fill speedup / ceiling speedup' is");
    t.note("its value at w = 1 divided by its value at w.");
    t.print(title);
  };
  one("randnf", "hbuff_randnf", "Parallel efficiency of hbuff_randnf (n = 16777216)");
  one("randn", "hbuff_randn", "Parallel efficiency of hbuff_randn (n = 16777216)");
  g.print("Speed targets of the normal fills");
}

}  // namespace

int main(int argc, char** argv) {
  fbuf();
  dbuf();
  register_all();
  return bench::bench_main(argc, argv, "bench_normal_scaling: normal fills on 1 ... h - 2 workers",
                           print_table);
}
