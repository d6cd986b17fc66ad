// Entry point of every test program.
//
// cpu backend: after each test case the CPU runtime's test controls are restored and the
// case fails if it left device memory behind.
// cuda backend: without a usable GPU the program exits with the skip code before running
// any case (listing the cases still works, so CTest can discover them).
#include <gtest/gtest.h>

#include <cstdio>

#include <qelcuda/qelcu_backend.hpp>
#include "test_support.hpp"

namespace {

#if !defined(QELCUDA_BACKEND_CUDA)
class device_memory_check : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    cpurt::test::reset();
    start_ = cpurt::test::live_blocks();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    const std::size_t left = cpurt::test::live_blocks();
    cpurt::test::reset();
    EXPECT_EQ(left, start_) << "the test left device blocks behind";
  }

 private:
  std::size_t start_ = 0;
};
#endif

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!::testing::GTEST_FLAG(list_tests) && !qelcuda_test::device_available()) {
    std::printf("no usable GPU: %s; skipping\n", qelcuda_test::device_problem());
    return qelcuda_test::kSkipCode;
  }
#if !defined(QELCUDA_BACKEND_CUDA)
  ::testing::UnitTest::GetInstance()->listeners().Append(new device_memory_check);
#endif
  return RUN_ALL_TESTS();
}

namespace qelcuda_test {

std::string capture_stdout(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace qelcuda_test
