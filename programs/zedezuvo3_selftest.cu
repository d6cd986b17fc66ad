// zedezuvo3_selftest: runs the library's self-test suites, which print what they compute
// for a person to read (they check nothing themselves).
//
//   zedezuvo3_selftest [SUITE...]
//   zedezuvo3_selftest --version | --help
//
// runs the named suites in the order given, or every suite in the order of the table below
// when no name is given. An unknown name prints the usage line to standard error and exits
// with status 2 before any suite runs; otherwise the exit status is 0, whatever the suites
// print. --version prints "zedezuvo3_selftest (qelcuda) <version>", --help the usage and the
// suites; both exit 0 without running a suite. The dpr32 suite writes
// ./test_scripts/test_dbuff_rand_dpr32.bin relative to the working directory: run the
// program from the repository root.
#include <cstdio>
#include <cstring>
#include <vector>

#include <qelcuda/qelcu_comp128.hpp>
#include <qelcuda/qelcu_comp64.hpp>
#include <qelcuda/qelcu_version.hpp>
#include <qelcuda/qelcuarray.hpp>
#include <qelcuda/qelcuarray_dops.hpp>
#include <qelcuda/qelcumath.hpp>
#include <qelcuda/qelcurandom2.hpp>
#include <qelcuda/qelcurandom_tests1.hpp>
#include <qelcuda/qelcurarray.hpp>

namespace {

struct suite {
  const char* name;
  void (*run)();
  const char* what;
};

// test_qelcurarray1's result (whether a GPU error was still pending) is printed by the
// suite's own error traps; it does not change the exit status.
void run_curarray() { static_cast<void>(qelcuda::test_qelcurarray1()); }

const suite suites[] = {
    {"cuarray", qelcuda::test_cuarray, "cuarray, its device copy and a sum on the GPU"},
    {"curarray", run_curarray, "curarray mirrors pushed, changed by a kernel and pulled"},
    {"rand", qelcuda::random::qelcurand_tests1, "reference draws and normal statistics"},
    {"dpr32", qelcuda::test_dbuff_rand_dpr32,
     "dpr32 device fills written to ./test_scripts/test_dbuff_rand_dpr32.bin"},
    {"math", qelcuda::test_qelcumath1, "the library constant pi"},
    {"comp128", qelcuda::cmp::test_cucomp128_1, "double-precision complex numbers"},
    {"comp64", qelcuda::cmp::test_cucomp64_1, "single-precision complex numbers"},
    {"rand2", qelcuda::random::qelcurand2_tests1, "counter-based draws for key 1"},
};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: zedezuvo3_selftest [--help | --version | SUITE...]  (no SUITE: all) "
               "SUITE is one of:");
  for (const suite& s : suites) std::fprintf(out, " %s", s.name);
  std::fprintf(out, "\n");
}

const suite* find(const char* name) {
  for (const suite& s : suites) {
    if (std::strcmp(s.name, name) == 0) return &s;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const suite*> chosen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      usage(stdout);
      for (const suite& s : suites) std::printf("  %-9s %s\n", s.name, s.what);
      std::printf("  --version print the library's version\n");
      std::printf(
          "The test program itself is zedezuvo3: it takes no options and ignores its "
          "arguments (zedezuvo3 --help runs the whole test too); run it from build/, it "
          "writes into ../test_scripts/.\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("zedezuvo3_selftest (qelcuda) %s\n", qelcuda::qelcu_version_string);
      return 0;
    }
    const suite* s = find(argv[i]);
    if (s == nullptr) {
      std::fprintf(stderr, "zedezuvo3_selftest: unknown suite '%s'\n", argv[i]);
      usage(stderr);
      return 2;
    }
    chosen.push_back(s);
  }
  if (chosen.empty()) {
    for (const suite& s : suites) chosen.push_back(&s);
  }
  for (const suite* s : chosen) {
    s->run();
    std::fflush(stdout);
  }
  return 0;
}
