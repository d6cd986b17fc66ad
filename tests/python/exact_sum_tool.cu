// Sums a file of raw little-endian floats or doubles with dbuff_sum_exact and
// hbuff_sum_exact, for the Python test that checks both against its own exact arithmetic.
//
//   exact_sum_tool f|d FILE
//
// prints one line "<device bits> <host bits>" (hexadecimal bit patterns of the two results)
// and exits 0; exits 77 when there is no device to run on (cuda backend without a GPU), 1
// on a bad argument, an unreadable file or a failed sum.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <qelcuda/qelcu_backend.hpp>
#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcuarray_dops.hpp>

namespace {

template <typename T>
int run(const char* path) {
  std::vector<T> v;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 1;
  T x;
  while (std::fread(&x, sizeof x, 1, f) == 1) v.push_back(x);
  std::fclose(f);
  T* d = nullptr;
  const std::size_t bytes = sizeof(T) * (v.empty() ? 1 : v.size());
  if (cudaMalloc(&d, bytes) != cudaSuccess) {
    std::printf("no usable device: %s\n", cudaGetErrorString(cudaGetLastError()));
    return 77;
  }
  if (!v.empty() && cudaMemcpy(d, v.data(), sizeof(T) * v.size(), cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaFree(d);
    return 1;
  }
  const std::int64_t n = static_cast<std::int64_t>(v.size());
  T device = T(0), host = T(0);
  const int s1 = qelcuda::dbuff_sum_exact(static_cast<const T*>(d), n, &device);
  const int s2 = qelcuda::hbuff_sum_exact(v.data(), n, &host);
  cudaFree(d);
  if (s1 != qelcuda::qelcu_success || s2 != qelcuda::qelcu_success) return 1;
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, &device, sizeof device);
  std::memcpy(&b, &host, sizeof host);
  std::printf("%" PRIx64 " %" PRIx64 "\n", a, b);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "f") != 0 && std::strcmp(argv[1], "d") != 0)) {
    std::fprintf(stderr, "usage: exact_sum_tool f|d FILE\n");
    return 1;
  }
  return argv[1][0] == 'f' ? run<float>(argv[2]) : run<double>(argv[2]);
}
