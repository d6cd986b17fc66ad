// Small helpers of the array tests: device buffers that release themselves, and copies of
// device memory to host vectors (host code never touches device memory directly).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <qelcuda/qelcu_backend.hpp>

namespace arrays_test {

template <typename T>
class device_buffer {
 public:
  explicit device_buffer(std::size_t n) : n_(n) {
    EXPECT_EQ(cudaMalloc(&ptr_, sizeof(T) * n), cudaSuccess);
  }
  explicit device_buffer(const std::vector<T>& host) : device_buffer(host.size()) {
    EXPECT_EQ(cudaMemcpy(ptr_, host.data(), sizeof(T) * n_, cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  ~device_buffer() {
    if (ptr_ != nullptr) cudaFree(ptr_);
  }
  device_buffer(const device_buffer&) = delete;
  device_buffer& operator=(const device_buffer&) = delete;

  T* get() const { return ptr_; }
  std::size_t size() const { return n_; }
  std::vector<T> read() const {
    std::vector<T> out(n_);
    EXPECT_EQ(cudaMemcpy(out.data(), ptr_, sizeof(T) * n_, cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
  }

 private:
  T* ptr_ = nullptr;
  std::size_t n_;
};

template <typename T>
std::vector<T> read_device(const T* ptr, std::size_t n) {
  std::vector<T> out(n);
  if (n > 0) {
    EXPECT_EQ(cudaMemcpy(out.data(), ptr, sizeof(T) * n, cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return out;
}

inline std::uint32_t bits_of(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

}  // namespace arrays_test
