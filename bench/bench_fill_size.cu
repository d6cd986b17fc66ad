// Every host fill against the buffer size, from 10^3 to 10^8 elements.
//
// At every size each fill is timed side by side with two references of the same element
// type: a plain one-thread loop of the same draws (what a caller would write by hand), and
// the floor (the buffer set to a constant by the planner's number of threads over the same
// blocks, thread start included, with the widest stores the processor has). The target is
// the better of the two: a fill should cost at most 1.2 times whichever is faster at that
// size. The table also shows how many threads each call ran on (the calling thread
// included), so the one-thread region, the crossover and the memory-bound region show.
//
// A second floor for the uniform float fills (counter-based and state-based): the same
// buffer, already touched, written with streaming stores by threads started once before the
// measurement (as many as the process may use), the best write this machine allows.
//
// The peers: oneMKL's VSL generators (bench_vsl.hpp) for every kind of draw, on one thread
// and with a stream per usable CPU, timed side by side with the library's fills of the same
// kind at every size; the table shows the fastest of them per row and the fill's ratio to it.
//
// Last, what every call pays up front: the planner, the runner choice, and the system's
// hardware-concurrency query the planner used to make on every call.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "bench_vsl.hpp"
#include <qelcuda/qelcu_cputhreading.hpp>
#include <qelcuda/qelcurandom1_hbuff.hpp>
#include <qelcuda/qelcurandom2.hpp>

namespace {

using qelcuda::random::xs64ss_state;
namespace qr = qelcuda::random;

constexpr std::int64_t kMax = 100000000;

// One 64-byte aligned buffer of kMax doubles, touched once, shared by every element type.
void* raw() {
  static void* p = [] {
    void* q = nullptr;
    if (posix_memalign(&q, 64, sizeof(double) * kMax) != 0) std::abort();
    bench::prefault(static_cast<double*>(q), kMax);
    return q;
  }();
  return p;
}
template <typename T>
T* buf() {
  return static_cast<T*>(raw());
}

const std::vector<std::int64_t>& sizes() {
  static const std::vector<std::int64_t> s = {1000,    2048,    4096,    10000,    30000,    100000,
                                              300000,  1000000, 4000000, 16777216, 100000000};
  return s;
}

std::vector<std::int64_t> floor2_sizes() { return {1000000, 4000000, 16777216, 100000000}; }

int plan(std::int64_t n) {
  return qelcuda::util::qelcpu_cputhreading_threadplan(n > 0x7fffffff ? 0x7fffffff
                                                                      : static_cast<int>(n));
}

enum class elem { f, d, i };

struct fill_kind {
  const char* name;
  elem type;
  bench::vsl::kind peer_kind;
  std::function<int(std::int64_t)> fill;  // the library's fill over n elements
  std::function<void(std::int64_t)> loop; // the plain one-thread loop of the same draws
};

std::vector<fill_kind> fills() {
  static xs64ss_state st(1u);
  static xs64ss_state lst(1u);
  return {
      {"hbuff_randf", elem::f, bench::vsl::kind::float_uniform, [](std::int64_t n) { return qr::hbuff_randf(buf<float>(), static_cast<int>(n), &st); },
       [](std::int64_t n) {
         float* b = buf<float>();
         xs64ss_state l = lst;
         for (std::int64_t i = 0; i < n; ++i) b[i] = qr::randf(&l);
         lst = l;
       }},
      {"hbuff_rand", elem::d, bench::vsl::kind::double_uniform, [](std::int64_t n) { return qr::hbuff_rand(buf<double>(), static_cast<int>(n), &st); },
       [](std::int64_t n) {
         double* b = buf<double>();
         xs64ss_state l = lst;
         for (std::int64_t i = 0; i < n; ++i) b[i] = qr::rand(&l);
         lst = l;
       }},
      {"hbuff_randint(0, 10)", elem::i, bench::vsl::kind::int_uniform,
       [](std::int64_t n) { return qr::hbuff_randint(buf<int>(), static_cast<int>(n), 0, 10, &st); },
       [](std::int64_t n) {
         int* b = buf<int>();
         xs64ss_state l = lst;
         for (std::int64_t i = 0; i < n; ++i) b[i] = qr::randint(0, 10, &l);
         lst = l;
       }},
      {"hbuff_randnf", elem::f, bench::vsl::kind::float_normal, [](std::int64_t n) { return qr::hbuff_randnf(buf<float>(), static_cast<int>(n), &st); },
       [](std::int64_t n) {
         float* b = buf<float>();
         xs64ss_state l = lst;
         for (std::int64_t i = 0; i < n; ++i) b[i] = qr::randnf(&l);
         lst = l;
       }},
      {"hbuff_randn", elem::d, bench::vsl::kind::double_normal, [](std::int64_t n) { return qr::hbuff_randn(buf<double>(), static_cast<int>(n), &st); },
       [](std::int64_t n) {
         double* b = buf<double>();
         xs64ss_state l = lst;
         for (std::int64_t i = 0; i < n; ++i) b[i] = qr::randn(&l);
         lst = l;
       }},
      {"hbuff_randf_at", elem::f, bench::vsl::kind::float_uniform, [](std::int64_t n) { return qr::hbuff_randf_at(buf<float>(), n, 7, 0); },
       [](std::int64_t n) {
         float* b = buf<float>();
         for (std::int64_t i = 0; i < n; ++i) b[i] = qr::randf_at(7, static_cast<std::uint64_t>(i));
       }},
      {"hbuff_rand_at", elem::d, bench::vsl::kind::double_uniform, [](std::int64_t n) { return qr::hbuff_rand_at(buf<double>(), n, 7, 0); },
       [](std::int64_t n) {
         double* b = buf<double>();
         for (std::int64_t i = 0; i < n; ++i) b[i] = qr::rand_at(7, static_cast<std::uint64_t>(i));
       }},
      {"hbuff_randint_at(0, 10)", elem::i, bench::vsl::kind::int_uniform,
       [](std::int64_t n) { return qr::hbuff_randint_at(buf<int>(), n, 0, 10, 7, 0); },
       [](std::int64_t n) {
         int* b = buf<int>();
         for (std::int64_t i = 0; i < n; ++i) b[i] = qr::randint_at(0, 10, 7, static_cast<std::uint64_t>(i));
       }},
      {"hbuff_randnf_at", elem::f, bench::vsl::kind::float_normal, [](std::int64_t n) { return qr::hbuff_randnf_at(buf<float>(), n, 7, 0); },
       [](std::int64_t n) {
         float* b = buf<float>();
         for (std::int64_t i = 0; i < n; ++i) b[i] = qr::randnf_at(7, static_cast<std::uint64_t>(i));
       }},
      {"hbuff_randn_at", elem::d, bench::vsl::kind::double_normal, [](std::int64_t n) { return qr::hbuff_randn_at(buf<double>(), n, 7, 0); },
       [](std::int64_t n) {
         double* b = buf<double>();
         for (std::int64_t i = 0; i < n; ++i) b[i] = qr::randn_at(7, static_cast<std::uint64_t>(i));
       }},
  };
}

void floor_of(elem e, std::int64_t n) {
  switch (e) {
    case elem::f: bench::floor_fill(buf<float>(), n, 0.5f); break;
    case elem::d: bench::floor_fill(buf<double>(), n, 0.5); break;
    case elem::i: bench::floor_fill(buf<int>(), n, 5); break;
  }
}

const std::vector<bench::vsl::kind>& peer_kinds() {
  static const std::vector<bench::vsl::kind> k = {
      bench::vsl::kind::float_uniform, bench::vsl::kind::double_uniform,
      bench::vsl::kind::int_uniform, bench::vsl::kind::float_normal,
      bench::vsl::kind::double_normal};
  return k;
}

const std::vector<bench::vsl::peer>& peers(bench::vsl::kind k) {
  static std::map<int, std::vector<bench::vsl::peer>> all;
  auto it = all.find(static_cast<int>(k));
  if (it == all.end()) {
    it = all.emplace(static_cast<int>(k), bench::vsl::peers_of(k, bench::usable_cpus())).first;
  }
  return it->second;
}

std::string vsl_group(bench::vsl::kind k, std::int64_t n) {
  return "vsl/" + std::to_string(static_cast<int>(k)) + "/n:" + std::to_string(n);
}

// The fastest VSL peer of F at N in the side-by-side group: its label and the median of the
// paired ratios fill / peer (NaN without peers).
std::pair<std::string, double> fastest_peer(const bench::Medians& m, const fill_kind& f,
                                            std::int64_t n) {
  const std::string g = vsl_group(f.peer_kind, n);
  std::string best;
  double best_ms = std::nan("");
  for (const bench::vsl::peer& p : peers(f.peer_kind)) {
    const double ms = m.counter(g, p.label + " ms");
    if (!std::isnan(ms) && (std::isnan(best_ms) || ms < best_ms)) {
      best_ms = ms;
      best = p.label;
    }
  }
  if (best.empty()) return {"-", std::nan("")};
  const double peer_over_fill = m.counter(g, best + "/" + f.name);
  return {best, 1.0 / peer_over_fill};
}

std::string group(const fill_kind& f, std::int64_t n) {
  return "size/" + std::string(f.name) + "/n:" + std::to_string(n);
}

// The threads the last call of each group's fill ran on (the calling thread included),
// recorded in a slot of the group's own so that the timed region pays next to nothing.
std::map<std::string, int*>& runner_slots() {
  static std::map<std::string, int*> m;
  return m;
}
int* runner_slot(const std::string& g) {
  int*& p = runner_slots()[g];
  if (p == nullptr) p = new int(0);
  return p;
}
int runners_of(const std::string& g) {
  auto it = runner_slots().find(g);
  return it == runner_slots().end() ? -1 : *it->second;
}

// FILL on the calling thread alone: the fill's own arithmetic, for the limit column.
int on_one_thread(const fill_kind& f, std::int64_t n) {
  qelcuda::util::cputhreading_testing::force_runners(1);
  const int status = f.fill(n);
  qelcuda::util::cputhreading_testing::force_runners(0);
  return status;
}

bench::Persistent_team& team() {
  static bench::Persistent_team t(bench::usable_cpus());
  return t;
}

void register_all() {
  for (const fill_kind& f : fills()) {
    const bool normal = std::string(f.name).find("randn") != std::string::npos;
    for (std::int64_t n : sizes()) {
      const std::string g = group(f, n);
      const int reps = n >= 16777216 ? (normal ? 3 : 5) : 7;
      int* slot = runner_slot(g);
      bench::register_group(g, {{"fill",
                                 [f, n, slot] {
                                   bench::require(f.fill(n), f.name);
                                   *slot = qelcuda::util::cputhreading_testing::last_runners();
                                 }},
                                {"loop", [f, n] { f.loop(n); }},
                                {"floor", [f, n] { floor_of(f.type, n); }},
                                {"one", [f, n] { bench::require(on_one_thread(f, n), f.name); }}})
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(n >= 16777216 ? 0.05 : 0.02)
          ->Repetitions(reps);
    }
  }
  // The VSL peers of every kind at every size, beside the library's fills of that kind.
  if (bench::vsl::lib().handle != nullptr) {
    for (bench::vsl::kind k : peer_kinds()) {
      for (std::int64_t n : sizes()) {
        std::vector<bench::Member> members;
        for (const fill_kind& f : fills()) {
          if (f.peer_kind != k) continue;
          members.push_back({f.name, [f, n] { bench::require(f.fill(n), f.name); }});
        }
        for (const bench::vsl::peer& p : peers(k)) {
          if (!bench::vsl::streams_of(p.brng, p.threads).ok()) continue;
          members.push_back({p.label, [p, n] {
                               const std::string e = bench::vsl::fill(p, raw(), n);
                               if (!e.empty()) {
                                 std::printf("benchmark: %s failed: %s; stopping\n", p.label.c_str(), e.c_str());
                                 std::exit(1);
                               }
                             }});
        }
        bench::register_group(vsl_group(k, n), std::move(members))
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(n >= 16777216 ? 0.05 : 0.02)
            ->Repetitions(n >= 16777216 ? 3 : 5);
      }
    }
  }
  // The second floor of hbuff_randf_at, from 10^6 elements (below, waking the parked
  // threads of the floor costs more than the write).
  for (std::int64_t n : floor2_sizes()) {
    bench::register_group(
        "floor2/n:" + std::to_string(n),
        {{"fill", [n] { bench::require(qr::hbuff_randf_at(buf<float>(), n, 7, 0), "hbuff_randf_at"); }},
         {"floor2", [n] { team().stream_constant(buf<float>(), n, 0.5f); }},
         {"randf", [n] {
            static xs64ss_state s2(3u);
            bench::require(qr::hbuff_randf(buf<float>(), static_cast<int>(n), &s2), "hbuff_randf");
          }}})
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(n >= 16777216 ? 0.05 : 0.02)
        ->Repetitions(n >= 16777216 ? 5 : 7);
  }
  // What every call pays up front.
  auto overhead = [](const char* name, std::function<void()> fn) {
    benchmark::RegisterBenchmark(name,
                                 [fn](benchmark::State& s) {
                                   for (auto _ : s) fn();
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.02)
        ->Repetitions(5);
  };
  overhead("planner_call/n:1000", [] {
    int n = 1000;
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(qelcuda::util::qelcpu_cputhreading_threadplan(n));
  });
  overhead("planner_call/n:16777216", [] {
    int n = 16777216;
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(qelcuda::util::qelcpu_cputhreading_threadplan(n));
  });
  overhead("runner_choice", [] {
    double work = 2.5e6;
    benchmark::DoNotOptimize(work);
    benchmark::DoNotOptimize(qelcuda::util::qelcpu_cputhreading_runners(
        13, work, qelcuda::util::qelcpu_thread_source::started));
  });
  overhead("hardware_concurrency_query", [] {
    benchmark::DoNotOptimize(std::thread::hardware_concurrency());
  });
}

void print_table(const bench::Medians& m) {
  const int cpus = qelcuda::util::qelcpu_cputhreading_usable_cpus();
  bench::Table t({"fill", "n", "blocks", "threads", "fill ns/elt", "loop ns/elt", "floor ns/elt",
                  "limit ns/elt", "fill/loop", "fill/floor", "vs loop", "vs floor", "fastest peer",
                  "fill/peer"});
  int loop_met = 0;
  int floor_met = 0;
  int floor_out_of_reach = 0;
  int total = 0;
  for (const fill_kind& f : fills()) {
    for (std::int64_t n : sizes()) {
      const std::string g = group(f, n);
      const double ns = 1e6 / static_cast<double>(n);  // counters are in ms
      const double lf = m.counter(g, "loop/fill");
      const double ff = m.counter(g, "floor/fill");
      const double fill_loop = std::isnan(lf) ? std::nan("") : 1.0 / lf;
      const double fill_floor = std::isnan(ff) ? std::nan("") : 1.0 / ff;
      const double floor_ns = m.counter(g, "floor ms") * ns;
      // The best this fill's own arithmetic allows: its one-thread time spread over t
      // threads, plus getting t - 1 threads going (the library's measured cost), at the
      // best t up to the usable CPUs.
      const double one_ns = m.counter(g, "one ms") * ns;
      const bool pooled = std::string(f.name).find("_at") != std::string::npos;
      const double start_ns = qelcuda::util::qelcpu_cputhreading_runner_cost_ns(
          pooled ? qelcuda::util::qelcpu_thread_source::pool
                 : qelcuda::util::qelcpu_thread_source::started);
      double limit_ns = one_ns;
      for (int k = 2; k <= cpus; ++k)
        limit_ns = std::min(limit_ns, one_ns / k + (k - 1) * start_ns / static_cast<double>(n));
      const std::string vl = bench::verdict(fill_loop, 1.2);
      std::string vf = bench::verdict(fill_floor, 1.2);
      // The floor writes a constant; where the draws' own arithmetic spread perfectly over
      // every usable CPU (loop / P) already costs more than 1.2 floors, no fill can meet it.
      if (vf != "met" && limit_ns > 1.2 * floor_ns) {
        vf = "limit";
        ++floor_out_of_reach;
      }
      ++total;
      loop_met += vl == "met";
      floor_met += vf == "met";
      const int used = runners_of(g);
      const std::pair<std::string, double> peer = fastest_peer(m, f, n);
      t.row({f.name, bench::fmt_int(n), bench::fmt_int(plan(n)),
             used < 0 ? "-" : bench::fmt_int(used),
             bench::fmt("%.3f", m.counter(g, "fill ms") * ns),
             bench::fmt("%.3f", m.counter(g, "loop ms") * ns), bench::fmt("%.3f", floor_ns),
             bench::fmt("%.3f", limit_ns), bench::fmt("%.2f", fill_loop),
             bench::fmt("%.2f", fill_floor), vl, vf, peer.first, bench::fmt("%.2f", peer.second)});
    }
  }
  t.note("blocks = qelcpu_cputhreading_threadplan(n) (the fill's layout); threads = the threads the");
  t.note("call ran on, the calling thread included (the state-based fills start them per call, the");
  t.note("counter-based ones wake them in the pool). loop: the same draws in a plain loop on one");
  t.note("thread; floor: the buffer set to a constant by 'blocks' threads started per call, 64-byte");
  t.note("stores; limit: the best this fill's own arithmetic allows, min over t <= " +
         std::to_string(cpus) + " (the usable CPUs) of");
  t.note("(its one-thread time) / t + (t - 1) x (the library's cost of one more thread).");
  t.note("fill/loop and fill/floor are medians of ratios timed side by side in each iteration;");
  t.note("each target is <= 1.2. 'limit': limit > 1.2 x floor, so no fill of these draws can meet");
  t.note("the floor there (the floor computes nothing).");
  t.note("fastest peer: the quickest VSL generator and method of the same kind of draw (xN: a");
  t.note("stream on each of N threads woken per call), timed side by side with the library's fills");
  t.note("of that kind; fill/peer is the median of the paired ratios.");
  t.note(bench::vsl::status_line());
  t.note("vs loop: " + std::to_string(loop_met) + " of " + std::to_string(total) + " met; vs floor: " +
         std::to_string(floor_met) + " met, " + std::to_string(floor_out_of_reach) +
         " out of reach (limit), " + std::to_string(total - floor_met - floor_out_of_reach) +
         " missed.");
  t.print("Every host fill against the size (one-thread loop and floor)");

  bench::Table f2({"n", "hbuff_randf_at ns/elt", "hbuff_randf ns/elt", "floor2 ns/elt",
                   "randf_at/floor2", "randf/floor2"});
  for (std::int64_t n : floor2_sizes()) {
    const std::string g = "floor2/n:" + std::to_string(n);
    const double ns = 1e6 / static_cast<double>(n);
    f2.row({bench::fmt_int(n), bench::fmt("%.3f", m.counter(g, "fill ms") * ns),
            bench::fmt("%.3f", m.counter(g, "randf ms") * ns),
            bench::fmt("%.3f", m.counter(g, "floor2 ms") * ns),
            bench::fmt("%.2f", 1.0 / m.counter(g, "floor2/fill")),
            bench::fmt("%.2f", m.counter(g, "randf/floor2"))});
  }
  f2.note("floor2: the same (touched) buffer set to a constant with streaming stores by " +
          std::to_string(team().size()) + " threads started once");
  f2.note("beforehand and woken by a spin on a shared counter: the best write this machine allows.");
  f2.print("Uniform float fills against the best write");

  const auto g24 = [](const char* name) { return "size/" + std::string(name) + "/n:16777216"; };
  const double randf_floor = 1.0 / m.counter(g24("hbuff_randf"), "floor/fill");
  const double randint_floor = 1.0 / m.counter(g24("hbuff_randint(0, 10)"), "floor/fill");
  const double at_floor2 = 1.0 / m.counter("floor2/n:16777216", "floor2/fill");
  int small_threads = 0;
  for (std::int64_t n : {1000, 2048, 4096, 10000}) {
    small_threads = std::max(small_threads, runners_of("size/hbuff_randf/n:" + std::to_string(n)) - 1);
  }
  bench::Table tg({"target", "measured", "bound", "result"});
  tg.row({"every fill and size: fill / one-thread loop",
          std::to_string(loop_met) + " of " + std::to_string(total), "<= 1.2",
          loop_met == total ? "met" : "MISSED"});
  tg.row({"every fill and size: fill / floor (reachable rows)",
          std::to_string(floor_met) + " of " + std::to_string(total - floor_out_of_reach), "<= 1.2",
          floor_met == total - floor_out_of_reach ? "met" : "MISSED"});
  tg.row({"hbuff_randf / floor at 2^24", bench::fmt("%.2f", randf_floor), "<= 1.3",
          bench::verdict(randf_floor, 1.3)});
  tg.row({"hbuff_randint(0, 10) / floor at 2^24", bench::fmt("%.2f", randint_floor), "<= 1.5",
          bench::verdict(randint_floor, 1.5)});
  tg.row({"hbuff_randf_at / floor2 at 2^24", bench::fmt("%.2f", at_floor2), "<= 1.3",
          bench::verdict(at_floor2, 1.3)});
  const double randf_floor2 = m.counter("floor2/n:100000000", "randf/floor2");
  tg.row({"hbuff_randf / floor2 at 10^8", bench::fmt("%.2f", randf_floor2), "<= 1.3",
          bench::verdict(randf_floor2, 1.3)});
  tg.row({"threads started by hbuff_randf, n <= 10^4", bench::fmt_int(small_threads), "0",
          small_threads == 0 ? "met" : "MISSED"});
  tg.print("Speed targets of the host fills against the size");

  bench::Table o({"per call", "ns"});
  o.row({"qelcpu_cputhreading_threadplan(1000)", bench::fmt("%.1f", m.seconds("planner_call/n:1000") * 1e9)});
  o.row({"qelcpu_cputhreading_threadplan(16777216)",
         bench::fmt("%.1f", m.seconds("planner_call/n:16777216") * 1e9)});
  o.row({"qelcpu_cputhreading_runners", bench::fmt("%.1f", m.seconds("runner_choice") * 1e9)});
  o.row({"std::thread::hardware_concurrency()", bench::fmt("%.1f", m.seconds("hardware_concurrency_query") * 1e9)});
  o.row({"thread start as measured by the library",
         bench::fmt("%.0f", qelcuda::util::qelcpu_cputhreading_runner_cost_ns(
                                qelcuda::util::qelcpu_thread_source::started))});
  o.note("The planner once asked the system for its hardware concurrency on every call (the last");
  o.note("row: an open, read and close of a system file); it asks once per process now.");
  o.print("What every call pays up front");
}

}  // namespace

int main(int argc, char** argv) {
  raw();
  team();
  register_all();
  return bench::bench_main(argc, argv, "bench_fill_size: every host fill from 10^3 to 10^8 elements",
                           print_table);
}
