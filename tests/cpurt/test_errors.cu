// Error codes of cpurt: numbers, names and texts as the CUDA runtime has them (compared with
// the real libcudart when it can be loaded), and the last-error slot of a host thread.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qelcuda/qelcu_backend.hpp>

namespace {

struct error_case {
  cudaError_t code;
  int number;
  const char* name;
  const char* text;
};

// Every code cpurt defines.
const error_case kErrors[] = {
    {cudaSuccess, 0, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, 1, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, 2, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, 3, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, 9, "cudaErrorInvalidConfiguration",
     "invalid configuration argument"},
    {cudaErrorInvalidDevicePointer, 17, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, 21, "cudaErrorInvalidMemcpyDirection",
     "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, 35, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorNoDevice, 100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, 101, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, 400, "cudaErrorInvalidResourceHandle",
     "invalid resource handle"},
    {cudaErrorNotReady, 600, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, 700, "cudaErrorIllegalAddress",
     "an illegal memory access was encountered"},
    {cudaErrorLaunchFailure, 719, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, 801, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, 999, "cudaErrorUnknown", "unknown error"},
};

constexpr const char* kUnrecognized = "unrecognized error code";
const int kUnknownCodes[] = {4, 98, 1000, 12345, -1};

TEST(CpurtErrors, EveryCodeHasTheRuntimesNumberNameAndText) {
  for (const error_case& e : kErrors) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(static_cast<int>(e.code), e.number);
    EXPECT_STREQ(cudaGetErrorName(e.code), e.name);
    EXPECT_STREQ(cudaGetErrorString(e.code), e.text);
  }
}

TEST(CpurtErrors, TheTableCoversEveryDefinedCode) {
  std::vector<int> defined;
  for (cudaError_t c : cpurt::test::defined_errors()) defined.push_back(c);
  std::vector<int> table;
  for (const error_case& e : kErrors) table.push_back(e.number);
  EXPECT_EQ(defined, table);
}

TEST(CpurtErrors, UnknownCodesAreUnrecognized) {
  for (int c : kUnknownCodes) {
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(c)), kUnrecognized) << c;
    EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(c)), kUnrecognized) << c;
  }
}

TEST(CpurtErrors, TheLastErrorIsTheLatestFailureUntilItIsFetched) {
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(5), cudaErrorInvalidDevice);
  int count = 0;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice) << "a success does not clear it";
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice) << "peeking does not clear it";
  EXPECT_EQ(cudaFree(&count), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "the latest failure wins";
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "fetching clears it";
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

// The real runtime's texts, when its library can be loaded (no GPU is needed for them).
class real_runtime {
 public:
  real_runtime() {
    for (const char* path : {"libcudart.so", "/usr/local/cuda/lib64/libcudart.so"}) {
      handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
      if (handle_ != nullptr) break;
      problem_ += std::string(path) + ": " + dlerror() + "; ";
    }
    if (handle_ == nullptr) return;
    string_ = reinterpret_cast<text_fn>(dlsym(handle_, "cudaGetErrorString"));
    name_ = reinterpret_cast<text_fn>(dlsym(handle_, "cudaGetErrorName"));
    if (string_ == nullptr || name_ == nullptr) problem_ = "libcudart lacks the error functions";
  }
  ~real_runtime() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool usable() const { return string_ != nullptr && name_ != nullptr; }
  const std::string& problem() const { return problem_; }
  const char* text(int code) const { return string_(code); }
  const char* name(int code) const { return name_(code); }

 private:
  using text_fn = const char* (*)(int);
  void* handle_ = nullptr;
  text_fn string_ = nullptr;
  text_fn name_ = nullptr;
  std::string problem_;
};

TEST(CpurtErrors, NamesAndTextsMatchTheRealRuntime) {
  const real_runtime real;
  if (!real.usable()) {
    GTEST_SKIP() << "the real CUDA runtime could not be loaded, nothing compared: " << real.problem();
  }
  int compared = 0;
  for (cudaError_t c : cpurt::test::defined_errors()) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_STREQ(cudaGetErrorString(c), real.text(c));
    EXPECT_STREQ(cudaGetErrorName(c), real.name(c));
    ++compared;
  }
  for (int c : {1000, 12345}) {
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(c)), real.text(c)) << c;
    EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(c)), real.name(c)) << c;
  }
  EXPECT_EQ(compared, static_cast<int>(sizeof kErrors / sizeof kErrors[0]));
}

}  // namespace
