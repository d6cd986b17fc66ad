// Host fills of 16,777,216 elements beside their floor and their peers.
//
// The floor of a fill is the same buffer set to a constant by the same number of standard
// threads over the same blocks, thread start and join included, with the widest stores the
// processor has: what any threaded fill of this size pays before it computes anything. The peers
// are what a user would reach for instead: std::mt19937 with the standard distributions (one
// thread), the CUDA toolkit's host generator (XORWOW and Philox), loaded at run time when its
// library is present, and oneMKL's VSL generators (bench_vsl.hpp: uniform and Gaussian, on one
// thread and with a stream per usable CPU), also loaded at run time, each timed side by side
// with the library's fills of its kind.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "bench_vsl.hpp"
#include <qelcuda/qelcurandom1_hbuff.hpp>
#if __has_include("qelcurandom2.hpp")
#include <qelcuda/qelcurandom2.hpp>
#define BENCH_HAVE_RANDAT 1
#endif

namespace {

constexpr std::int64_t kN = 16777216;

using qelcuda::random::xs64ss_state;

struct Buffers {
  std::unique_ptr<float[]> f{new float[kN]};
  std::unique_ptr<double[]> d{new double[kN]};
  std::unique_ptr<int[]> i{new int[kN]};
  Buffers() {
    bench::prefault(f.get(), kN);
    bench::prefault(d.get(), kN);
    bench::prefault(i.get(), kN);
  }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

// ---- the host generator of the CUDA toolkit, through dlopen ----
// Only the handful of entry points used here, declared from their documented C signatures.
using gen_t = void*;
using create_fn = int (*)(gen_t*, int);
using destroy_fn = int (*)(gen_t);
using seed_fn = int (*)(gen_t, unsigned long long);
using uniform_fn = int (*)(gen_t, float*, std::size_t);
using normal_fn = int (*)(gen_t, float*, std::size_t, float, float);
constexpr int kXorwow = 101;
constexpr int kPhilox = 161;

struct HostGenLib {
  void* handle = nullptr;
  std::string where;
  std::string why_not;
  create_fn create = nullptr;
  destroy_fn destroy = nullptr;
  seed_fn seed = nullptr;
  uniform_fn uniform = nullptr;
  normal_fn normal = nullptr;

  HostGenLib() {
    std::vector<std::string> candidates = {"libcurand.so", "libcurand.so.10",
                                           "/usr/local/cuda/lib64/libcurand.so",
                                           "/usr/local/cuda/lib64/libcurand.so.10"};
    for (const std::string& c : candidates) {
      handle = ::dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr) {
        where = c;
        break;
      }
    }
    if (handle == nullptr) {
      why_not = "libcurand not found (tried libcurand.so and /usr/local/cuda/lib64/libcurand.so*)";
      return;
    }
    create = reinterpret_cast<create_fn>(::dlsym(handle, "curandCreateGeneratorHost"));
    destroy = reinterpret_cast<destroy_fn>(::dlsym(handle, "curandDestroyGenerator"));
    seed = reinterpret_cast<seed_fn>(::dlsym(handle, "curandSetPseudoRandomGeneratorSeed"));
    uniform = reinterpret_cast<uniform_fn>(::dlsym(handle, "curandGenerateUniform"));
    normal = reinterpret_cast<normal_fn>(::dlsym(handle, "curandGenerateNormal"));
    if (!create || !destroy || !seed || !uniform || !normal) {
      why_not = where + " lacks the host generator entry points";
      handle = nullptr;
    }
  }
};

HostGenLib& hostgen() {
  static HostGenLib lib;
  return lib;
}

// One generator per type, created (and seeded) outside the timed region.
struct HostGen {
  gen_t gen = nullptr;
  std::string why_not;
  explicit HostGen(int type) {
    HostGenLib& lib = hostgen();
    if (lib.handle == nullptr) {
      why_not = lib.why_not;
      return;
    }
    const int st = lib.create(&gen, type);
    if (st != 0) {
      why_not = "curandCreateGeneratorHost failed with status " + std::to_string(st);
      gen = nullptr;
      return;
    }
    lib.seed(gen, 1234ULL);
  }
  ~HostGen() {
    if (gen != nullptr) hostgen().destroy(gen);
  }
};

HostGen& hostgen_of(int type) {
  static HostGen xorwow(kXorwow);
  static HostGen philox(kPhilox);
  return type == kXorwow ? xorwow : philox;
}

// ---- benchmarks ----

float* fbuf() { return buffers().f.get(); }
double* dbuf() { return buffers().d.get(); }
int* ibuf() { return buffers().i.get(); }

// Generator states that persist from one call to the next, as a user's would.
xs64ss_state st_randf(1), st_randint(2), st_randnf(3), st_rand(4), st_randn(5);

std::vector<bench::Member> with_floor(bench::Member floor, std::vector<bench::Member> fills) {
  fills.insert(fills.begin(), std::move(floor));
  return fills;
}

bench::Member floor_float{"floor", [] { bench::floor_fill(fbuf(), kN, 0.5f); }};
bench::Member floor_int{"floor", [] { bench::floor_fill(ibuf(), kN, 5); }};
bench::Member floor_double{"floor", [] { bench::floor_fill(dbuf(), kN, 0.5); }};

void mt_uniform_bm(benchmark::State& s) {
  std::mt19937 gen(1234u);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  float* b = fbuf();
  for (auto _ : s) {
    for (std::int64_t i = 0; i < kN; ++i) b[i] = dist(gen);
    benchmark::ClobberMemory();
  }
}
void mt_normal_bm(benchmark::State& s) {
  std::mt19937 gen(1234u);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  float* b = fbuf();
  for (auto _ : s) {
    for (std::int64_t i = 0; i < kN; ++i) b[i] = dist(gen);
    benchmark::ClobberMemory();
  }
}

void hostgen_bm(benchmark::State& s, int type, bool normal) {
  HostGen& g = hostgen_of(type);
  if (g.gen == nullptr) {
    s.SkipWithError(g.why_not.c_str());
    for (auto _ : s) {
    }
    return;
  }
  float* b = fbuf();
  for (auto _ : s) {
    const int status = normal ? hostgen().normal(g.gen, b, static_cast<std::size_t>(kN), 0.0f, 1.0f)
                              : hostgen().uniform(g.gen, b, static_cast<std::size_t>(kN));
    if (status != 0) {
      s.SkipWithError(("generation failed with status " + std::to_string(status)).c_str());
      break;
    }
    benchmark::ClobberMemory();
  }
}

constexpr int kNi = static_cast<int>(kN);
void fill_randf() {
  bench::require(qelcuda::random::hbuff_randf(fbuf(), kNi, &st_randf), "hbuff_randf");
}
void fill_randint() {
  bench::require(qelcuda::random::hbuff_randint(ibuf(), kNi, 0, 10, &st_randint), "hbuff_randint");
}
void fill_rand() {
  bench::require(qelcuda::random::hbuff_rand(dbuf(), kNi, &st_rand), "hbuff_rand");
}
void fill_randnf() {
  bench::require(qelcuda::random::hbuff_randnf(fbuf(), kNi, &st_randnf), "hbuff_randnf");
}
void fill_randn() {
  bench::require(qelcuda::random::hbuff_randn(dbuf(), kNi, &st_randn), "hbuff_randn");
}
#ifdef BENCH_HAVE_RANDAT
// Each call continues where the last one stopped, as a user filling buffer after buffer would.
void fill_randf_at() {
  static std::uint64_t first = 0;
  bench::require(qelcuda::random::hbuff_randf_at(fbuf(), kN, 0x5eedULL, first), "hbuff_randf_at");
  first += static_cast<std::uint64_t>(kN);
}
#endif

// The kinds of draw the VSL peers are timed for, with the library's fills of each kind.
struct vsl_kind {
  const char* group;
  bench::vsl::kind k;
  std::function<void*()> buffer;
  std::vector<bench::Member> fills;
};

const std::vector<vsl_kind>& vsl_kinds() {
  static const std::vector<vsl_kind> k = {
      {"vsl/float_uniform", bench::vsl::kind::float_uniform, [] { return static_cast<void*>(fbuf()); },
       {{"hbuff_randf", fill_randf}
#ifdef BENCH_HAVE_RANDAT
        ,
        {"hbuff_randf_at", fill_randf_at}
#endif
       }},
      {"vsl/int_uniform", bench::vsl::kind::int_uniform, [] { return static_cast<void*>(ibuf()); },
       {{"hbuff_randint", fill_randint}}},
      {"vsl/double_uniform", bench::vsl::kind::double_uniform, [] { return static_cast<void*>(dbuf()); },
       {{"hbuff_rand", fill_rand}}},
      {"vsl/float_normal", bench::vsl::kind::float_normal, [] { return static_cast<void*>(fbuf()); },
       {{"hbuff_randnf", fill_randnf}}},
      {"vsl/double_normal", bench::vsl::kind::double_normal, [] { return static_cast<void*>(dbuf()); },
       {{"hbuff_randn", fill_randn}}},
  };
  return k;
}

const std::vector<bench::vsl::peer>& vsl_peers(bench::vsl::kind k) {
  static std::map<int, std::vector<bench::vsl::peer>> all;
  auto it = all.find(static_cast<int>(k));
  if (it == all.end()) {
    it = all.emplace(static_cast<int>(k), bench::vsl::peers_of(k, bench::usable_cpus())).first;
  }
  return it->second;
}

// The fastest VSL peer of the fill MEMBER in its kind's group: its label, its median time in
// seconds and the median of the paired ratios fill / peer ("-" and NaN without peers).
struct fastest {
  std::string label = "-";
  double sec = std::nan("");
  double fill_over_peer = std::nan("");
};
fastest fastest_peer(const bench::Medians& m, const vsl_kind& k, const std::string& member) {
  fastest f;
  for (const bench::vsl::peer& p : vsl_peers(k.k)) {
    const double ms = m.counter(k.group, p.label + " ms");
    if (!std::isnan(ms) && (std::isnan(f.sec) || ms * 1e-3 < f.sec)) {
      f.sec = ms * 1e-3;
      f.label = p.label;
    }
  }
  if (f.label != "-") f.fill_over_peer = 1.0 / m.counter(k.group, f.label + "/" + member);
  return f;
}

void register_all() {
  auto group = [](const char* name, std::vector<bench::Member> members) {
    bench::register_group(name, std::move(members))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.2)
        ->Repetitions(7);
  };
  std::vector<bench::Member> uniform = {{"hbuff_randf", fill_randf}};
#ifdef BENCH_HAVE_RANDAT
  uniform.push_back({"hbuff_randf_at", fill_randf_at});
#endif
  group("float_uniform", with_floor(floor_float, uniform));
  group("int_uniform", with_floor(floor_int, {{"hbuff_randint", fill_randint}}));
  group("double_uniform", with_floor(floor_double, {{"hbuff_rand", fill_rand}}));
  group("float_normal", with_floor(floor_float, {{"hbuff_randnf", fill_randnf}}));
  group("double_normal", with_floor(floor_double, {{"hbuff_randn", fill_randn}}));

  // The VSL peers, each kind in a group with the library's fills of that kind.
  if (bench::vsl::lib().handle != nullptr) {
    for (const vsl_kind& k : vsl_kinds()) {
      std::vector<bench::Member> members = k.fills;
      for (const bench::vsl::peer& p : vsl_peers(k.k)) {
        if (!bench::vsl::streams_of(p.brng, p.threads).ok()) continue;
        members.push_back({p.label, [p, &k] {
                             const std::string e = bench::vsl::fill(p, k.buffer(), kN);
                             if (!e.empty()) {
                               std::printf("benchmark: %s failed: %s; stopping\n", p.label.c_str(), e.c_str());
                               std::exit(1);
                             }
                           }});
      }
      group(k.group, std::move(members));
    }
  }

  auto peer = [](const char* name, auto fn) {
    benchmark::RegisterBenchmark(name, fn)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.05)
        ->Repetitions(5);
  };
  peer("peer/mt19937_uniform", mt_uniform_bm);
  peer("peer/mt19937_normal", mt_normal_bm);
  peer("peer/curand_xorwow_uniform", [](benchmark::State& s) { hostgen_bm(s, kXorwow, false); });
  peer("peer/curand_xorwow_normal", [](benchmark::State& s) { hostgen_bm(s, kXorwow, true); });
  peer("peer/curand_philox_uniform", [](benchmark::State& s) { hostgen_bm(s, kPhilox, false); });
  peer("peer/curand_philox_normal", [](benchmark::State& s) { hostgen_bm(s, kPhilox, true); });
}

void print_table(const bench::Medians& m) {
  const double ns = 1e9 / static_cast<double>(kN);
  const double floor_f = m.counter("float_uniform", "floor ms") * 1e-3;
  const double randf = m.counter("float_uniform", "hbuff_randf ms") * 1e-3;
  bench::Table t({"fill (n = 16777216)", "ms", "ns/elt", "x floor", "x hbuff_randf",
                  "fastest peer", "x peer"});
  auto row = [&](const std::string& label, double sec, double x_floor, double x_randf,
                 const std::string& peer = "", double x_peer = std::nan("")) {
    t.row({label, bench::fmt("%.3f", sec * 1e3), bench::fmt("%.4f", sec * ns),
           bench::fmt("%.2f", x_floor), bench::fmt("%.2f", x_randf), peer,
           peer.empty() ? "" : bench::fmt("%.2f", x_peer)});
  };
  auto kind_of = [](const std::string& group) -> const vsl_kind& {
    for (const vsl_kind& k : vsl_kinds())
      if (std::string(k.group) == "vsl/" + group) return k;
    return vsl_kinds()[0];
  };
  struct Fill {
    const char* group;
    const char* label;
    const char* member;
  };
  const Fill fills[] = {
      {"float_uniform", "hbuff_randf", "hbuff_randf"},
#ifdef BENCH_HAVE_RANDAT
      {"float_uniform", "hbuff_randf_at (counter-based)", "hbuff_randf_at"},
#endif
      {"int_uniform", "hbuff_randint(0, 10)", "hbuff_randint"},
      {"float_normal", "hbuff_randnf", "hbuff_randnf"},
      {"double_uniform", "hbuff_rand", "hbuff_rand"},
      {"double_normal", "hbuff_randn", "hbuff_randn"},
  };
  row("floor, float (constant, same threads and blocks)", floor_f, 1.0, floor_f / randf);
  row("floor, int", m.counter("int_uniform", "floor ms") * 1e-3, 1.0, std::nan(""));
  row("floor, double", m.counter("double_uniform", "floor ms") * 1e-3, 1.0, std::nan(""));
  for (const Fill& f : fills) {
    const std::string mem = f.member;
    const double sec = m.counter(f.group, mem + " ms") * 1e-3;
    double x_randf = sec / randf;
    if (mem == "hbuff_randf_at") x_randf = m.counter(f.group, "hbuff_randf_at/hbuff_randf");
    const fastest p = fastest_peer(m, kind_of(f.group), mem);
    row(f.label, sec, m.counter(f.group, mem + "/floor"), x_randf, p.label, p.fill_over_peer);
  }
  // Every VSL peer on its own row: its time against the floor and hbuff_randf, and the
  // library's fill of its kind against it.
  for (const vsl_kind& k : vsl_kinds()) {
    for (const bench::vsl::peer& p : vsl_peers(k.k)) {
      const double ms = m.counter(k.group, p.label + " ms");
      if (std::isnan(ms)) continue;
      const std::string fill = k.fills[0].label;
      row(p.label + " (" + std::string(k.group).substr(4) + ")", ms * 1e-3, ms * 1e-3 / floor_f,
          ms * 1e-3 / randf, fill, 1.0 / m.counter(k.group, p.label + "/" + fill));
    }
  }
  const char* peers[][2] = {
      {"mt19937 + uniform_real_distribution<float>, 1 thread", "peer/mt19937_uniform"},
      {"mt19937 + normal_distribution<float>, 1 thread", "peer/mt19937_normal"},
      {"cuRAND host generator, XORWOW, uniform", "peer/curand_xorwow_uniform"},
      {"cuRAND host generator, XORWOW, normal", "peer/curand_xorwow_normal"},
      {"cuRAND host generator, Philox, uniform", "peer/curand_philox_uniform"},
      {"cuRAND host generator, Philox, normal", "peer/curand_philox_normal"},
  };
  for (const auto& p : peers) {
    const double sec = m.seconds(p[1]);
    if (std::isnan(sec)) {
      const std::string e = m.error(p[1]);
      t.row({p[0], "-", "-", "-", e.empty() ? "did not run" : "skipped"});
      continue;
    }
    row(p[0], sec, sec / floor_f, sec / randf);
  }
  if (hostgen().handle != nullptr) {
    t.note("cuRAND host generator loaded at run time from " + hostgen().where);
    const std::string e = m.error("peer/curand_xorwow_uniform");
    if (!e.empty()) t.note("note: cuRAND host generator rows skipped: " + e);
  } else {
    t.note("note: cuRAND rows skipped: " + hostgen().why_not);
  }
  t.note(bench::vsl::status_line());
  t.note("fastest peer: the quickest VSL generator and method of the fill's kind (xN: a stream on");
  t.note("each of N threads woken per call); x peer: fill / peer, the median of paired ratios (on");
  t.note("a peer's own row: the kind's first library fill / that peer).");
  t.note("Each library fill is timed side by side with its floor (same element type, same");
  t.note("workers and blocks) in every iteration; 'x floor' is the median of those paired");
  t.note("ratios. Peers are timed on their own; their ratios are ratios of medians.");
  t.print("Host fills against the floor and the peers");

  bench::Table g({"target", "measured", "bound", "result"});
  auto target = [&](const char* what, double ratio, double bound, bool at_least) {
    g.row({what, bench::fmt("%.2f", ratio), (at_least ? ">= " : "<= ") + bench::fmt("%.1f", bound),
           bench::verdict(ratio, bound, at_least)});
  };
  target("hbuff_randf / floor", m.counter("float_uniform", "hbuff_randf/floor"), 1.6, false);
  target("hbuff_randint(0, 10) / floor", m.counter("int_uniform", "hbuff_randint/floor"), 2.0,
         false);
  target("cuRAND host XORWOW uniform / hbuff_randf",
         m.seconds("peer/curand_xorwow_uniform") / randf, 15.0, true);
  target("mt19937 uniform_real_distribution / hbuff_randf",
         m.seconds("peer/mt19937_uniform") / randf, 10.0, true);
  g.print("Speed targets of the host fills");
}

}  // namespace

int main(int argc, char** argv) {
  buffers();
  hostgen_of(kXorwow);
  register_all();
  return bench::bench_main(argc, argv, "bench_host_fills: host fills of 16777216 elements",
                           print_table);
}
