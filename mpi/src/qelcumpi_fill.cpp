// The split of a global array over a communicator and the distributed counter-based fills.
#include "qelcumpi_fill.hpp"

#include <cstdio>

#include <qelcuda/qelcu_backend.hpp>
#include <qelcuda/qelcurandom2.hpp>

namespace qelcuda {
namespace mpi {

// Gives each rank of a communicator one contiguous slice of a global array and fills it with
// counter-based random draws. The fills wrap a single-process fill in a lambda for fill_slice,
// which finds the rank's slice, offsets the first draw index by the slice's start and passes the
// outcome through agree. An element's draw index thus depends on its global position, not on the
// split. The fills and use_rank_device end in a reduction, so every rank of the communicator must
// call them, in the same order and with the same global arguments.
slice slice_of(std::int64_t n, int size, int rank) {
  if (n <= 0) return slice{0, 0};
  if (size <= 0 || rank < 0 || rank >= size) return slice{n, 0};
  // With n = 10 and size = 4, base is 2 and longer is 2, giving {0, 3}, {3, 3}, {6, 2} and {8, 2}:
  // adjacent slices whose lengths differ by at most one.
  const std::int64_t base = n / size;
  const std::int64_t longer = n % size;  // the first `longer` ranks hold base + 1
  const std::int64_t r = rank;
  const std::int64_t first = r * base + (r < longer ? r : longer);
  return slice{first, base + (r < longer ? 1 : 0)};
}

slice slice_of(MPI_Comm comm, std::int64_t n) {
  int size = 0;
  int rank = 0;
  MPI_Comm_size(comm, &size);
  MPI_Comm_rank(comm, &rank);
  return slice_of(n, size, rank);
}

// Collective: a rank whose own step failed must still call this, or the others wait in the
// reduction. The minimum of the 0/1 flags is 1 only if every rank succeeded.
int agree(MPI_Comm comm, int local_status) {
  int ok = local_status == qelcu_success ? 1 : 0;
  int all = 0;
  if (MPI_Allreduce(&ok, &all, 1, MPI_INT, MPI_MIN, comm) != MPI_SUCCESS) return qelcu_failure;
  return all == 1 ? qelcu_success : qelcu_failure;
}

namespace {

// Runs FILL(local, count, first index) on the calling rank's slice and makes the outcome
// every rank's. The element draw of global index g is at first + g (wrapping).
template <typename T, typename Fill>
int fill_slice(MPI_Comm comm, T* local, std::int64_t n, std::uint64_t first, Fill fill) {
  const slice s = slice_of(comm, n);
  int status = qelcu_success;
  // A rank with an empty slice may pass a null buffer, and n <= 0 succeeds without calling the
  // fill.
  if (s.count > 0) {
    // A null buffer becomes a status instead of an early return, so this rank still reaches agree.
    status = local == nullptr
                 ? qelcu_failure
                 : fill(local, s.count, first + static_cast<std::uint64_t>(s.first));
  }
  return agree(comm, status);
}

}  // namespace

// n is the global count, while local points at this rank's slice alone and needs room for
// slice_of(comm, n).count elements.
int hbuff_randf_at(MPI_Comm comm, float* local, std::int64_t n, std::uint64_t key,
                   std::uint64_t first) {
  return fill_slice(comm, local, n, first, [key](float* b, std::int64_t c, std::uint64_t f) {
    return random::hbuff_randf_at(b, c, key, f);
  });
}

int hbuff_rand_at(MPI_Comm comm, double* local, std::int64_t n, std::uint64_t key,
                  std::uint64_t first) {
  return fill_slice(comm, local, n, first, [key](double* b, std::int64_t c, std::uint64_t f) {
    return random::hbuff_rand_at(b, c, key, f);
  });
}

int hbuff_randint_at(MPI_Comm comm, int* local, std::int64_t n, int low, int high,
                     std::uint64_t key, std::uint64_t first) {
  return fill_slice(comm, local, n, first,
                    [low, high, key](int* b, std::int64_t c, std::uint64_t f) {
                      return random::hbuff_randint_at(b, c, low, high, key, f);
                    });
}

int hbuff_randnf_at(MPI_Comm comm, float* local, std::int64_t n, std::uint64_t key,
                    std::uint64_t first) {
  return fill_slice(comm, local, n, first, [key](float* b, std::int64_t c, std::uint64_t f) {
    return random::hbuff_randnf_at(b, c, key, f);
  });
}

int hbuff_randn_at(MPI_Comm comm, double* local, std::int64_t n, std::uint64_t key,
                   std::uint64_t first) {
  return fill_slice(comm, local, n, first, [key](double* b, std::int64_t c, std::uint64_t f) {
    return random::hbuff_randn_at(b, c, key, f);
  });
}

// fill_slice only compares the pointer with null and never dereferences it, so the same path
// serves device buffers.
int dbuff_randf_at(MPI_Comm comm, float* local, std::int64_t n, std::uint64_t key,
                   std::uint64_t first) {
  return fill_slice(comm, local, n, first, [key](float* b, std::int64_t c, std::uint64_t f) {
    return random::dbuff_randf_at(b, c, key, f);
  });
}

int dbuff_rand_at(MPI_Comm comm, double* local, std::int64_t n, std::uint64_t key,
                  std::uint64_t first) {
  return fill_slice(comm, local, n, first, [key](double* b, std::int64_t c, std::uint64_t f) {
    return random::dbuff_rand_at(b, c, key, f);
  });
}

int dbuff_randint_at(MPI_Comm comm, int* local, std::int64_t n, int low, int high,
                     std::uint64_t key, std::uint64_t first) {
  return fill_slice(comm, local, n, first,
                    [low, high, key](int* b, std::int64_t c, std::uint64_t f) {
                      return random::dbuff_randint_at(b, c, low, high, key, f);
                    });
}

int dbuff_randnf_at(MPI_Comm comm, float* local, std::int64_t n, std::uint64_t key,
                    std::uint64_t first) {
  return fill_slice(comm, local, n, first, [key](float* b, std::int64_t c, std::uint64_t f) {
    return random::dbuff_randnf_at(b, c, key, f);
  });
}

int dbuff_randn_at(MPI_Comm comm, double* local, std::int64_t n, std::uint64_t key,
                   std::uint64_t first) {
  return fill_slice(comm, local, n, first, [key](double* b, std::int64_t c, std::uint64_t f) {
    return random::dbuff_randn_at(b, c, key, f);
  });
}

// Call before allocating device memory, since cudaSetDevice sets the current device for later CUDA
// calls of this thread. With 6 ranks on a node of 4 devices, the choices are 0, 1, 2, 3, 0, 1. On
// failure elsewhere, a rank may have stored its device and still return qelcu_failure.
int use_rank_device(MPI_Comm comm, int* device) {
  int status = qelcu_success;
  int node_rank = 0;
  MPI_Comm node = MPI_COMM_NULL;
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  // Passing rank as the key numbers a node's ranks in their order in comm.
  if (MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &node) ==
      MPI_SUCCESS) {
    MPI_Comm_rank(node, &node_rank);
    MPI_Comm_free(&node);
  } else {
    node_rank = rank;
  }

  int count = 0;
  cudaError_t err = cudaGetDeviceCount(&count);
  // Zero devices must become an error here, because the modulo below divides by count.
  if (err == cudaSuccess && count <= 0) err = cudaErrorNoDevice;
  int chosen = -1;
  if (err == cudaSuccess) {
    chosen = node_rank % count;
    err = cudaSetDevice(chosen);
  }
  if (err != cudaSuccess) {
    // Clears CUDA's stored error so a later cudaGetLastError doesn't report this one; err keeps
    // the code for the message.
    cudaGetLastError();
    std::printf("use_rank_device: cuda error %s\n", cudaGetErrorString(err));
    std::fflush(stdout);
    status = qelcu_failure;
  } else if (device != nullptr) {
    *device = chosen;
  }
  return agree(comm, status);
}

}  // namespace mpi
}  // namespace qelcuda
