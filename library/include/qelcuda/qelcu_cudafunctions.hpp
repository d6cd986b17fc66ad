/// @file
/// @brief The one-call check that reports a pending GPU error, and the copy the containers use
/// on their release paths.
#pragma once

#include <cstddef>

#include "qelcu_backend.hpp"

namespace qelcuda {

/// Fetches (and so clears) the calling host thread's last runtime error. When one was pending
/// it prints `<label> :<error text>` on its own line to standard output and returns 1;
/// otherwise it prints nothing and returns 0. Host function only.
int cuda_errortrap(const char* label);

/// A blocking copy that is tried a second time when the first attempt fails.
///
/// A kernel failure is handed to the first synchronising call after it, whatever that call
/// is; when that call is the copy that reads the only record of some device addresses (a
/// header about to be released, the tables of a mirror), losing it would leak or double-free
/// those blocks. Returns the result of the last attempt. Host function only.
inline cudaError_t memcpy_retry_once(void* dst, const void* src, std::size_t bytes,
                                     cudaMemcpyKind kind) {
  if (cudaMemcpy(dst, src, bytes, kind) == cudaSuccess) return cudaSuccess;
  return cudaMemcpy(dst, src, bytes, kind);
}

}  // namespace qelcuda
