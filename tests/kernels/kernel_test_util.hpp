// Helpers of the kernel tests: an owning device buffer with whole-buffer copies, a launch
// that reports its status and the device's, and whether the build runs under
// AddressSanitizer.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "qelcu_backend.hpp"

namespace kernel_test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAsan = true;
#else
inline constexpr bool kAsan = false;
#endif
#else
inline constexpr bool kAsan = false;
#endif

template <typename T>
class device_buffer {
 public:
  explicit device_buffer(std::size_t n) : n_(n) {
    EXPECT_EQ(cudaMalloc(&p_, n_ * sizeof(T)), cudaSuccess);
  }
  explicit device_buffer(const std::vector<T>& h) : device_buffer(h.size()) { write(h); }
  ~device_buffer() {
    if (p_ != nullptr) cudaFree(p_);
  }
  device_buffer(const device_buffer&) = delete;
  device_buffer& operator=(const device_buffer&) = delete;

  T* get() const { return p_; }
  std::vector<T> read() const {
    std::vector<T> h(n_);
    EXPECT_EQ(cudaMemcpy(h.data(), p_, n_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return h;
  }
  void write(const std::vector<T>& h) {
    ASSERT_EQ(h.size(), n_);
    EXPECT_EQ(cudaMemcpy(p_, h.data(), n_ * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  // Frees the block now.
  void release() {
    EXPECT_EQ(cudaFree(p_), cudaSuccess);
    p_ = nullptr;
  }

 private:
  std::size_t n_;
  T* p_ = nullptr;
};

// The status of the launch just made, then of the work it did.
inline void expect_ran() {
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the launch failed";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "the kernel failed";
}

inline unsigned ceil_div(unsigned a, unsigned b) { return (a + b - 1) / b; }

}  // namespace kernel_test
