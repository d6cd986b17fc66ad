// The dpr32 self-test on a full disk: a write that fails is reported with the self-test's
// line for a file it cannot write, once, and the rest of the self-test still runs.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <system_error>

#include <qelcuda/qelcuarray_dops.hpp>

namespace {

namespace fs = std::filesystem;

TEST(SelfTestWrite, FullDiskIsReported) {
  const fs::path previous = fs::current_path();
  char pattern[] = "/tmp/qelcu_fulldisk_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  fs::create_directory(dir / "test_scripts");
  fs::current_path(dir);

  // The disk is full after 1 MiB: files of this process may not grow past it (SIGXFSZ
  // ignored, so the write fails with EFBIG), which leaves room for the captured output but
  // not for the 100 MB file.
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 1 << 20;
  const bool limited = setrlimit(RLIMIT_FSIZE, &small) == 0;
  testing::internal::CaptureStdout();
  if (limited) qelcuda::test_dbuff_rand_dpr32();
  const std::string printed = testing::internal::GetCapturedStdout();
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  fs::current_path(previous);
  std::error_code ec;
  fs::remove_all(dir, ec);

  const std::regex lines(
      "Tests of dbuff_rand_dpr32\\.\\.\\.\n"
      "dbuff_rand_dpr32 exec time: [0-9]+\\.[0-9]{3} msec\n"
      "copy \\(5000,5000\\) to host time: [0-9]+\\.[0-9]{3} msec\n"
      "Error: Could not open \\./test_scripts/test_dbuff_rand_dpr32\\.bin for writing\\.\n"
      "dbuff_rand_dpr32n exec time: [0-9]+\\.[0-9]{3} msec\n"
      "copy \\(5000,5000\\) to host time: [0-9]+\\.[0-9]{3} msec\n");
  ASSERT_TRUE(limited);
  EXPECT_TRUE(std::regex_match(printed, lines)) << printed;
}

}  // namespace
