// The container self-tests: their printed lines, their results and the dpr32 data file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <qelcuda/qelcuarray.hpp>
#include <qelcuda/qelcuarray_dops.hpp>
#include <qelcuda/qelcurarray.hpp>
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(SelfTests, Cuarray) {
  const std::string printed = qelcuda_test::capture_stdout([] { qelcuda::test_cuarray(); });
  EXPECT_EQ(printed, "q1.length=100\nerror: res=1\nsum of array: 4950\n");
}

#if !defined(QELCUDA_BACKEND_CUDA)
// A refused allocation at any point of the cuarray self-test is reported, launches nothing
// on a null device pointer, and leaves no device memory behind (cpurt's fault injection).
TEST(SelfTests, CuarrayWithAFailedAllocation) {
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    cpurt::test::inject_failure(cpurt::test::op::alloc, static_cast<std::size_t>(k),
                                cudaErrorMemoryAllocation);
    const std::string printed = qelcuda_test::capture_stdout([] { qelcuda::test_cuarray(); });
    EXPECT_NE(printed.find("test_cuarray_sum Error: out of memory\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("sum of array: 0\n"), std::string::npos) << printed;
    EXPECT_EQ(cpurt::test::live_blocks(), 0u);
  }
}

TEST(SelfTests, CurarrayWithoutAMirror) {
  cpurt::test::inject_failure(cpurt::test::op::alloc, 1, cudaErrorMemoryAllocation);
  const std::string printed =
      qelcuda_test::capture_stdout([] { static_cast<void>(qelcuda::test_qelcurarray1()); });
  EXPECT_NE(printed.find("debug error trap 1: out of memory\n"), std::string::npos) << printed;
  EXPECT_EQ(cpurt::test::live_blocks(), 0u);
}
#endif

TEST(SelfTests, Curarray) {
  int result = -1;
  const std::string printed =
      qelcuda_test::capture_stdout([&] { result = qelcuda::test_qelcurarray1(); });
  EXPECT_EQ(printed,
            "test_qelcurarray1:\n"
            "array[0], size 5\narray[1], size 5\narray[2], size 5\narray[3], size 5\n"
            "array[4], size 5\n"
            "array[0], size 0\narray[1], size 1\narray[2], size 2\narray[3], size 3\n"
            "array[4], size 4\n");
  EXPECT_EQ(result, 0);
}

// Runs the test body inside a fresh temporary working directory.
class SelfTestsInTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    char pattern[] = "/tmp/qelcu_selftest_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path previous_;
  fs::path dir_;
};

const char* const kDataFile = "test_scripts/test_dbuff_rand_dpr32.bin";

TEST_F(SelfTestsInTempDir, DbuffRandDpr32WithoutTheDirectory) {
#if !defined(QELCUDA_BACKEND_CUDA)
  const std::size_t allocs = cpurt::test::op_count(cpurt::test::op::alloc);
#endif
  const std::string printed = qelcuda_test::capture_stdout([] { qelcuda::test_dbuff_rand_dpr32(); });
  EXPECT_EQ(printed,
            "Tests of dbuff_rand_dpr32...\n"
            "Error: Could not open ./test_scripts/test_dbuff_rand_dpr32.bin for writing.\n");
#if !defined(QELCUDA_BACKEND_CUDA)
  EXPECT_EQ(cpurt::test::op_count(cpurt::test::op::alloc), allocs);
#endif
  EXPECT_FALSE(fs::exists(kDataFile));
}

std::vector<char> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(SelfTestsInTempDir, DbuffRandDpr32File) {
  fs::create_directory("test_scripts");
  const std::string printed = qelcuda_test::capture_stdout([] { qelcuda::test_dbuff_rand_dpr32(); });
  const std::regex lines(
      "Tests of dbuff_rand_dpr32\\.\\.\\.\n"
      "dbuff_rand_dpr32 exec time: [0-9]+\\.[0-9]{3} msec\n"
      "copy \\(5000,5000\\) to host time: [0-9]+\\.[0-9]{3} msec\n"
      "dbuff_rand_dpr32n exec time: [0-9]+\\.[0-9]{3} msec\n"
      "copy \\(5000,5000\\) to host time: [0-9]+\\.[0-9]{3} msec\n");
  EXPECT_TRUE(std::regex_match(printed, lines)) << printed;

  const std::vector<char> first = read_file(kDataFile);
  ASSERT_EQ(first.size(), 200000024u);
  const std::size_t record = 12 + 100000000;
  const unsigned char header[12] = {2, 0, 0, 0, 0x88, 0x13, 0, 0, 0x88, 0x13, 0, 0};
  EXPECT_EQ(std::memcmp(first.data(), header, 12), 0);
  EXPECT_EQ(std::memcmp(first.data() + record, header, 12), 0);

  const float* uniform = reinterpret_cast<const float*>(first.data() + 12);
  for (std::size_t i = 0; i < 25000000u; ++i) {
    ASSERT_TRUE(uniform[i] >= 0.0f && uniform[i] <= 1.0f) << i << " " << uniform[i];
  }
  // The normal record is not a copy of the uniform one and holds negative values.
  const float* normal = reinterpret_cast<const float*>(first.data() + record + 12);
  bool negative = false;
  for (std::size_t i = 0; i < 1000 && !negative; ++i) negative = normal[i] < 0.0f;
  EXPECT_TRUE(negative);

  qelcuda_test::capture_stdout([] { qelcuda::test_dbuff_rand_dpr32(); });
  const std::vector<char> second = read_file(kDataFile);
  EXPECT_TRUE(first == second) << "the file differs between two runs";
}

}  // namespace
