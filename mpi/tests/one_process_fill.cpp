// one_process_fill: the file qelcuda_mpi_fill must write, made the plain way: one process,
// one qelcurandom2 host fill of the whole array, fwrite_ndarray. No MPI.
//
//   one_process_fill randf|randint|randnf N KEY LOW HIGH FILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcuarray.hpp>
#include <qelcuda/qelcurandom2.hpp>

namespace {

// Builds the array and its one-dimensional shape {n} in memory. The fill comes before the open, so
// a failed fill leaves an older file at this path as it was.
template <typename T, typename Fill>
int write(const char* path, int n, Fill fill) {
  qelcuda::cuarray<int> shape;
  shape.resize(1);
  shape.data[0] = n;
  qelcuda::cuarray<T> data;
  data.resize(n);
  if (fill(data.data, n) != qelcuda::qelcu_success) return 1;
  std::FILE* f = std::fopen(path, "w+b");
  if (f == nullptr) return 1;
  const int status = qelcuda::fwrite_ndarray(f, &shape, &data);
  // The close comes first in the condition, so the file is closed even when the write failed, and
  // a late flush error still gives 1.
  return std::fclose(f) == 0 && status == qelcuda::qelcu_success ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: one_process_fill randf|randint|randnf N KEY LOW HIGH FILE\n");
    return 2;
  }
  const char* kind = argv[1];
  const int n = std::atoi(argv[2]);
  // Base 0 takes the key in decimal or with a 0x prefix: 0x10 and 16 are the same key.
  const std::uint64_t key = std::strtoull(argv[3], nullptr, 0);
  // The bounds are parsed for every kind, but only randint passes them on.
  const int low = std::atoi(argv[4]);
  const int high = std::atoi(argv[5]);
  namespace qr = qelcuda::random;
  if (std::strcmp(kind, "randint") == 0) {
    return write<int>(argv[6], n, [&](int* b, int m) {
      return qr::hbuff_randint_at(b, m, low, high, key, 0);
    });
  }
  if (std::strcmp(kind, "randnf") == 0) {
    return write<float>(argv[6], n,
                        [&](float* b, int m) { return qr::hbuff_randnf_at(b, m, key, 0); });
  }
  return write<float>(argv[6], n,
                      [&](float* b, int m) { return qr::hbuff_randf_at(b, m, key, 0); });
}
