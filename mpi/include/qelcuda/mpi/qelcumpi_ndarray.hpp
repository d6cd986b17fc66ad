/// @file
/// @brief The parallel ndarray writer: one record of a global array, each rank writing its
/// slice with MPI-IO.
///
/// `write_ndarray` writes one ndarray record (int32 d, the d int32 sizes, then the
/// elements) to a file, byte for byte the file that `fwrite_ndarray` writes for the gathered
/// array into a freshly opened file. The global array is the concatenation of the ranks'
/// slices in rank order: rank r's elements go to the global offset given by the sum of the
/// counts of the ranks before it (the slices of slice_of fit, but any counts do).
///
/// The output path holds, at every moment, either what it held before or the complete new
/// record. When the path names no file or a regular file (a symbolic link is followed), the
/// record goes into a new file `<path>.partial-XXXXXX` beside it, which takes the name only
/// when every rank has written its part and the data is synced; a failure removes that
/// temporary file and nothing else, so an older file is left as it was. A temporary file
/// found later (a rank killed mid-write) is incomplete, as its name says. When the path
/// names something that is not a regular file (a device, a FIFO), the record is written
/// into it where it is; it is never removed, resized or renamed over.
///
/// | step | who | what |
/// |---|---|---|
/// | agreement | every rank | checks its arguments; reductions tell every rank whether some rank had a null path or shape, a null buffer with a non-zero count or a negative count, whether the shapes differ and whether the counts add up to the shape's element count (computed as `fwrite_ndarray` does: d <= 0 gives 1, a size <= 0 gives 0) |
/// | create | rank 0 | the temporary file (permissions of the file it replaces, or of a new file), with the record's whole length reserved (`posix_fallocate`), so that a full disk shows here and not as a write that MPI reports complete; or, for a device, nothing |
/// | open | every rank | `MPI_File_open` (write only) of the temporary file, or of the device |
/// | header | rank 0 | the count and the sizes at offset 0 (a record with d <= 0 is the count alone) |
/// | elements | every rank | its slice at 4 + 4 d + 4 x offset, in pieces of at most 2^27 elements: into the temporary file collectively (`MPI_File_write_at_all`, every rank calling as many times as the rank with the most pieces), into a device each rank on its own (`MPI_File_write_at`), so that each sees its own errors |
/// | close | every rank | `MPI_File_sync` (temporary file only), `MPI_File_close`, then one reduction of every rank's outcome |
/// | commit | rank 0 | renames the temporary file over the output when every rank succeeded, removes it otherwise |
///
/// Errors are every rank's: all ranks of `comm` return the same status, qelcu_success
/// after a complete record, qelcu_failure otherwise, and rank 0 prints one line saying why:
///  - "write_ndarray: bad arguments on <k> rank(s)" (null path, null shape, null buffer
///    with a non-zero count, negative count; nothing is opened);
///  - "write_ndarray: shapes differ across ranks" (nothing is opened);
///  - "write_ndarray: slices hold <total> elements, while shape is size <count>" (nothing
///    is opened);
///  - "write_ndarray: cannot open <path>: <reason>" (the system's words, such as "No such
///    file or directory" or "Permission denied"; nothing is written);
///  - "write_ndarray: cannot write <path>: <reason> (<n> bytes needed); <fate>" (the
///    record's length could not be reserved, for instance "No space left on device");
///  - "write_ndarray: cannot write <path>: <reason> (on <k> of <R> ranks); <fate>" (a
///    failed or short write, sync or close on k ranks; reason "not all of the data could be
///    written" for a write that stopped short without an error);
///  - "write_ndarray: cannot replace <path>: <reason>; <fate>" (the final rename);
///
/// where fate is "<path> is unchanged" (an older file is kept), "<path> was not created",
/// or, for a device, "<path> is not a regular file and was written in place: it may hold
/// part of the record".
///
/// No rank returns before every rank has reached the same decision, and every collective
/// is called by all ranks or by none, so an error on one rank never leaves another waiting.
///
/// How the collective write is carried out is MPI's choice: OpenMPI routes the slices
/// through aggregator ranks by default; `mpirun --mca fcoll individual` has every rank write
/// its own slice, which on one node saves a copy of the array.
#pragma once

#include <mpi.h>

#include <cstdint>

#include <qelcuda/qelcuarray.hpp>
#include "qelcumpi_fill.hpp"

namespace qelcuda {
namespace mpi {

/// Writes the record of shape `*shape` whose elements are the ranks' slices (`count`
/// elements at `local` on each rank) to the file `path`, collectively over `comm`; `path`
/// and the shape must be the same on every rank. See the file summary.
template <typename T>
int write_ndarray(MPI_Comm comm, const char* path, const cuarray<int>* shape, const T* local,
                  std::int64_t count);

/// @cond
extern template int write_ndarray<float>(MPI_Comm, const char*, const cuarray<int>*,
                                         const float*, std::int64_t);
extern template int write_ndarray<int>(MPI_Comm, const char*, const cuarray<int>*, const int*,
                                       std::int64_t);
/// @endcond

/// Test only.
namespace write_testing {
/// Makes the next write_ndarray call short on the calling rank: its element write asks
/// for one element fewer than its slice (rank 0 with an empty slice: its header write one
/// byte fewer), so that the check of the written counts fails as on a full disk. Used up by
/// that call; a negative argument withdraws it. The argument is the rank that is to be
/// short; other ranks ignore the request.
void short_write_on_rank(int rank);
}  // namespace write_testing

}  // namespace mpi
}  // namespace qelcuda
