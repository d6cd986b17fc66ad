// qelcuda_battery: the raw 32-bit outputs of the library's random numbers, in the layouts the
// library really produces, fed to the dieharder battery.
//
//   qelcuda_battery                 checks the layouts against the library, then runs every
//                                   selected dieharder test on every layout and prints a
//                                   table of PASSED / WEAK / FAILED
//   qelcuda_battery --check         only checks the layouts against the library
//   qelcuda_battery --stream NAME   writes layout NAME to standard output (raw 32-bit words,
//                                   native byte order) until the reader goes away, for
//                                   `qelcuda_battery --stream device | dieharder -g 200 -d 2`
//   --layouts a,b,...  --tests 0,2,203:3,...  --jobs J  --dieharder PATH
//                                   choose layouts, tests (NUMBER or NUMBER:NTUPLE, as
//                                   dieharder's -d and -n), parallel runs and the program
//
// Layouts (fixed seeds, so every run reads the same words):
//   single   one xoroshiro64** state, xs64ss_state(0) (global_randstate before main), read
//            in order: randui32, randui32, ...
//   host     the host fill's buffer as it lies in memory, fill after fill: 16,777,216
//            elements split over 13 workers (what a 15-thread machine plans), worker k's
//            block drawn from S passed through rand_state_increment(k, ...), blocks in
//            order; S then moves on by rand_state_increment(13, ...) for the next fill
//   device   the device fill's buffer as it lies in memory, fill after fill: 16,777,216
//            elements, T = 16,512 states, element e is draw floor(e / T) + 1 of state e mod
//            T (S passed through rand_state_increment(e mod T, ...)); S then moves on by
//            rand_state_increment(T, ...)
//   counter  the counter-based stream randui32_at(0, index), index 0, 1, 2, ...: the layout
//            of every counter-based fill, whatever its worker count or grid
//   counter64  the full 64-bit words randui64_at(0, index), low half first
//
// Exit status: 0 when every run produced a report (whatever it says), 77 when dieharder is
// not installed, 1 when a layout does not match the library or a run gave no parsable report.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qelcuda/qelcu_backend.hpp>
#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcu_cputhreading.hpp>
#include <qelcuda/qelcurandom1.hpp>
#include <qelcuda/qelcurandom1_dbuff.hpp>
#include <qelcuda/qelcurandom1_hbuff.hpp>
#include <qelcuda/qelcurandom2.hpp>

namespace {

namespace qr = qelcuda::random;
using qr::xs64ss_state;

constexpr std::int64_t kFillElements = 16777216;  // the test program's buffers
constexpr int kHostWorkers = 13;
constexpr int kDeviceStates = 16512;  // (16,777,216 / 131072 + 1) * 128
constexpr std::uint32_t kSeed = 0;
constexpr std::uint64_t kKey = 0;

// ---- the layouts --------------------------------------------------------------------------

class stream {
 public:
  virtual ~stream() = default;
  // Fills out[0 .. n) with the next n words of the layout.
  virtual void next(std::uint32_t* out, std::size_t n) = 0;
};

class single_stream : public stream {
 public:
  single_stream() : st_(kSeed) {}
  void next(std::uint32_t* out, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) out[i] = qr::randui32(&st_);
  }

 private:
  xs64ss_state st_;
};

// Worker k of w over n elements: [k * (n / w), (k + 1) * (n / w)), the last up to n.
class host_stream : public stream {
 public:
  host_stream() : caller_(kSeed) { start_fill(); }
  void next(std::uint32_t* out, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) {
      while (left_ == 0) advance_block();
      out[i] = qr::randui32(&worker_);
      --left_;
    }
  }

 private:
  void start_fill() {
    k_ = -1;
    advance_block();
  }
  void advance_block() {
    ++k_;
    if (k_ == kHostWorkers) {
      qr::rand_state_increment(kHostWorkers, &caller_);
      start_fill();
      return;
    }
    const std::int64_t block = kFillElements / kHostWorkers;
    left_ = k_ == kHostWorkers - 1 ? kFillElements - block * k_ : block;
    worker_ = caller_;
    qr::rand_state_increment(k_, &worker_);
  }

  xs64ss_state caller_;
  xs64ss_state worker_;
  int k_ = -1;
  std::int64_t left_ = 0;
};

class device_stream : public stream {
 public:
  device_stream() : caller_(kSeed), states_(kDeviceStates) { start_fill(); }
  void next(std::uint32_t* out, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) {
      if (e_ == kFillElements) {
        qr::rand_state_increment(kDeviceStates, &caller_);
        start_fill();
      }
      out[i] = qr::randui32(&states_[static_cast<std::size_t>(e_ % kDeviceStates)]);
      ++e_;
    }
  }

 private:
  void start_fill() {
    for (int j = 0; j < kDeviceStates; ++j) {
      states_[static_cast<std::size_t>(j)] = caller_;
      qr::rand_state_increment(j, &states_[static_cast<std::size_t>(j)]);
    }
    e_ = 0;
  }

  xs64ss_state caller_;
  std::vector<xs64ss_state> states_;
  std::int64_t e_ = 0;
};

class counter_stream : public stream {
 public:
  void next(std::uint32_t* out, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) out[i] = qr::randui32_at(kKey, index_++);
  }

 private:
  std::uint64_t index_ = 0;
};

class counter64_stream : public stream {
 public:
  void next(std::uint32_t* out, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) {
      if (half_ == 0) word_ = qr::randui64_at(kKey, index_++);
      out[i] = static_cast<std::uint32_t>(half_ == 0 ? word_ : word_ >> 32);
      half_ ^= 1;
    }
  }

 private:
  std::uint64_t index_ = 0;
  std::uint64_t word_ = 0;
  int half_ = 0;
};

const char* const kLayouts[] = {"single", "host", "device", "counter", "counter64"};

std::unique_ptr<stream> make_stream(const std::string& name) {
  if (name == "single") return std::make_unique<single_stream>();
  if (name == "host") return std::make_unique<host_stream>();
  if (name == "device") return std::make_unique<device_stream>();
  if (name == "counter") return std::make_unique<counter_stream>();
  if (name == "counter64") return std::make_unique<counter64_stream>();
  return nullptr;
}

// ---- the layouts against the library --------------------------------------------------------

float as_randf(std::uint32_t x) { return static_cast<float>(x) * 0x1p-32f; }
float as_randf_at(std::uint32_t hi) { return static_cast<float>(hi >> 8) * 0x1p-24f; }

// Compares N floats of the library with CONVERT of the next N words of LAYOUT.
bool same_as_layout(const char* what, const std::vector<float>& got, stream& layout,
                    float (*convert)(std::uint32_t)) {
  std::vector<std::uint32_t> words(got.size());
  layout.next(words.data(), words.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != convert(words[i])) {
      std::printf("layout check: %s differs at element %zu (%.9g, layout gives %.9g)\n", what, i,
                  static_cast<double>(got[i]), static_cast<double>(convert(words[i])));
      return false;
    }
  }
  std::printf("layout check: %s matches (%zu elements)\n", what, got.size());
  return true;
}

std::vector<float> device_fill(int n, const std::function<int(float*)>& fill) {
  std::vector<float> host(static_cast<std::size_t>(n), -1.0f);
  float* d = nullptr;
  if (cudaMalloc(&d, sizeof(float) * host.size()) != cudaSuccess) {
    std::printf("layout check: cudaMalloc failed\n");
    return {};
  }
  if (fill(d) != qelcuda::qelcu_success ||
      cudaMemcpy(host.data(), d, sizeof(float) * host.size(), cudaMemcpyDeviceToHost) != cudaSuccess) {
    host.clear();
  }
  cudaFree(d);
  return host;
}

// Two fills after one another from one state, as the test program makes them, against the
// emulated layouts; the counter-based fills against the counter layout.
bool check_layouts() {
  bool ok = true;
  const int n = static_cast<int>(kFillElements);
  {
    qelcuda::util::qelcpu_cputhreading_set_concurrency(kHostWorkers + 2);
    if (qelcuda::util::qelcpu_cputhreading_threadplan(n) != kHostWorkers) return false;
    host_stream layout;
    xs64ss_state st(kSeed);
    std::vector<float> buf(static_cast<std::size_t>(n));
    for (int fill = 0; fill < 2; ++fill) {
      ok = qr::hbuff_randf(buf.data(), n, &st) == qelcuda::qelcu_success && ok;
      ok = same_as_layout(fill == 0 ? "hbuff_randf, 13 workers, fill 1" : "hbuff_randf, fill 2", buf,
                          layout, as_randf) && ok;
    }
    qelcuda::util::qelcpu_cputhreading_set_concurrency(-1);
  }
  {
    device_stream layout;
    xs64ss_state st(kSeed);
    for (int fill = 0; fill < 2; ++fill) {
      const std::vector<float> buf = device_fill(n, [&](float* d) { return qr::dbuff_randf(d, n, &st); });
      ok = buf.size() == static_cast<std::size_t>(n) &&
           same_as_layout(fill == 0 ? "dbuff_randf, fill 1" : "dbuff_randf, fill 2", buf, layout,
                          as_randf) && ok;
    }
  }
  {
    const int m = 1 << 20;
    counter_stream layout;
    std::vector<float> buf(static_cast<std::size_t>(m));
    ok = qr::hbuff_randf_at(buf.data(), m, kKey, 0) == qelcuda::qelcu_success && ok;
    ok = same_as_layout("hbuff_randf_at, index 0 ...", buf, layout, as_randf_at) && ok;
    const std::vector<float> dbuf =
        device_fill(m, [&](float* d) { return qr::dbuff_randf_at(d, m, kKey, m); });
    ok = dbuf.size() == static_cast<std::size_t>(m) &&
         same_as_layout("dbuff_randf_at, index 2^20 ...", dbuf, layout, as_randf_at) && ok;
  }
  return ok;
}

// ---- writing a layout ---------------------------------------------------------------------

// Writes LAYOUT's words to FD until the reader closes its end. Returns the words written.
std::uint64_t pump(stream& layout, int fd) {
  std::vector<std::uint32_t> block(1 << 16);
  std::uint64_t words = 0;
  for (;;) {
    layout.next(block.data(), block.size());
    const char* p = reinterpret_cast<const char*>(block.data());
    std::size_t left = block.size() * sizeof(std::uint32_t);
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return words;
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    words += block.size();
  }
}

// ---- running dieharder ----------------------------------------------------------------------

struct test_spec {
  int number;
  int ntuple;  // 0: dieharder's default
  std::string label() const {
    return ntuple > 0 ? std::to_string(number) + ":" + std::to_string(ntuple) : std::to_string(number);
  }
};

// A selection that takes about a minute per layout on one core: the classic tests, the
// three STS tests' cheapest two, and the RGB and DAB tests that tell the layouts apart.
// (diehard_rank_32x32 and rgb_bitdist pass on every layout but cost 20 to 30 s each;
// rgb_minimum_distance takes minutes; diehard_sums is marked "do not use" by dieharder.)
const test_spec kDefaultTests[] = {
    {0, 0},    // diehard_birthdays
    {1, 0},    // diehard_operm5
    {3, 0},    // diehard_rank_6x8
    {4, 0},    // diehard_bitstream
    {8, 0},    // diehard_count_1s_str
    {10, 0},   // diehard_parking_lot
    {12, 0},   // diehard_3dsphere
    {15, 0},   // diehard_runs
    {16, 0},   // diehard_craps
    {100, 0},  // sts_monobit
    {101, 0},  // sts_runs
    {202, 0},  // rgb_permutations
    {203, 1},  // rgb_lagged_sum, lag 1
    {206, 0},  // dab_dct
    {209, 0},  // dab_monobit2
};

struct result_line {
  std::string test_name;
  std::string ntup;
  double p = 0.0;
  std::string assessment;  // PASSED, WEAK or FAILED
};

struct run_result {
  std::string layout;
  test_spec test;
  bool ok = false;  // a report with at least one assessed line
  std::string problem;
  std::vector<result_line> lines;
  std::uint64_t words = 0;
  double seconds = 0.0;
};

std::string trim(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The assessed lines of a dieharder report: "name|ntup|tsamples|psamples|p-value|Assessment".
std::vector<result_line> parse_report(const std::string& text) {
  std::vector<result_line> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream fs(line);
    while (std::getline(fs, field, '|')) fields.push_back(trim(field));
    if (fields.size() != 6) continue;
    const std::string& a = fields[5];
    if (a != "PASSED" && a != "WEAK" && a != "FAILED") continue;
    char* end = nullptr;
    const double p = std::strtod(fields[4].c_str(), &end);
    if (end == fields[4].c_str()) continue;
    out.push_back(result_line{fields[0], fields[1], p, a});
  }
  return out;
}

// Runs DIEHARDER on LAYOUT for TEST: the layout is written into its standard input and its
// report read from its standard output.
run_result run_one(const std::string& dieharder, const std::string& layout_name, const test_spec& test) {
  run_result r;
  r.layout = layout_name;
  r.test = test;
  std::unique_ptr<stream> layout = make_stream(layout_name);
  int to_child[2];
  int from_child[2];
  // Close-on-exec: a dieharder started by another job must not hold this job's pipes open.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
    r.problem = "pipe failed";
    return r;
  }
  std::vector<std::string> args = {dieharder, "-g", "200", "-d", std::to_string(test.number)};
  if (test.ntuple > 0) {
    args.push_back("-n");
    args.push_back(std::to_string(test.ntuple));
  }
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    r.problem = "fork failed";
    return r;
  }
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    dup2(from_child[1], 2);
    close(to_child[0]);
    close(to_child[1]);
    close(from_child[0]);
    close(from_child[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  // The report is small; read it on a thread of its own while the words go out.
  std::string report;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t got = ::read(from_child[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      report.append(buf, static_cast<std::size_t>(got));
    }
  });
  r.words = pump(*layout, to_child[1]);
  close(to_child[1]);
  reader.join();
  close(from_child[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.lines = parse_report(report);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.problem = "dieharder exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  } else if (r.lines.empty()) {
    r.problem = "no assessed line in the report";
  } else {
    r.ok = true;
  }
  if (!r.ok) r.problem += "; report:\n" + report;
  return r;
}

std::string summary(const run_result& r) {
  if (!r.ok) return "ERROR";
  int weak = 0;
  int failed = 0;
  for (const result_line& l : r.lines) {
    weak += l.assessment == "WEAK";
    failed += l.assessment == "FAILED";
  }
  const int all = static_cast<int>(r.lines.size());
  const char* word = failed > 0 ? "FAILED" : weak > 0 ? "WEAK" : "PASSED";
  char buf[64];
  if (all == 1) {
    std::snprintf(buf, sizeof buf, "%s %.4f", word, r.lines[0].p);
  } else if (failed + weak == 0) {
    std::snprintf(buf, sizeof buf, "PASSED x%d", all);
  } else {
    std::snprintf(buf, sizeof buf, "%s %d/%d", word, failed > 0 ? failed : weak, all);
  }
  return buf;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

bool on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : split(path != nullptr ? path : "", ':')) {
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

int usage() {
  std::fprintf(stderr,
               "usage: qelcuda_battery [--check] [--stream LAYOUT] [--layouts a,b] [--tests 0,2,200:8]"
               " [--jobs J] [--dieharder PATH]\nlayouts: single host device counter counter64\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string dieharder = "dieharder";
  std::vector<std::string> layouts(std::begin(kLayouts), std::end(kLayouts));
  std::vector<test_spec> tests(std::begin(kDefaultTests), std::end(kDefaultTests));
  unsigned hw = std::thread::hardware_concurrency();
  int jobs = static_cast<int>(std::min(4u, std::max(1u, hw)));
  bool check_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--check") {
      check_only = true;
    } else if (a == "--stream" && has_value) {
      std::unique_ptr<stream> s = make_stream(argv[++i]);
      if (!s) return usage();
      pump(*s, 1);
      return 0;
    } else if (a == "--layouts" && has_value) {
      layouts = split(argv[++i], ',');
      for (const std::string& l : layouts) {
        if (!make_stream(l)) return usage();
      }
    } else if (a == "--tests" && has_value) {
      tests.clear();
      for (const std::string& t : split(argv[++i], ',')) {
        const std::size_t colon = t.find(':');
        tests.push_back(test_spec{std::atoi(t.substr(0, colon).c_str()),
                                  colon == std::string::npos ? 0 : std::atoi(t.substr(colon + 1).c_str())});
      }
    } else if (a == "--jobs" && has_value) {
      jobs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--dieharder" && has_value) {
      dieharder = argv[++i];
    } else {
      return usage();
    }
  }

  if (!check_layouts()) {
    std::printf("the emulated layouts do not match the library's fills\n");
    return 1;
  }
  if (check_only) return 0;

  if (!on_path(dieharder)) {
    std::printf("%s not found: install the Debian package dieharder to run the battery; skipping\n",
                dieharder.c_str());
    return 77;
  }

  std::vector<std::pair<std::string, test_spec>> work;
  for (const test_spec& t : tests) {
    for (const std::string& l : layouts) work.emplace_back(l, t);
  }
  std::vector<run_result> results(work.size());
  std::atomic<std::size_t> next{0};
  std::mutex print;
  std::vector<std::thread> pool;
  for (int j = 0; j < jobs; ++j) {
    pool.emplace_back([&] {
      for (std::size_t i = next.fetch_add(1); i < work.size(); i = next.fetch_add(1)) {
        results[i] = run_one(dieharder, work[i].first, work[i].second);
        std::lock_guard<std::mutex> lock(print);
        const run_result& r = results[i];
        std::printf("%-9s -d %-6s %6.1f s %6.0f MB  %s\n", r.layout.c_str(), r.test.label().c_str(),
                    r.seconds, static_cast<double>(r.words) * 4.0 / 1e6, summary(r).c_str());
        for (const result_line& l : r.lines) {
          std::printf("    %-22s ntup %-3s p = %.8f  %s\n", l.test_name.c_str(), l.ntup.c_str(), l.p,
                      l.assessment.c_str());
        }
        if (!r.ok) std::printf("    problem: %s\n", r.problem.c_str());
        std::fflush(stdout);
      }
    });
  }
  for (std::thread& t : pool) t.join();

  // The table: one row per test, one column per layout.
  std::map<std::string, std::map<std::string, std::string>> cell;
  std::map<std::string, std::string> names;
  bool all_ok = true;
  for (const run_result& r : results) {
    cell[r.test.label()][r.layout] = summary(r);
    if (!r.lines.empty()) names[r.test.label()] = r.lines[0].test_name;
    all_ok = all_ok && r.ok;
  }
  std::printf("\n| dieharder test | -d |");
  for (const std::string& l : layouts) std::printf(" %s |", l.c_str());
  std::printf("\n|---|---|");
  for (std::size_t i = 0; i < layouts.size(); ++i) std::printf("---|");
  std::printf("\n");
  for (const test_spec& t : tests) {
    const std::string key = t.label();
    std::string name = names.count(key) ? names[key] : "?";
    if (t.ntuple > 0) name += " (n=" + std::to_string(t.ntuple) + ")";
    std::printf("| %s | %d |", name.c_str(), t.number);
    for (const std::string& l : layouts) std::printf(" %s |", cell[key][l].c_str());
    std::printf("\n");
  }
  std::printf("\ncells: the assessment and, for one p-value, the p-value; for several p-values, the\n"
              "number that were WEAK or FAILED out of all (dieharder: WEAK outside [0.005, 0.995],\n"
              "FAILED outside [0.000001, 0.999999]).\n");
  if (!all_ok) {
    std::printf("some runs gave no parsable report\n");
    return 1;
  }
  return 0;
}
