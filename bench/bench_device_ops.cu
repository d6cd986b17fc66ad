// Device buffer operations of 16,777,216 elements, run by whatever executes kernels in this
// build (on the cpu backend: cpurt's thread pool), beside the host's ways of doing the same:
// the threaded host fill, and a plain one-thread host loop over a host buffer holding the
// same elements. The device buffers are allocated once, outside the timed region; the
// fills' own per-call work (deriving, copying and releasing the per-thread states) is timed,
// since every call does it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include <qelcuda/qelcu_backend.hpp>
#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcuarray_dops.hpp>
#include <qelcuda/qelcurandom1_dbuff.hpp>
#include <qelcuda/qelcurandom1_hbuff.hpp>

namespace {

using qelcuda::random::xs64ss_state;

constexpr int kN = 16777216;

struct Memory {
  float* d_data = nullptr;  // device: random elements, read by the reductions
  float* d_fill = nullptr;  // device: written by dbuff_randf
  float* d_set = nullptr;   // device: written by dbuff_setall
  int* d_int = nullptr;     // device: written by dbuff_randint
  std::unique_ptr<float[]> h_data{new float[kN]};  // host: the elements of d_data
  std::unique_ptr<float[]> h_fill{new float[kN]};
  std::unique_ptr<float[]> h_set{new float[kN]};
  std::unique_ptr<int[]> h_int{new int[kN]};
  Memory() {
    if (cudaMalloc(&d_data, sizeof(float) * kN) != cudaSuccess ||
        cudaMalloc(&d_fill, sizeof(float) * kN) != cudaSuccess ||
        cudaMalloc(&d_set, sizeof(float) * kN) != cudaSuccess ||
        cudaMalloc(&d_int, sizeof(int) * kN) != cudaSuccess) {
      std::printf("bench_device_ops: cannot allocate the device buffers: %s\n",
                  cudaGetErrorString(cudaGetLastError()));
      std::exit(1);
    }
    bench::prefault(h_fill.get(), kN);
    bench::prefault(h_set.get(), kN);
    bench::prefault(h_int.get(), kN);
    // The same random elements on both sides, for the reductions.
    xs64ss_state st(7);
    bench::require(qelcuda::random::dbuff_randf(d_data, kN, &st), "dbuff_randf");
    cudaMemcpy(h_data.get(), d_data, sizeof(float) * kN, cudaMemcpyDeviceToHost);
  }
  void release() {
    for (void* p : {static_cast<void*>(d_data), static_cast<void*>(d_fill),
                    static_cast<void*>(d_set), static_cast<void*>(d_int)}) {
      cudaFree(p);
    }
    d_data = d_fill = d_set = nullptr;
    d_int = nullptr;
  }
};

Memory& mem() {
  static Memory m;
  return m;
}

xs64ss_state st_dev_f(1), st_dev_i(2), st_host_f(1), st_host_i(2), st_loop_f(1), st_loop_i(2);

void register_all() {
  auto group = [](const char* nm, std::vector<bench::Member> members) {
    bench::register_group(nm, std::move(members))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.2)
        ->Repetitions(7);
  };
  group("randf",
        {{"loop",
          [] {
            float* b = mem().h_fill.get();
            xs64ss_state st = st_loop_f;
            for (int i = 0; i < kN; ++i) b[i] = qelcuda::random::randf(&st);
            st_loop_f = st;
          }},
         {"hbuff_randf",
          [] {
            bench::require(qelcuda::random::hbuff_randf(mem().h_fill.get(), kN, &st_host_f),
                           "hbuff_randf");
          }},
         // What a kernel runner that runs each logical thread's scalar draws one
         // after another can reach at best: the same draw in contiguous blocks on
         // as many host threads as the machine has (cpurt's pool is that size).
         {"scalar_all_cpus",
          [] {
            float* b = mem().h_fill.get();
            bench::run_blocks(bench::online_cpus(), kN, [b](int k, std::int64_t s, std::int64_t e) {
              xs64ss_state st(100u + static_cast<std::uint32_t>(k));
              for (std::int64_t i = s; i < e; ++i) {
                b[i] = qelcuda::random::randf(&st);
              }
            });
          }},
         {"dbuff_randf", [] {
            bench::require(qelcuda::random::dbuff_randf(mem().d_fill, kN, &st_dev_f),
                           "dbuff_randf");
          }}});
  group("randint",
        {{"loop",
          [] {
            int* b = mem().h_int.get();
            xs64ss_state st = st_loop_i;
            for (int i = 0; i < kN; ++i) b[i] = qelcuda::random::randint(0, 10, &st);
            st_loop_i = st;
          }},
         {"hbuff_randint",
          [] {
            bench::require(qelcuda::random::hbuff_randint(mem().h_int.get(), kN, 0, 10, &st_host_i),
                           "hbuff_randint");
          }},
         {"dbuff_randint", [] {
            bench::require(qelcuda::random::dbuff_randint(mem().d_int, kN, 0, 10, &st_dev_i),
                           "dbuff_randint");
          }}});
  group("sum",
        {{"loop",
          [] {
            const float* b = mem().h_data.get();
            float sum = 0.0f;
            for (int i = 0; i < kN; ++i) sum += b[i];
            benchmark::DoNotOptimize(sum);
          }},
         {"dbuff_sum", [] { benchmark::DoNotOptimize(qelcuda::dbuff_sum(mem().d_data, kN)); }},
         {"dbuff_sum_exact",
          [] {
            float r = 0.0f;
            bench::require(qelcuda::dbuff_sum_exact(static_cast<const float*>(mem().d_data), kN, &r),
                           "dbuff_sum_exact");
            benchmark::DoNotOptimize(r);
          }},
         {"hbuff_sum_exact", [] {
            float r = 0.0f;
            bench::require(qelcuda::hbuff_sum_exact(static_cast<const float*>(mem().h_data.get()),
                                                    kN, &r),
                           "hbuff_sum_exact");
            benchmark::DoNotOptimize(r);
          }}});
  group("minmax", {{"loop",
                    [] {
                      const float* b = mem().h_data.get();
                      float lo = b[0];
                      float hi = b[0];
                      for (int i = 1; i < kN; ++i) {
                        if (b[i] < lo) lo = b[i];
                        if (b[i] > hi) hi = b[i];
                      }
                      benchmark::DoNotOptimize(lo);
                      benchmark::DoNotOptimize(hi);
                    }},
                   {"dbuff_minmax", [] {
                      float lo = 0.0f;
                      float hi = 0.0f;
                      qelcuda::dbuff_minmax(mem().d_data, kN, &lo, &hi);
                      benchmark::DoNotOptimize(lo);
                      benchmark::DoNotOptimize(hi);
                    }}});
  group("setall", {{"loop",
                    [] {
                      float* b = mem().h_set.get();
                      for (int i = 0; i < kN; ++i) b[i] = 0.5f;
                    }},
                   {"dbuff_setall", [] {
                      qelcuda::dbuff_setall(mem().d_set, kN, 0.5f, qelcuda::qelcu_defnblocks,
                                            qelcuda::qelcu_defnthreads);
                    }}});
}

void print_table(const bench::Medians& m) {
  const double ns = 1e6 / kN;  // counters are in ms
  bench::Table t({"device operation (n = 16777216)", "ms", "ns/elt", "host 1-thread loop ns/elt",
                  "x loop", "host threaded fill ns/elt", "x host fill"});
  struct Row {
    const char* label;
    const char* group;
    const char* dev;
    const char* host;
  };
  const Row rows[] = {
      {"dbuff_randf", "randf", "dbuff_randf", "hbuff_randf"},
      {"dbuff_randint(0, 10)", "randint", "dbuff_randint", "hbuff_randint"},
      {"dbuff_sum", "sum", "dbuff_sum", nullptr},
      {"dbuff_sum_exact", "sum", "dbuff_sum_exact", "hbuff_sum_exact"},
      {"dbuff_minmax (grid sized to the device)", "minmax", "dbuff_minmax", nullptr},
      {"dbuff_setall (256 blocks x 512 threads)", "setall", "dbuff_setall", nullptr},
  };
  for (const Row& r : rows) {
    const std::string dev = r.dev;
    const double d = m.counter(r.group, dev + " ms");
    const double l = m.counter(r.group, "loop ms");
    const double h = r.host ? m.counter(r.group, std::string(r.host) + " ms") : std::nan("");
    double xh = r.host ? m.counter(r.group, dev + "/" + r.host) : std::nan("");
    if (r.host && std::isnan(xh)) xh = 1.0 / m.counter(r.group, std::string(r.host) + "/" + dev);
    t.row({r.label, bench::fmt("%.3f", d), bench::fmt("%.3f", d * ns), bench::fmt("%.3f", l * ns),
           bench::fmt("%.2f", m.counter(r.group, dev + "/loop")), bench::fmt("%.3f", h * ns),
           bench::fmt("%.2f", xh)});
  }
  const double lim = m.counter("randf", "scalar_all_cpus ms");
  t.row({"limit: scalar randf, contiguous blocks on " + std::to_string(bench::online_cpus()) +
             " threads",
         bench::fmt("%.3f", lim), bench::fmt("%.3f", lim * ns), "-",
         bench::fmt("%.2f", m.counter("randf", "scalar_all_cpus/loop")),
         bench::fmt("%.3f", m.counter("randf", "hbuff_randf ms") * ns),
         bench::fmt("%.2f", m.counter("randf", "scalar_all_cpus/hbuff_randf"))});
  const double loop1 = m.counter("randf", "loop ms");
  const double ideal = loop1 / bench::online_cpus();
  const double host_f = m.counter("randf", "hbuff_randf ms");
  t.row({"bound: 1-thread randf loop / " + std::to_string(bench::online_cpus()) + " (computed)",
         bench::fmt("%.3f", ideal), bench::fmt("%.3f", ideal * ns), "-",
         bench::fmt("%.2f", ideal / loop1), bench::fmt("%.3f", host_f * ns),
         bench::fmt("%.2f", ideal / host_f)});
  t.note("The limit row is the best a kernel runner can do that runs each logical thread's");
  t.note("scalar draws one after another (no striding, all processors, thread start included);");
  t.note("the bound row is the one-thread loop's time divided by the processor count: perfect");
  t.note("scaling, no overhead at all. A ratio above 2 in its last column means no runner of");
  t.note("scalar logical threads can bring dbuff_randf within 2x of hbuff_randf here.");
  t.note("Device buffers are allocated once, outside the timed region; the host loops run over");
  t.note("a host buffer holding the same elements. Ratios are medians of ratios timed side by");
  t.note("side in each iteration.");
  t.print("Device operations on the kernel runner of this build against the host");

  bench::Table g({"target", "measured", "bound", "result"});
  auto target = [&](const char* what, double ratio, double bound) {
    g.row({what, bench::fmt("%.2f", ratio), "<= " + bench::fmt("%.1f", bound),
           bench::verdict(ratio, bound)});
  };
  target("dbuff_randf / hbuff_randf", m.counter("randf", "dbuff_randf/hbuff_randf"), 2.0);
  g.note("dbuff_randf / limit row: " +
         bench::fmt("%.2f", m.counter("randf", "dbuff_randf/scalar_all_cpus")) +
         "; limit row / hbuff_randf: " +
         bench::fmt("%.2f", m.counter("randf", "scalar_all_cpus/hbuff_randf")));
  target("dbuff_sum / 1-thread host loop", m.counter("sum", "dbuff_sum/loop"), 2.0);
  target("dbuff_minmax / 1-thread host loop", m.counter("minmax", "dbuff_minmax/loop"), 2.0);
  g.note("dbuff_sum_exact / dbuff_sum: " +
         bench::fmt("%.2f", m.counter("sum", "dbuff_sum_exact/dbuff_sum")) +
         "; hbuff_sum_exact / 1-thread host loop: " +
         bench::fmt("%.2f", m.counter("sum", "hbuff_sum_exact/loop")) +
         " (bench_exact_sum compares it with a threaded sum)");
  g.print("Speed targets of the device operations");
}

}  // namespace

int main(int argc, char** argv) {
  mem();
  register_all();
  const int rc = bench::bench_main(
      argc, argv, "bench_device_ops: device buffer operations, 16777216 elements", print_table);
  mem().release();
  return rc;
}
