// Helpers of the device layout tests: emulated multiprocessor counts, device buffers and
// fingerprints of their contents.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <qelcuda/qelcu_backend.hpp>

namespace device_test {

// Runs FN once per emulated multiprocessor count (cpu backend: 1, 30, 108 and 132; the
// count is restored afterwards) or once on the real device (cuda backend).
inline void for_each_sm_count(const std::function<void(int)>& fn) {
#if defined(QELCUDA_BACKEND_CUDA)
  int device = 0;
  int count = 0;
  cudaGetDevice(&device);
  cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, device);
  SCOPED_TRACE("multiprocessors " + std::to_string(count));
  fn(count);
#else
  for (int count : {1, 30, 108, 132}) {
    SCOPED_TRACE("multiprocessors " + std::to_string(count));
    cpurt::test::set_multiprocessor_count(count);
    fn(count);
  }
  cpurt::test::set_multiprocessor_count(30);
#endif
}

// A device buffer of n elements (at least one allocated) that releases itself.
template <typename T>
class buffer {
 public:
  explicit buffer(std::size_t n) : n_(n) {
    EXPECT_EQ(cudaMalloc(&ptr_, sizeof(T) * (n > 0 ? n : 1)), cudaSuccess);
  }
  explicit buffer(const std::vector<T>& host) : buffer(host.size()) {
    if (!host.empty()) {
      EXPECT_EQ(cudaMemcpy(ptr_, host.data(), sizeof(T) * n_, cudaMemcpyHostToDevice),
                cudaSuccess);
    }
  }
  ~buffer() { cudaFree(ptr_); }
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;
  T* get() const { return ptr_; }
  std::vector<T> read() const {
    std::vector<T> out(n_);
    if (n_ > 0) {
      EXPECT_EQ(cudaMemcpy(out.data(), ptr_, sizeof(T) * n_, cudaMemcpyDeviceToHost),
                cudaSuccess);
    }
    return out;
  }

 private:
  T* ptr_ = nullptr;
  std::size_t n_;
};

// FNV-1a over the bytes of v.
template <typename T>
std::uint64_t fingerprint(const std::vector<T>& v) {
  std::uint64_t h = 1469598103934665603ull;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(v.data());
  for (std::size_t i = 0; i < v.size() * sizeof(T); ++i) {
    h ^= b[i];
    h *= 1099511628211ull;
  }
  return h;
}

inline std::uint32_t bits_of(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Index of the first element where the two vectors differ bit for bit, or -1.
template <typename T>
long long first_difference(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return static_cast<long long>(i);
  }
  return -1;
}

}  // namespace device_test
