// The random-number self-test suites: the lines qelcurand_tests1 prints, and the files and
// lines of qelcurand_tests2, run from a temporary working directory with and without a
// sibling test_scripts/ directory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <qelcuda/qelcu_cputhreading.hpp>
#include <qelcuda/qelcurandom1.hpp>
#include <qelcuda/qelcurandom1_dbuff.hpp>
#include <qelcuda/qelcurandom1_hbuff.hpp>
#include <qelcuda/qelcurandom_tests1.hpp>
#include "test_support.hpp"

namespace {

namespace qr = qelcuda::random;
using qr::xs64ss_state;

constexpr int kN = 4096 * 4096;
constexpr long kFileBytes = 67108876;

// Reads TEXT from *pos on: the literal PREFIX, then a number printed with "%1.3f", then
// the literal SUFFIX; advances *pos past them.
bool take_timed(const std::string& text, std::size_t* pos, const std::string& prefix,
                const std::string& suffix) {
  if (text.compare(*pos, prefix.size(), prefix) != 0) return false;
  std::size_t i = *pos + prefix.size();
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits || i >= text.size() || text[i] != '.') return false;
  for (int k = 1; k <= 3; ++k) {
    if (i + k >= text.size() || text[i + k] < '0' || text[i + k] > '9') return false;
  }
  i += 4;
  if (text.compare(i, suffix.size(), suffix) != 0) return false;
  *pos = i + suffix.size();
  return true;
}

bool take_literal(const std::string& text, std::size_t* pos, const std::string& literal) {
  if (text.compare(*pos, literal.size(), literal) != 0) return false;
  *pos += literal.size();
  return true;
}

bool timing_line(const std::string& line, const std::string& name) {
  std::size_t pos = 0;
  return take_timed(line + "\n", &pos, name + " execution time: ", " msec\n") && pos == line.size() + 1;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RandTests1, PrintsReferenceDrawsAndStatistics) {
  const std::string out = qelcuda_test::capture_stdout([] { qr::qelcurand_tests1(); });
  std::vector<std::string> want{"Random number generator basic function test:", "from seed 1..."};
  const char* ui[10] = {"3308818989", "2919225448", "1885241192", "3139914966", "3594440599",
                        "2067271137", "763742545",  "1994272829", "276568264",  "444967413"};
  for (int j = 0; j < 10; ++j) want.push_back("randui32[" + std::to_string(j) + "] = " + ui[j]);
  want.push_back("from seed 1...");
  const char* f1[10] = {"0.770", "0.680", "0.439", "0.731", "0.837",
                        "0.481", "0.178", "0.464", "0.064", "0.104"};
  for (int j = 0; j < 10; ++j) want.push_back("randf[" + std::to_string(j) + "] = " + f1[j]);
  want.push_back("from seed 0...");
  const char* d0[10] = {"0.995", "0.218", "0.501", "0.495", "0.515",
                        "0.591", "0.373", "0.031", "0.031", "0.546"};
  for (int j = 0; j < 10; ++j) want.push_back("randf[" + std::to_string(j) + "] = " + d0[j]);
  const std::vector<std::string> stats{
      "from seed 2...",         "Statistics for randnf() N=100000",
      "\tmin: -4.39",           "\tmax: 4.17",
      "\tmean: 0.00774",        "\tstdev: 0.999",
      "\tmindelta: ",  // its digits depend on the last bit of the float log and cos
      "\tmaxdelta: 5.82",       "from seed 2...",
      "Statistics for randn() N=100000", "\tmin: -4.3895",
      "\tmax: 4.17223",         "\tmean: 0.00774249",
      "\tstdev: 0.999117",      "\tmindelta: 6.47115e-06",
      "\tmaxdelta: 5.81932"};
  want.insert(want.end(), stats.begin(), stats.end());

  const std::vector<std::string> got = lines_of(out);
  ASSERT_EQ(got.size(), want.size()) << out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "\tmindelta: ") {
      ASSERT_EQ(got[i].rfind(want[i], 0), 0u) << got[i];
      char* end = nullptr;
      const double v = std::strtod(got[i].c_str() + want[i].size(), &end);
      EXPECT_TRUE(*end == '\0' && v > 0.0 && v < 1e-3) << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]) << "line " << i;
    }
  }
  EXPECT_EQ(out.back(), '\n');
}

// A temporary directory holding work/ (the working directory during the run) and, when
// asked, the sibling test_scripts/.
class TempWorkDir {
 public:
  explicit TempWorkDir(bool with_scripts) {
    char tmpl[] = "/tmp/qelcurand_suite_XXXXXX";
    root_ = mkdtemp(tmpl);
    work_ = root_ + "/work";
    scripts_ = root_ + "/test_scripts";
    mkdir(work_.c_str(), 0755);
    if (with_scripts) mkdir(scripts_.c_str(), 0755);
    char cwd[4096];
    previous_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    EXPECT_EQ(chdir(work_.c_str()), 0);
  }
  ~TempWorkDir() {
    EXPECT_EQ(chdir(previous_.c_str()), 0);
    for (const char* f : {"randf_array.bin", "randf_array2.bin", "randint_array.bin", "randint_array2.bin"}) {
      std::remove((scripts_ + "/" + f).c_str());
    }
    rmdir(scripts_.c_str());
    rmdir(work_.c_str());
    rmdir(root_.c_str());
  }
  std::string script_file(const char* name) const { return scripts_ + "/" + name; }

 private:
  std::string root_, work_, scripts_, previous_;
};

// While alive, files this process writes may grow to 1 MiB only (SIGXFSZ ignored, so a
// write past that fails with EFBIG): a full disk that needs no device, mount or root, and
// leaves room for the captured output.
class FileSizeLimit {
 public:
  FileSizeLimit() : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit small = old_;
    small.rlim_cur = 1 << 20;
    set_ = setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, handler_);
  }
  bool set() const { return set_; }

 private:
  void (*handler_)(int);
  struct rlimit old_ {};
  bool set_ = false;
};

class RandTests2 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six host workers whatever the machine, so the files' contents are known.
    qelcuda::util::qelcpu_cputhreading_set_concurrency(8);
    qr::rand_seed(0);
  }
  void TearDown() override { qelcuda::util::qelcpu_cputhreading_set_concurrency(-1); }
};

// The record of a 4096 x 4096 file: its header and its elements.
template <typename T>
bool read_record(const std::string& path, std::vector<T>* elements, long* bytes) {
  FILE* fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return false;
  std::fseek(fp, 0, SEEK_END);
  *bytes = std::ftell(fp);
  std::fseek(fp, 0, SEEK_SET);
  std::int32_t header[3] = {0, 0, 0};
  bool ok = std::fread(header, sizeof(std::int32_t), 3, fp) == 3;
  ok = ok && header[0] == 2 && header[1] == 4096 && header[2] == 4096;
  elements->assign(kN, T{});
  ok = ok && std::fread(elements->data(), sizeof(T), kN, fp) == static_cast<std::size_t>(kN);
  std::fclose(fp);
  return ok;
}

template <typename T>
std::vector<T> device_fill_copy(int (*fill)(T*, int, xs64ss_state*), xs64ss_state* st) {
  T* d = nullptr;
  EXPECT_EQ(cudaMalloc(&d, sizeof(T) * kN), cudaSuccess);
  EXPECT_EQ(fill(d, kN, st), qelcuda::qelcu_success);
  std::vector<T> out(kN);
  EXPECT_EQ(cudaMemcpy(out.data(), d, sizeof(T) * kN, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(d);
  return out;
}

int dbuff_randint_0_10(int* b, int n, xs64ss_state* st) { return qr::dbuff_randint(b, n, 0, 10, st); }

TEST_F(RandTests2, WritesFourFilesDrawnInTurnFromTheGlobalState) {
  TempWorkDir dir(true);
  const std::string out = qelcuda_test::capture_stdout([] { qr::qelcurand_tests2(); });
  const std::vector<std::string> got = lines_of(out);
  const char* names[4] = {"hbuff_randf", "dbuff_randf", "hbuff_randint", "dbuff_randint"};
  ASSERT_EQ(got.size(), 4u) << out;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(timing_line(got[i], names[i])) << got[i];

  // The expected contents: the four fills in turn from the seed-0 state.
  xs64ss_state st(0u);
  std::vector<float> f1(kN);
  ASSERT_EQ(qr::hbuff_randf(f1.data(), kN, &st), qelcuda::qelcu_success);
  const std::vector<float> f2 = device_fill_copy<float>(qr::dbuff_randf, &st);
  std::vector<int> i3(kN);
  ASSERT_EQ(qr::hbuff_randint(i3.data(), kN, 0, 10, &st), qelcuda::qelcu_success);
  const std::vector<int> i4 = device_fill_copy<int>(dbuff_randint_0_10, &st);
  EXPECT_EQ(qr::global_randstate, st);

  const std::pair<const char*, const std::vector<float>*> float_files[] = {
      {"randf_array.bin", &f1}, {"randf_array2.bin", &f2}};
  for (const auto& f : float_files) {
    SCOPED_TRACE(f.first);
    std::vector<float> v;
    long bytes = 0;
    ASSERT_TRUE(read_record(dir.script_file(f.first), &v, &bytes));
    EXPECT_EQ(bytes, kFileBytes);
    for (float x : v) ASSERT_TRUE(x >= 0.0f && x <= 1.0f) << x;
    EXPECT_EQ(std::memcmp(v.data(), f.second->data(), sizeof(float) * kN), 0);
  }
  const std::pair<const char*, const std::vector<int>*> int_files[] = {
      {"randint_array.bin", &i3}, {"randint_array2.bin", &i4}};
  for (const auto& f : int_files) {
    SCOPED_TRACE(f.first);
    std::vector<int> v;
    long bytes = 0;
    ASSERT_TRUE(read_record(dir.script_file(f.first), &v, &bytes));
    EXPECT_EQ(bytes, kFileBytes);
    for (int x : v) ASSERT_TRUE(x >= 0 && x <= 9) << x;
    EXPECT_EQ(v, *f.second);
  }
}

TEST_F(RandTests2, WithoutTheDirectoryEachTestReportsItsPath) {
  TempWorkDir dir(false);
  const std::string out = qelcuda_test::capture_stdout([] { qr::qelcurand_tests2(); });
  const char* names[4] = {"hbuff_randf", "dbuff_randf", "hbuff_randint", "dbuff_randint"};
  const char* paths[4] = {"../test_scripts/randf_array.bin", "../test_scripts/randf_array2.bin",
                          "../test_scripts/randint_array.bin", "../test_scripts/randint_array2.bin"};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(take_timed(out, &pos, std::string(names[i]) + " execution time: ", " msec\n")) << out;
    // The writer's report, then the test's own line.
    ASSERT_TRUE(take_literal(out, &pos, "fwrite_ndarray: fp=NULL\n")) << out;
    ASSERT_TRUE(take_literal(out, &pos, std::string("qelcurand_tests2_1 error: could not write ") +
                                            paths[i] + "\n"))
        << out;
  }
  EXPECT_EQ(pos, out.size()) << out;
  // The fills still ran: the global state moved on by all four.
  xs64ss_state st(0u);
  qr::rand_state_increment(6, &st);
  qr::rand_state_increment(16512, &st);
  qr::rand_state_increment(6, &st);
  qr::rand_state_increment(16512, &st);
  EXPECT_EQ(qr::global_randstate, st);
}

TEST_F(RandTests2, WritesThatFailOnAFullDiskAreReported) {
  TempWorkDir dir(true);
  const char* files[4] = {"randf_array.bin", "randf_array2.bin", "randint_array.bin",
                          "randint_array2.bin"};
  std::string out;
  {
    const FileSizeLimit limit;
    ASSERT_TRUE(limit.set());
    out = qelcuda_test::capture_stdout([] { qr::qelcurand_tests2(); });
  }
  const char* names[4] = {"hbuff_randf", "dbuff_randf", "hbuff_randint", "dbuff_randint"};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(take_timed(out, &pos, std::string(names[i]) + " execution time: ", " msec\n")) << out;
    ASSERT_TRUE(take_literal(out, &pos, std::string("qelcurand_tests2_1 error: could not write ") +
                                            "../test_scripts/" + files[i] + "\n"))
        << out;
  }
  EXPECT_EQ(pos, out.size()) << out;
}

#if !defined(QELCUDA_BACKEND_CUDA)
TEST_F(RandTests2, RefusedDeviceBufferIsReportedAndTheZeroedBufferWritten) {
  TempWorkDir dir(true);
  cpurt::test::inject_failure(cpurt::test::op::alloc, 1, cudaErrorMemoryAllocation);
  const std::string out = qelcuda_test::capture_stdout([] { qr::qelcurand_tests2_2(); });
  std::size_t pos = 0;
  EXPECT_TRUE(take_literal(out, &pos,
                           std::string("dbuff_randf: cuda error ") +
                               cudaGetErrorString(cudaErrorMemoryAllocation) + "\n") &&
              take_timed(out, &pos, "dbuff_randf execution time: ", " msec\n") && pos == out.size())
      << out;
  std::vector<float> v;
  long bytes = 0;
  ASSERT_TRUE(read_record(dir.script_file("randf_array2.bin"), &v, &bytes));
  EXPECT_EQ(bytes, kFileBytes);
  for (float x : v) ASSERT_EQ(x, 0.0f);
  EXPECT_EQ(cpurt::test::live_blocks(), 0u);
}
#endif

}  // namespace
