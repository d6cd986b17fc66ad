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
// --device. K is decimal digits or 0x and hexadecimal digits; a flag given twice, an
// empty randint range (L >= H) and anything else unexpected are refused, with a line
// saying which argument is wrong. FILE is written whole or not at all: a failed run
// leaves what was there before (see write_ndarray). Exit status: 0 on success and for
// --help (the usage line on standard output), 1 when a step failed (on every rank alike),
// 2 for bad arguments (the problem and the usage line on standard error).
#include <mpi.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <qelcuda/qelcu_backend.hpp>
#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcuarray.hpp>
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
  bool have_low = false;
  bool have_high = false;
  bool device = false;
  std::string out;
  bool have_out = false;
};

// The value of a run of decimal digits (at least one, nothing else), if it is at most
// `highest`.
bool parse_decimal(const char* text, std::uint64_t highest, std::uint64_t* v) {
  if (*text == '\0') return false;
  std::uint64_t x = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    const unsigned d = static_cast<unsigned>(*c - '0');
    if (x > (highest - d) / 10) return false;
    x = x * 10 + d;
  }
  *v = x;
  return true;
}

// A whole number in [lowest, highest]: decimal digits, with a leading '-' for a negative one.
bool parse_int(const char* text, std::int64_t lowest, std::int64_t highest, std::int64_t* v) {
  const bool negative = *text == '-';
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(lowest + 1)) + 1
                                       : static_cast<std::uint64_t>(highest);
  if (negative && lowest >= 0) return false;
  if (!parse_decimal(text + (negative ? 1 : 0), limit, &magnitude)) return false;
  // -(m - 1) - 1 reaches the lowest int64 without passing through +2^63.
  *v = !negative || magnitude == 0 ? static_cast<std::int64_t>(magnitude)
                                   : -static_cast<std::int64_t>(magnitude - 1) - 1;
  return true;
}

// A key: decimal digits, or 0x (0X) and hexadecimal digits, below 2^64. Nothing else: no
// sign, no blanks, no octal.
bool parse_key(const char* text, std::uint64_t* v) {
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const char* digits = text + 2;
    if (*digits == '\0' || std::strlen(digits) > 16 + std::strspn(digits, "0")) return false;
    std::uint64_t x = 0;
    for (const char* c = digits; *c != '\0'; ++c) {
      unsigned d;
      if (*c >= '0' && *c <= '9') {
        d = static_cast<unsigned>(*c - '0');
      } else if (*c >= 'a' && *c <= 'f') {
        d = static_cast<unsigned>(*c - 'a' + 10);
      } else if (*c >= 'A' && *c <= 'F') {
        d = static_cast<unsigned>(*c - 'A' + 10);
      } else {
        return false;
      }
      x = (x << 4) | d;
    }
    *v = x;
    return true;
  }
  return parse_decimal(text, UINT64_MAX, v);
}

// Reads the command line into *o; on a mistake, says which in *problem and returns false.
bool parse(int argc, char** argv, options* o, std::string* problem) {
  bool have_kind = false;
  bool have_n = false;
  auto once = [problem](bool& seen, const std::string& flag) {
    if (seen) *problem = flag + " is given twice";
    seen = true;
    return problem->empty();
  };
  auto bad = [problem](const std::string& flag, const char* value, const char* want) {
    *problem = flag + " '" + value + "': " + want;
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--device") {
      if (!once(o->device, a)) return false;
      continue;
    }
    if (a != "--kind" && a != "--n" && a != "--key" && a != "--low" && a != "--high" &&
        a != "--out") {
      *problem = "unknown argument '" + a + "'";
      return false;
    }
    if (i + 1 >= argc) {
      *problem = a + " needs a value";
      return false;
    }
    const char* v = argv[++i];
    std::int64_t x = 0;
    if (a == "--kind") {
      if (!once(have_kind, a)) return false;
      o->kind = v;
      if (o->kind != "randf" && o->kind != "randint" && o->kind != "randnf") {
        return bad(a, v, "use randf, randint or randnf");
      }
    } else if (a == "--n") {
      if (!once(have_n, a)) return false;
      // A dimension size is an int32.
      if (!parse_int(v, 0, INT32_MAX, &x)) {
        return bad(a, v, "give a whole number from 0 to 2147483647");
      }
      o->n = x;
    } else if (a == "--key") {
      if (!once(o->have_key, a)) return false;
      if (!parse_key(v, &o->key)) {
        return bad(a, v, "give decimal digits, or 0x and hexadecimal digits, below 2^64");
      }
    } else if (a == "--low" || a == "--high") {
      if (!once(a == "--low" ? o->have_low : o->have_high, a)) return false;
      if (!parse_int(v, INT32_MIN, INT32_MAX, &x)) {
        return bad(a, v, "give a whole number from -2147483648 to 2147483647");
      }
      (a == "--low" ? o->low : o->high) = static_cast<int>(x);
    } else {
      if (!once(o->have_out, a)) return false;
      if (*v == '\0') return bad(a, v, "give a file name");
      o->out = v;
    }
  }
  for (const auto& need : {std::make_pair(have_kind, "--kind"), std::make_pair(have_n, "--n"),
                           std::make_pair(o->have_key, "--key"),
                           std::make_pair(o->have_out, "--out")}) {
    if (!need.first) {
      *problem = std::string(need.second) + " is missing";
      return false;
    }
  }
  if ((o->have_low || o->have_high) && o->kind != "randint") {
    *problem = "--low and --high are for --kind randint only";
    return false;
  }
  if (o->kind == "randint" && o->low >= o->high) {
    *problem = "--low " + std::to_string(o->low) + " is not below --high " +
               std::to_string(o->high) + " (randint draws from [low, high))";
    return false;
  }
  return true;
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
  std::string problem;
  bool help = false;
  for (int i = 1; i < argc; ++i) help = help || std::strcmp(argv[i], "--help") == 0;
  if (help) {
    if (rank == 0) std::printf("%s\n", usage);
    code = 0;
  } else if (!parse(argc, argv, &o, &problem)) {
    if (rank == 0) std::fprintf(stderr, "qelcuda_mpi_fill: %s\n%s\n", problem.c_str(), usage);
  } else {
    code = o.kind == "randint" ? run<int>(MPI_COMM_WORLD, rank, o)
                               : run<float>(MPI_COMM_WORLD, rank, o);
  }
  MPI_Finalize();
  return code;
}
