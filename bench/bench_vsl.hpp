// oneMKL's vector statistics generators (VSL) as peers of the host fills, loaded at run time.
//
// The library is found, in this order, at $QELCUDA_MKL_LIB (a file), in the lib folder of
// the venv the build made or was given (QELCUDA_BENCH_MKL_DIR, see bench/CMakeLists.txt),
// and on the loader's search path. When none loads, every VSL member skips itself and the
// tables say why. Only the entry points used here are looked up; their types and constants
// come from mkl_vsl.h where the build found it, otherwise from the declarations below,
// written from the documented C signatures (LP64: MKL_INT is int).
//
// Each peer is one generator and method with a stream per thread: one thread, or one per
// usable CPU, woken per call, each filling its share of the buffer from its own stream. The
// streams are created once; stream j starts 2^40 * j draws into the sequence (skip-ahead)
// where the generator supports it, and from seed 1234 + j otherwise.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

#if defined(QELCUDA_BENCH_MKL_HEADERS) && __has_include(<mkl_vsl.h>)
#include <mkl_vsl.h>
#define QELCUDA_BENCH_VSL_FROM_HEADERS 1
#endif

namespace bench::vsl {

#if defined(QELCUDA_BENCH_VSL_FROM_HEADERS)
using stream_t = VSLStreamStatePtr;
using mkl_int = MKL_INT;
constexpr int kSfmt19937 = VSL_BRNG_SFMT19937;
constexpr int kMt19937 = VSL_BRNG_MT19937;
constexpr int kPhilox = VSL_BRNG_PHILOX4X32X10;
constexpr int kMcg59 = VSL_BRNG_MCG59;
constexpr int kUniformStd = VSL_RNG_METHOD_UNIFORM_STD;
constexpr int kBoxMuller2 = VSL_RNG_METHOD_GAUSSIAN_BOXMULLER2;
constexpr int kIcdf = VSL_RNG_METHOD_GAUSSIAN_ICDF;
inline const char* const kDeclaredFrom = "mkl_vsl.h";
#else
using stream_t = void*;
using mkl_int = int;
// Basic generators are numbered in steps of 2^20.
constexpr int kBrngStep = 1 << 20;
constexpr int kMcg59 = 4 * kBrngStep;
constexpr int kMt19937 = 8 * kBrngStep;
constexpr int kSfmt19937 = 13 * kBrngStep;
constexpr int kPhilox = 16 * kBrngStep;
constexpr int kUniformStd = 0;
constexpr int kBoxMuller2 = 1;
constexpr int kIcdf = 2;
inline const char* const kDeclaredFrom = "the bench's own declarations";
#endif

using new_stream_fn = int (*)(stream_t*, mkl_int, unsigned int);
using delete_stream_fn = int (*)(stream_t*);
using skip_ahead_fn = int (*)(stream_t, long long);
using uniform_s_fn = int (*)(mkl_int, stream_t, mkl_int, float*, float, float);
using uniform_d_fn = int (*)(mkl_int, stream_t, mkl_int, double*, double, double);
using uniform_i_fn = int (*)(mkl_int, stream_t, mkl_int, int*, int, int);
using gaussian_s_fn = int (*)(mkl_int, stream_t, mkl_int, float*, float, float);
using gaussian_d_fn = int (*)(mkl_int, stream_t, mkl_int, double*, double, double);

struct library {
  void* handle = nullptr;
  std::string where;
  std::string why_not;
  new_stream_fn new_stream = nullptr;
  delete_stream_fn delete_stream = nullptr;
  skip_ahead_fn skip_ahead = nullptr;
  uniform_s_fn uniform_s = nullptr;
  uniform_d_fn uniform_d = nullptr;
  uniform_i_fn uniform_i = nullptr;
  gaussian_s_fn gaussian_s = nullptr;
  gaussian_d_fn gaussian_d = nullptr;

  library() {
    std::vector<std::string> candidates;
    if (const char* e = std::getenv("QELCUDA_MKL_LIB")) candidates.push_back(e);
#if defined(QELCUDA_BENCH_MKL_DIR)
    for (const char* so : {"/lib/libmkl_rt.so.3", "/lib/libmkl_rt.so.2", "/lib/libmkl_rt.so"})
      candidates.push_back(std::string(QELCUDA_BENCH_MKL_DIR) + so);
#endif
    for (const char* so : {"libmkl_rt.so.3", "libmkl_rt.so.2", "libmkl_rt.so"}) candidates.push_back(so);
    for (const std::string& c : candidates) {
      handle = ::dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle != nullptr) {
        where = c;
        break;
      }
    }
    if (handle == nullptr) {
      why_not =
          "oneMKL not found (set QELCUDA_MKL_LIB, or configure with -DQELCUDA_BENCH_MKL=ON)";
      return;
    }
    new_stream = reinterpret_cast<new_stream_fn>(::dlsym(handle, "vslNewStream"));
    delete_stream = reinterpret_cast<delete_stream_fn>(::dlsym(handle, "vslDeleteStream"));
    skip_ahead = reinterpret_cast<skip_ahead_fn>(::dlsym(handle, "vslSkipAheadStream"));
    uniform_s = reinterpret_cast<uniform_s_fn>(::dlsym(handle, "vsRngUniform"));
    uniform_d = reinterpret_cast<uniform_d_fn>(::dlsym(handle, "vdRngUniform"));
    uniform_i = reinterpret_cast<uniform_i_fn>(::dlsym(handle, "viRngUniform"));
    gaussian_s = reinterpret_cast<gaussian_s_fn>(::dlsym(handle, "vsRngGaussian"));
    gaussian_d = reinterpret_cast<gaussian_d_fn>(::dlsym(handle, "vdRngGaussian"));
    if (!new_stream || !delete_stream || !skip_ahead || !uniform_s || !uniform_d || !uniform_i ||
        !gaussian_s || !gaussian_d) {
      why_not = where + " lacks the VSL entry points";
      handle = nullptr;
    }
  }
};

inline library& lib() {
  static library l;
  return l;
}

// The peers' threads: started once and woken per call; a thread done with a job watches for
// the next for 50 us, as the library's pool does, then sleeps: a longer watch would keep the
// CPUs busy while the library's fills, timed next to the peers, start their own threads.
class team : public bench::Persistent_team {
 public:
  explicit team(int size) : Persistent_team(size, std::chrono::microseconds(50)) {}
};

// The element kinds the fills draw.
enum class kind { float_uniform, double_uniform, int_uniform, float_normal, double_normal };

struct generator {
  const char* name;
  int brng;
};
inline const std::vector<generator>& generators() {
  static const std::vector<generator> g = {
      {"SFMT19937", kSfmt19937}, {"MT19937", kMt19937}, {"PHILOX4X32X10", kPhilox}, {"MCG59", kMcg59}};
  return g;
}

// Set when a generator refused the skip-ahead and its streams were seeded one by one.
inline std::atomic<bool>& seeded_instead() {
  static std::atomic<bool> b{false};
  return b;
}

// T streams of one generator (created once, destroyed at exit).
class streams {
 public:
  streams(int brng, int t) {
    library& l = lib();
    if (l.handle == nullptr) {
      why_not = l.why_not;
      return;
    }
    for (int j = 0; j < t; ++j) {
      stream_t s = nullptr;
      int st = l.new_stream(&s, brng, 1234u);
      if (st == 0 && j > 0 && l.skip_ahead(s, static_cast<long long>(j) << 40) != 0) {
        l.delete_stream(&s);
        st = l.new_stream(&s, brng, 1234u + static_cast<unsigned>(j));  // no skip-ahead
        seeded_instead().store(true);
      }
      if (st != 0) {
        why_not = "vslNewStream failed with status " + std::to_string(st);
        return;
      }
      s_.push_back(s);
    }
  }
  ~streams() {
    for (stream_t& s : s_) lib().delete_stream(&s);
  }
  bool ok() const { return why_not.empty() && !s_.empty(); }
  stream_t operator[](int j) const { return s_[static_cast<std::size_t>(j)]; }
  std::string why_not;

 private:
  std::vector<stream_t> s_;
};

// One call of KIND over out[begin .. end) from stream S with METHOD; the VSL status.
inline int draw(kind k, int method, stream_t s, void* out, std::int64_t begin, std::int64_t end) {
  library& l = lib();
  const mkl_int n = static_cast<mkl_int>(end - begin);
  if (n <= 0) return 0;
  switch (k) {
    case kind::float_uniform: return l.uniform_s(kUniformStd, s, n, static_cast<float*>(out) + begin, 0.0f, 1.0f);
    case kind::double_uniform: return l.uniform_d(kUniformStd, s, n, static_cast<double*>(out) + begin, 0.0, 1.0);
    case kind::int_uniform: return l.uniform_i(kUniformStd, s, n, static_cast<int*>(out) + begin, 0, 10);
    case kind::float_normal: return l.gaussian_s(method, s, n, static_cast<float*>(out) + begin, 0.0f, 1.0f);
    case kind::double_normal: return l.gaussian_d(method, s, n, static_cast<double*>(out) + begin, 0.0, 1.0);
  }
  return -1;
}

// A peer: a generator, a method (for the normals) and a thread count.
struct peer {
  std::string label;  // e.g. "VSL SFMT19937 ICDF x4"
  kind k;
  int brng;
  int method;
  int threads;
};

inline bool is_normal(kind k) { return k == kind::float_normal || k == kind::double_normal; }

// Every peer of KIND: each generator on one thread and on THREADS threads, with both
// Gaussian methods for the normals.
inline std::vector<peer> peers_of(kind k, int threads) {
  std::vector<peer> out;
  const std::vector<int> methods =
      is_normal(k) ? std::vector<int>{kIcdf, kBoxMuller2} : std::vector<int>{kUniformStd};
  const std::vector<int> counts = threads > 1 ? std::vector<int>{1, threads} : std::vector<int>{1};
  for (const generator& g : generators()) {
    for (int method : methods) {
      for (int t : counts) {
        std::string label = std::string("VSL ") + g.name;
        if (is_normal(k)) label += method == kIcdf ? " ICDF" : " BoxMuller2";
        label += " x" + std::to_string(t);
        out.push_back({label, k, g.brng, method, t});
      }
    }
  }
  return out;
}

// The streams of a generator for T threads, shared by every peer that uses them.
inline streams& streams_of(int brng, int t) {
  static std::mutex m;
  static std::vector<std::pair<std::pair<int, int>, std::unique_ptr<streams>>> all;
  std::lock_guard<std::mutex> l(m);
  for (auto& e : all)
    if (e.first.first == brng && e.first.second == t) return *e.second;
  all.emplace_back(std::make_pair(brng, t), std::make_unique<streams>(brng, t));
  return *all.back().second;
}

inline team& team_of(int t) {
  static team one(1);
  static team many(t);
  return t <= 1 ? one : many;
}

// Fills out[0 .. n) with peer P; an empty string, or why it cannot.
inline std::string fill(const peer& p, void* out, std::int64_t n) {
  streams& s = streams_of(p.brng, p.threads);
  if (!s.ok()) return s.why_not;
  if (p.threads <= 1) {
    const int st = draw(p.k, p.method, s[0], out, 0, n);
    return st == 0 ? std::string() : "VSL status " + std::to_string(st);
  }
  std::atomic<int> failed{0};
  team& tm = team_of(p.threads);
  const int t = tm.size();
  tm.run([&](int j) {
    const std::int64_t b = n * j / t;
    const std::int64_t e = n * (j + 1) / t;
    if (draw(p.k, p.method, s[j], out, b, e) != 0) failed.store(1);
  });
  return failed.load() == 0 ? std::string() : "VSL call failed";
}

// A line for the tables: where VSL came from, or why its rows are missing.
inline std::string status_line() {
  library& l = lib();
  if (l.handle == nullptr) return "VSL peers skipped: " + l.why_not;
  return "VSL peers: oneMKL loaded at run time from " + l.where + " (declared from " +
         kDeclaredFrom + "); a stream per thread, " +
         (seeded_instead().load() ? "2^40 draws apart by skip-ahead where the generator has it, "
                                    "seeded one by one where not"
                                  : "2^40 draws apart by skip-ahead");
}

}  // namespace bench::vsl
