/// @file
/// @brief The split of a global array over the ranks of a communicator, and the
/// counter-based fills of qelcurandom2 distributed over it.
///
/// One global array of n elements is cut into one contiguous slice per rank, in rank order:
/// rank r of R holds [first, first + count) with count = n / R + (r < n % R ? 1 : 0) and
/// first the sum of the counts of the ranks before it. Every element is in exactly one
/// slice, the counts differ by at most one, the slices of the first n % R ranks are the
/// longer ones, and a rank beyond n (when n < R) has an empty slice at first = n.
///
/// The distributed fills give every rank its slice of the one global array that the
/// matching one-process fill of qelcurandom2 writes: local element i is the draw at index
/// `first + slice.first + i` (wrapping modulo 2^64). Since the counter-based draws depend
/// only on the key and the index, the global array is the same bytes for every rank count,
/// and the same whether a rank fills on the host (`hbuff_*_at`) or on its device
/// (`dbuff_*_at`): the integers and uniforms bit for bit, the normals up to the last bits
/// of each side's logarithm and cosine.
///
/// Every function taking a communicator is collective: all its ranks call it with the same
/// n, key, first (and low, high), and all of them receive the same status, qelcu_success
/// when every rank's part succeeded and qelcu_failure on every rank otherwise, so that no
/// rank goes on alone. The library never initialises nor finalises MPI.
#pragma once

#include <mpi.h>

#include <cstdint>

#include <qelcuda/qelcu_common.hpp>

namespace qelcuda {
/// @brief The MPI layer: distributed fills, the parallel ndarray writer and distributed
/// statistics (target qelcuda::mpi).
namespace mpi {

/// A rank's part [first, first + count) of a global array.
struct slice {
  std::int64_t first;  ///< global index of the slice's first element
  std::int64_t count;  ///< number of elements in the slice (0 for an empty slice)
};

/// The slice of rank `rank` of `size` ranks in a global array of `n` elements (see the
/// file summary). n <= 0, size <= 0 or a rank outside [0, size) give the empty slice
/// {max(n, 0), 0} (first 0 when n <= 0).
slice slice_of(std::int64_t n, int size, int rank);

/// The calling rank's slice of a global array of `n` elements over `comm` (local, no
/// communication).
slice slice_of(MPI_Comm comm, std::int64_t n);

/// @name Distributed host fills
///@{

/// Fill the calling rank's slice (slice_of(comm, n).count elements at `local`) of the
/// global array that the one-process `qelcuda::random::hbuff_*_at(buffer, n, ..., key,
/// first)` writes. Collective; a null `local` with a non-empty slice on any rank fails
/// every rank.
int hbuff_randf_at(MPI_Comm comm, float* local, std::int64_t n, std::uint64_t key,
                   std::uint64_t first);
int hbuff_rand_at(MPI_Comm comm, double* local, std::int64_t n, std::uint64_t key,
                  std::uint64_t first);
int hbuff_randint_at(MPI_Comm comm, int* local, std::int64_t n, int low, int high,
                     std::uint64_t key, std::uint64_t first);
int hbuff_randnf_at(MPI_Comm comm, float* local, std::int64_t n, std::uint64_t key,
                    std::uint64_t first);
int hbuff_randn_at(MPI_Comm comm, double* local, std::int64_t n, std::uint64_t key,
                   std::uint64_t first);
///@}

/// @name Distributed device fills
///@{

/// The same slices written into a device buffer of the calling rank's current device
/// (see use_rank_device) by the matching `qelcuda::random::dbuff_*_at`; a rank whose
/// launch fails prints the runtime's error as that function does, and every rank fails.
int dbuff_randf_at(MPI_Comm comm, float* local, std::int64_t n, std::uint64_t key,
                   std::uint64_t first);
int dbuff_rand_at(MPI_Comm comm, double* local, std::int64_t n, std::uint64_t key,
                  std::uint64_t first);
int dbuff_randint_at(MPI_Comm comm, int* local, std::int64_t n, int low, int high,
                     std::uint64_t key, std::uint64_t first);
int dbuff_randnf_at(MPI_Comm comm, float* local, std::int64_t n, std::uint64_t key,
                    std::uint64_t first);
int dbuff_randn_at(MPI_Comm comm, double* local, std::int64_t n, std::uint64_t key,
                   std::uint64_t first);
///@}

/// Makes device (node rank) % (device count) the calling thread's current device, where
/// the node rank is the rank among the ranks of `comm` that share the calling rank's node
/// (so ranks spread over the devices of each node). Collective. Stores the device chosen in
/// `*device` when `device` is not null. A rank without a device, or whose runtime fails,
/// prints "use_rank_device: cuda error <runtime's text>"; every rank then fails.
int use_rank_device(MPI_Comm comm, int* device);

/// qelcu_success on every rank of `comm` when `local_status` is qelcu_success on all of
/// them, qelcu_failure on every rank otherwise (collective): how the layer makes a rank's
/// failure every rank's.
int agree(MPI_Comm comm, int local_status);

}  // namespace mpi
}  // namespace qelcuda
