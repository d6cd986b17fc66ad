// Device memory as the tests read it back, without the library: device buffers that release
// themselves, copies of device memory into host vectors, the bytes of a cuarray header and
// of a curarray mirror, and a small ragged curarray to start from. Host code never touches
// device memory directly; every copy is checked with EXPECT_EQ.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <qelcuda/qelcu_backend.hpp>
#include <qelcuda/qelcuarray.hpp>
#include <qelcuda/qelcurarray.hpp>

#include "device_buffer.hpp"

namespace device_images {

using qelcuda::cuarray;
using qelcuda::curarray;

// Device buffers that release themselves.
using qelcuda_test::device_buffer;

template <typename T>
std::vector<T> read_device(const T* p, std::size_t n) {
  std::vector<T> out(n);
  if (n > 0) {
    EXPECT_EQ(cudaMemcpy(out.data(), p, sizeof(T) * n, cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return out;
}

// The bytes of a cuarray device header, read without holding a device address in a cuarray.
struct raw_header {
  std::int32_t length;
  std::int32_t pad;
  void* data;
};
static_assert(sizeof(raw_header) == sizeof(cuarray<float>), "header images must match");

inline raw_header read_header(const cuarray<float>* d) {
  raw_header h{};
  EXPECT_EQ(cudaMemcpy(&h, d, sizeof h, cudaMemcpyDeviceToHost), cudaSuccess);
  return h;
}

inline std::vector<float> read_copy(const cuarray<float>* d) {
  const raw_header h = read_header(d);
  return read_device(static_cast<const float*>(h.data), static_cast<std::size_t>(h.length));
}

inline void fill_iota(cuarray<float>& a, int n, float base) {
  a.resize(n);
  for (int i = 0; i < n; ++i) a.data[i] = base + static_cast<float>(i);
}

inline std::vector<float> host_values(const cuarray<float>& a) {
  return std::vector<float>(a.data, a.data + a.length);
}

inline int current_device() {
  int d = -1;
  EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
  return d;
}

constexpr int kSubArrays = 4;  // lengths 0, 1, 2, 3: one sub-array without storage

inline void make_ragged(curarray<int>& a) {
  a.resize(kSubArrays);
  for (int j = 0; j < kSubArrays; ++j) {
    a.resize_array(j, j);
    for (int k = 0; k < j; ++k) a.hostarrayptr[j][k] = 10 * j + k;
  }
}

// The bytes of a mirror header, read without holding device addresses in a curarray.
struct raw_mirror {
  std::int32_t device;
  std::int32_t pad0;
  void* devptr;
  std::int32_t N;
  std::int32_t pad1;
  std::int32_t* Narr;
  int** hostarrayptr;
  int** devarrayptr;
};
static_assert(sizeof(raw_mirror) == sizeof(curarray<int>), "header images must match");

inline raw_mirror read_mirror(const curarray<int>& a) {
  raw_mirror m{};
  EXPECT_EQ(cudaMemcpy(&m, a.devptr, sizeof m, cudaMemcpyDeviceToHost), cudaSuccess);
  return m;
}

// The mirror's lengths and elements, read through its device tables.
inline std::vector<std::vector<int>> mirror_contents(const curarray<int>& a) {
  const raw_mirror m = read_mirror(a);
  const auto lengths = read_device(m.Narr, static_cast<std::size_t>(m.N));
  const auto addresses = read_device(m.devarrayptr, static_cast<std::size_t>(m.N));
  std::vector<std::vector<int>> out;
  for (int j = 0; j < m.N; ++j) {
    out.push_back(read_device(addresses[static_cast<std::size_t>(j)],
                              static_cast<std::size_t>(lengths[static_cast<std::size_t>(j)])));
  }
  return out;
}

inline std::vector<std::vector<int>> host_contents(const curarray<int>& a) {
  std::vector<std::vector<int>> out;
  for (int j = 0; j < a.N; ++j) {
    const int* p = a.hostarrayptr[j];
    out.push_back(p == nullptr ? std::vector<int>{} : std::vector<int>(p, p + a.Narr[j]));
  }
  return out;
}

}  // namespace device_images
