// Error names and texts, as the real runtime gives them; codes in increasing order.
#include <cpurt/cuda_runtime.hpp>

#include <array>
#include <iterator>

namespace {

// Both pointers refer to string literals, so what the lookups return stays valid for the whole run
// and must not be freed.
struct error_text {
  cudaError_t code;
  const char* name;
  const char* text;
};

// Lookups work in any order, but defined_errors() hands the codes out in this one. A new row is
// picked up everywhere, since the sizes are derived from the table.
constexpr error_text kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
     "invalid configuration argument"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection",
     "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

constexpr const char* kUnrecognized = "unrecognized error code";

// A linear scan that returns null for a code not in the table; callers must test for it.
const error_text* find(cudaError_t code) {
  for (const auto& e : kErrors) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace

const char* cudaGetErrorString(cudaError_t error) {
  const error_text* e = find(error);
  return e ? e->text : kUnrecognized;
}

// An unlisted code gives the same fallback text here as in cudaGetErrorString(), so the result is
// never null.
const char* cudaGetErrorName(cudaError_t error) {
  const error_text* e = find(error);
  return e ? e->name : kUnrecognized;
}

namespace cpurt::test {

error_list defined_errors() {
  // Static, because the returned list is built from a pointer into this array, which must outlive
  // the call. The lambda fills it once, on first use, and the language makes that initialisation
  // safe across threads.
  static const auto codes = [] {
    std::array<cudaError_t, std::size(kErrors)> c{};
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = kErrors[i].code;
    return c;
  }();
  return error_list{codes.data(), codes.size()};
}

}  // namespace cpurt::test
