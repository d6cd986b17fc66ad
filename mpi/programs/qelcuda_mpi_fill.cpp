// qelcuda_mpi_fill: one counter-based random array over MPI ranks, written as one ndarray
// file, and its statistics.
//
//   mpirun -np R qelcuda_mpi_fill --kind randf|randint|randnf --n N --key K
//          [--low L --high H] [--device] --out FILE
//
// Every rank fills its slice of the global array of N elements (draws at indices 0 ... N-1
// of key K; randint in [L, H), by default [0, 100)) on the host, or with --device on its
// device (ranks spread over each node's devices) and copies it back; the ranks then write
// FILE together, a one-dimensional ndarray record of shape (N), and rank 0 prints the
// array's statistics. File and output are the same for every R and with or without
// --device. Exit status: 0 on success, 1 when a step failed (on every rank alike), 2 for
// bad arguments (with the usage line on standard error).
#include <mpi.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "qelcu_backend.hpp"
#include "qelcu_common.hpp"
#include "qelcuarray.hpp"
#include "qelcumpi.hpp"

namespace {

using qelcuda::qelcu_failure;
using qelcuda::qelcu_success;

const char* const usage =
    "usage: qelcuda_mpi_fill --kind randf|randint|randnf --n N --key K [--low L --high H] "
    "[--device] --out FILE";

struct options {
  std::string kind;
  std::int64_t n = -1;
  std::uint64_t key = 0;
  bool have_key = false;
  int low = 0;
  int high = 100;
  bool have_range = false;
  bool device = false;
  std::string out;
};

bool parse_int64(const char* text, std::int64_t lowest, std::int64_t highest, std::int64_t* v) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const long long x = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || x < lowest || x > highest) return false;
  *v = x;
  return true;
}

bool parse_key(const char* text, std::uint64_t* v) {
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long x = std::strtoull(text, &end, 0);  // decimal, 0x hex or 0 octal
  if (errno != 0 || *end != '\0') return false;
  *v = x;
  return true;
}

bool parse(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--device") {
      o->device = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    std::int64_t x = 0;
    if (a == "--kind") {
      o->kind = v;
    } else if (a == "--n") {
      if (!parse_int64(v, 0, INT32_MAX, &x)) return false;  // a dimension size is an int32
      o->n = x;
    } else if (a == "--key") {
      if (!parse_key(v, &o->key)) return false;
      o->have_key = true;
    } else if (a == "--low" || a == "--high") {
      if (!parse_int64(v, INT32_MIN, INT32_MAX, &x)) return false;
      (a == "--low" ? o->low : o->high) = static_cast<int>(x);
      o->have_range = true;
    } else if (a == "--out") {
      o->out = v;
    } else {
      return false;
    }
  }
  if (o->kind != "randf" && o->kind != "randint" && o->kind != "randnf") return false;
  if (o->have_range && o->kind != "randint") return false;
  return o->n >= 0 && o->have_key && !o->out.empty();
}

// Says on rank 0 that STEP failed.
void report(int rank, const char* step) {
  if (rank != 0) return;
  std::printf("qelcuda_mpi_fill: %s failed\n", step);
  std::fflush(stdout);
}

// Fills the rank's slice on its device and copies it back into HOST.
template <typename T, typename Fill>
int fill_on_device(MPI_Comm comm, std::vector<T>& host, Fill fill) {
  const std::size_t bytes = host.size() * sizeof(T);
  T* dev = nullptr;
  int status = qelcu_success;
  if (bytes > 0 && cudaMalloc(&dev, bytes) != cudaSuccess) {
    std::printf("qelcuda_mpi_fill: cuda error %s\n", cudaGetErrorString(cudaGetLastError()));
    status = qelcu_failure;
    dev = nullptr;
  }
  if (qelcuda::mpi::agree(comm, status) != qelcu_success) return qelcu_failure;
  status = fill(dev);  // collective: every rank gets the same status
  if (status == qelcu_success && bytes > 0 &&
      cudaMemcpy(host.data(), dev, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
    std::printf("qelcuda_mpi_fill: cuda error %s\n", cudaGetErrorString(cudaGetLastError()));
    status = qelcu_failure;
  }
  if (dev != nullptr) cudaFree(dev);
  return qelcuda::mpi::agree(comm, status);
}

template <typename T>
int run(MPI_Comm comm, int rank, const options& o) {
  namespace qm = qelcuda::mpi;
  const qm::slice s = qm::slice_of(comm, o.n);
  std::vector<T> host;
  int status = qelcu_success;
  try {
    host.resize(static_cast<std::size_t>(s.count));
  } catch (const std::bad_alloc&) {
    std::printf("qelcuda_mpi_fill: cannot allocate %ld elements\n", static_cast<long>(s.count));
    status = qelcu_failure;
  }
  if (qm::agree(comm, status) != qelcu_success) {
    report(rank, "allocation");
    return 1;
  }

  auto fill = [&](T* buffer, bool device) -> int {
    if constexpr (std::is_same_v<T, int>) {
      return device ? qm::dbuff_randint_at(comm, buffer, o.n, o.low, o.high, o.key, 0)
                    : qm::hbuff_randint_at(comm, buffer, o.n, o.low, o.high, o.key, 0);
    } else if (o.kind == "randnf") {
      return device ? qm::dbuff_randnf_at(comm, buffer, o.n, o.key, 0)
                    : qm::hbuff_randnf_at(comm, buffer, o.n, o.key, 0);
    } else {
      return device ? qm::dbuff_randf_at(comm, buffer, o.n, o.key, 0)
                    : qm::hbuff_randf_at(comm, buffer, o.n, o.key, 0);
    }
  };
  if (o.device) {
    if (qm::use_rank_device(comm, nullptr) != qelcu_success) {
      report(rank, "device selection");
      return 1;
    }
    status = fill_on_device(comm, host, [&](T* dev) { return fill(dev, true); });
  } else {
    status = fill(host.data(), false);
  }
  if (status != qelcu_success) {
    report(rank, "fill");
    return 1;
  }

  qelcuda::cuarray<int> shape;
  shape.resize(1);
  shape.data[0] = static_cast<int>(o.n);
  if (qm::write_ndarray(comm, o.out.c_str(), &shape, host.data(), s.count) != qelcu_success) {
    report(rank, "write");
    return 1;
  }

  qm::array_stats st{};
  if (qm::statistics(comm, host.data(), s.count, &st) != qelcu_success) {
    report(rank, "statistics");
    return 1;
  }
  if (rank == 0) {
    std::printf("kind %s n %ld key %llu", o.kind.c_str(), static_cast<long>(o.n),
                static_cast<unsigned long long>(o.key));
    if (o.kind == "randint") std::printf(" low %d high %d", o.low, o.high);
    std::printf("\ncount %ld\nsum %.17g\nmin %.17g\nmax %.17g\nmean %.17g\nstddev %.17g\n",
                static_cast<long>(st.count), st.sum, st.min, st.max, st.mean, st.stddev);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  options o;
  int code = 2;
  if (!parse(argc, argv, &o)) {
    if (rank == 0) std::fprintf(stderr, "%s\n", usage);
  } else {
    code = o.kind == "randint" ? run<int>(MPI_COMM_WORLD, rank, o)
                               : run<float>(MPI_COMM_WORLD, rank, o);
  }
  MPI_Finalize();
  return code;
}
