// Entry point of the MPI layer's test programs, run under mpirun with several ranks.
//
// MPI is initialised before the tests and finalised after them. Every rank runs every case;
// rank 0 prints GoogleTest's usual output, the other ranks only their failures (tagged
// with the rank), so one failing rank is seen and fails the run (mpirun returns the first
// non-zero exit status). A case must not stop early (ASSERT) before a collective call that
// the other ranks still make: the cases check with EXPECT and agree on what they share.
// cuda backend without a usable GPU: every rank exits with the skip code.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cstdio>
#include <string>

#include "test_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define QELCUDA_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QELCUDA_TEST_UNDER_ASAN 1
#endif
#endif
#if QELCUDA_TEST_UNDER_ASAN
// OpenMPI loads its components with dlopen and unloads those it does not use (in MPI_Init)
// and the rest (in MPI_Finalize); memory they keep then shows in the leak report with
// stacks in no known module, which no suppression can name. Under the sanitizer this
// program keeps every loaded library to the end, so the report names OpenMPI's libraries
// and the suppressions (lsan_openmpi.supp) leave out exactly those.
extern "C" int dlclose(void*) { return 0; }
#endif

namespace {

class rank_failures : public ::testing::EmptyTestEventListener {
 public:
  explicit rank_failures(int rank) : rank_(rank) {}
  // GoogleTest holds its lock while it reports a result: the case's name is kept here.
  void OnTestStart(const ::testing::TestInfo& info) override {
    name_ = std::string(info.test_suite_name()) + "." + info.name();
  }
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (!r.failed()) return;
    std::printf("[rank %d] %s:%d: failure in %s\n%s\n", rank_,
                r.file_name() ? r.file_name() : "?", r.line_number(), name_.c_str(),
                r.message());
    std::fflush(stdout);
  }

 private:
  int rank_;
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (!::testing::GTEST_FLAG(list_tests) && !qelcuda_test::device_available()) {
    if (rank == 0) std::printf("no usable GPU: %s; skipping\n", qelcuda_test::device_problem());
    MPI_Finalize();
    return qelcuda_test::kSkipCode;
  }
  if (rank != 0) {
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new rank_failures(rank));
  }
  const int result = RUN_ALL_TESTS();
  MPI_Finalize();
  return result;
}
