// The dpr32 self-test on a full disk: a write that fails is reported with the self-test's
// line for a file it cannot write, once, and the rest of the self-test still runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <system_error>

#include "qelcuarray_dops.hpp"

namespace {

namespace fs = std::filesystem;

TEST(SelfTestWrite, FullDiskIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const fs::path previous = fs::current_path();
  char pattern[] = "/tmp/qelcu_fulldisk_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  fs::create_directory(dir / "test_scripts");
  fs::create_symlink("/dev/full", dir / "test_scripts" / "test_dbuff_rand_dpr32.bin");
  fs::current_path(dir);

  testing::internal::CaptureStdout();
  qelcuda::test_dbuff_rand_dpr32();
  const std::string printed = testing::internal::GetCapturedStdout();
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
  EXPECT_TRUE(std::regex_match(printed, lines)) << printed;
}

}  // namespace
