// The parallel ndarray writer: the agreement on the arguments, then one MPI-IO record.
#include "qelcumpi_ndarray.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

namespace qelcuda {
namespace mpi {

namespace {

// The rank that is to write short in the next call (-1: none).
int short_write_rank = -1;

// Elements per write call: far below the int count MPI takes, and a few hundred MiB.
constexpr std::int64_t piece_elements = std::int64_t{1} << 27;

template <typename T>
MPI_Datatype datatype_of();
template <>
MPI_Datatype datatype_of<float>() {
  return MPI_FLOAT;
}
template <>
MPI_Datatype datatype_of<int>() {
  return MPI_INT;
}

void print_on_root(int rank, const char* text) {
  if (rank != 0) return;
  std::printf("%s\n", text);
  std::fflush(stdout);
}

// Writes `count` items of `type` from `data` at byte `offset`, collectively or not, and
// tells whether MPI wrote them all. `ask` (<= count) is what is actually requested, so a
// test can make the write short.
bool write_at(MPI_File fh, MPI_Offset offset, const void* data, int count, int ask,
              MPI_Datatype type, bool collective) {
  MPI_Status status;
  const int err = collective ? MPI_File_write_at_all(fh, offset, data, ask, type, &status)
                             : MPI_File_write_at(fh, offset, data, ask, type, &status);
  if (err != MPI_SUCCESS) return false;
  int written = 0;
  if (MPI_Get_count(&status, type, &written) != MPI_SUCCESS) return false;
  return written == count;
}

}  // namespace

template <typename T>
int write_ndarray(MPI_Comm comm, const char* path, const cuarray<int>* shape, const T* local,
                  std::int64_t count) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  const bool short_here = short_write_rank == rank;
  short_write_rank = -1;

  // Agreement: bad arguments anywhere, the shape's length and sizes (all ranks must see the
  // same, checked with a min and a max reduction of each), the element total.
  const bool bad = path == nullptr || shape == nullptr || count < 0 ||
                   (count > 0 && local == nullptr) ||
                   (shape != nullptr && shape->length > 0 && shape->data == nullptr);
  const std::int64_t d = bad ? 0 : shape->length;
  // Sums: ranks with bad arguments, elements; minimums: d and -d (so the maximum of d).
  const std::int64_t sums_in[2] = {bad ? 1 : 0, bad ? 0 : count};
  const std::int64_t mins_in[2] = {d, -d};
  std::int64_t sums[2] = {0, 0};
  std::int64_t mins[2] = {0, 0};
  MPI_Allreduce(sums_in, sums, 2, MPI_INT64_T, MPI_SUM, comm);
  MPI_Allreduce(mins_in, mins, 2, MPI_INT64_T, MPI_MIN, comm);
  char line[512];
  if (sums[0] != 0) {
    std::snprintf(line, sizeof line, "write_ndarray: bad arguments on %ld rank(s)",
                  static_cast<long>(sums[0]));
    print_on_root(rank, line);
    return qelcu_failure;
  }
  if (mins[0] != -mins[1]) {
    print_on_root(rank, "write_ndarray: shapes differ across ranks");
    return qelcu_failure;
  }
  const int dims = d > 0 ? static_cast<int>(d) : 0;
  if (dims > 0) {
    std::vector<int> sizes(2 * static_cast<std::size_t>(dims));
    std::vector<int> reduced(sizes.size());
    for (int i = 0; i < dims; ++i) {
      sizes[i] = shape->data[i];
      // The maximum as a minimum: ~s = -s - 1 reverses the order and exists for every int.
      sizes[dims + i] = ~shape->data[i];
    }
    MPI_Allreduce(sizes.data(), reduced.data(), 2 * dims, MPI_INT, MPI_MIN, comm);
    for (int i = 0; i < dims; ++i) {
      const int max_size = ~reduced[dims + i];
      if (reduced[i] != max_size) {
        print_on_root(rank, "write_ndarray: shapes differ across ranks");
        return qelcu_failure;
      }
    }
  }
  const std::int64_t expected = ndarray_element_count(*shape);
  const std::int64_t total = sums[1];
  if (total != expected) {
    std::snprintf(line, sizeof line,
                  "write_ndarray: slices hold %ld elements, while shape is size %ld",
                  static_cast<long>(total), static_cast<long>(expected));
    print_on_root(rank, line);
    return qelcu_failure;
  }

  // Where this rank's elements go, and how long the record is.
  std::int64_t before = 0;
  MPI_Exscan(&count, &before, 1, MPI_INT64_T, MPI_SUM, comm);
  if (rank == 0) before = 0;  // MPI_Exscan leaves rank 0's result undefined
  const std::int64_t header_bytes = 4 + 4 * static_cast<std::int64_t>(dims);
  const bool has_elements = dims > 0 && expected != 0;
  const std::int64_t record_bytes =
      header_bytes + (has_elements ? expected * static_cast<std::int64_t>(sizeof(T)) : 0);

  MPI_File fh = MPI_FILE_NULL;
  const int open_err =
      MPI_File_open(comm, path, MPI_MODE_WRONLY | MPI_MODE_CREATE, MPI_INFO_NULL, &fh);
  int opened_here = open_err == MPI_SUCCESS ? 1 : 0;
  int opened_all = 0;
  MPI_Allreduce(&opened_here, &opened_all, 1, MPI_INT, MPI_MIN, comm);
  if (opened_all == 0) {
    // MPI agrees on the outcome of a collective open; a handle a rank did get is closed.
    if (opened_here) MPI_File_close(&fh);
    int rank_err = open_err;
    MPI_Bcast(&rank_err, 1, MPI_INT, 0, comm);
    if (rank == 0) {
      char text[MPI_MAX_ERROR_STRING];
      int len = 0;
      if (rank_err == MPI_SUCCESS || MPI_Error_string(rank_err, text, &len) != MPI_SUCCESS) {
        std::snprintf(text, sizeof text, "the open failed on another rank");
      }
      std::snprintf(line, sizeof line, "write_ndarray: cannot open %s: %s", path, text);
      print_on_root(rank, line);
    }
    return qelcu_failure;
  }

  bool ok = MPI_File_set_size(fh, static_cast<MPI_Offset>(record_bytes)) == MPI_SUCCESS;

  if (rank == 0) {
    std::vector<std::int32_t> header(1 + static_cast<std::size_t>(dims));
    header[0] = shape->length;
    for (int i = 0; i < dims; ++i) header[1 + i] = shape->data[i];
    const int bytes = static_cast<int>(header_bytes);
    const bool cut = short_here && (!has_elements || count == 0);
    ok = write_at(fh, 0, header.data(), bytes, cut ? bytes - 1 : bytes, MPI_BYTE, false) && ok;
  }

  // Elements: every rank calls the collective write as often as the rank with most pieces.
  const std::int64_t mine = has_elements ? count : 0;
  std::int64_t pieces = (mine + piece_elements - 1) / piece_elements;
  std::int64_t most_pieces = 0;
  MPI_Allreduce(&pieces, &most_pieces, 1, MPI_INT64_T, MPI_MAX, comm);
  const MPI_Datatype type = datatype_of<T>();
  for (std::int64_t p = 0; p < most_pieces; ++p) {
    const std::int64_t start = std::min(p * piece_elements, mine);
    const int n = static_cast<int>(std::min(piece_elements, mine - start));
    const bool last = start + n == mine;
    const int ask = short_here && last && n > 0 ? n - 1 : n;
    const MPI_Offset at = static_cast<MPI_Offset>(
        header_bytes + (before + start) * static_cast<std::int64_t>(sizeof(T)));
    ok = write_at(fh, at, local + start, n, ask, type, true) && ok;
  }

  ok = MPI_File_close(&fh) == MPI_SUCCESS && ok;
  const std::int64_t failed_here = ok ? 0 : 1;
  std::int64_t failed = 0;
  MPI_Allreduce(&failed_here, &failed, 1, MPI_INT64_T, MPI_SUM, comm);
  if (failed == 0) return qelcu_success;

  if (rank == 0) {
    MPI_File_delete(path, MPI_INFO_NULL);
    std::snprintf(line, sizeof line, "write_ndarray: short write on %ld rank(s)",
                  static_cast<long>(failed));
    print_on_root(rank, line);
  }
  MPI_Barrier(comm);  // the damaged file is gone on every rank's return
  return qelcu_failure;
}

template int write_ndarray<float>(MPI_Comm, const char*, const cuarray<int>*, const float*,
                                  std::int64_t);
template int write_ndarray<int>(MPI_Comm, const char*, const cuarray<int>*, const int*,
                                std::int64_t);

namespace write_testing {
void short_write_on_rank(int rank) { short_write_rank = rank < 0 ? -1 : rank; }
}  // namespace write_testing

}  // namespace mpi
}  // namespace qelcuda
