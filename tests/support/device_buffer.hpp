// An owning device buffer for tests, with whole-buffer copies in and out, and whether the
// build runs under AddressSanitizer.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include <qelcuda/qelcu_backend.hpp>

namespace qelcuda_test {

// Whether this build runs under AddressSanitizer (its reports replace some of cpurt's).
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
    EXPECT_EQ(cudaMalloc(&p_, bytes()), cudaSuccess);
  }
  explicit device_buffer(const std::vector<T>& h) : device_buffer(h.size()) { write(h); }
  ~device_buffer() {
    if (p_ != nullptr) cudaFree(p_);
  }
  device_buffer(const device_buffer&) = delete;
  device_buffer& operator=(const device_buffer&) = delete;

  T* get() const { return p_; }
  std::size_t size() const { return n_; }
  std::size_t bytes() const { return n_ * sizeof(T); }

  std::vector<T> read() const {
    std::vector<T> h(n_);
    EXPECT_EQ(cudaMemcpy(h.data(), p_, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
    return h;
  }
  void write(const std::vector<T>& h) {
    ASSERT_EQ(h.size(), n_);
    EXPECT_EQ(cudaMemcpy(p_, h.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
  }
  // Frees the block now; returns the status of cudaFree.
  cudaError_t release() {
    const cudaError_t e = cudaFree(p_);
    p_ = nullptr;
    return e;
  }

 private:
  std::size_t n_;
  T* p_ = nullptr;
};

}  // namespace qelcuda_test
