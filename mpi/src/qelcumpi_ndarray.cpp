// The parallel ndarray writer: the agreement on the arguments, then one MPI-IO record.
#include "qelcumpi_ndarray.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

void print_on_root(int rank, const std::string& text) {
  if (rank != 0) return;
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// The errno value that says in a user's words what an MPI error means (EIO where MPI's
// class has no closer one).
int errno_of(int mpi_err) {
  int cls = MPI_ERR_OTHER;
  if (MPI_Error_class(mpi_err, &cls) != MPI_SUCCESS) return EIO;
  switch (cls) {
    case MPI_ERR_ACCESS: return EACCES;
    case MPI_ERR_NO_SPACE: return ENOSPC;
    case MPI_ERR_QUOTA: return EDQUOT;
    case MPI_ERR_READ_ONLY: return EROFS;
    case MPI_ERR_NO_SUCH_FILE: return ENOENT;
    case MPI_ERR_FILE_EXISTS: return EEXIST;
    case MPI_ERR_BAD_FILE: return EINVAL;
    case MPI_ERR_FILE_IN_USE: return EBUSY;
    default: return EIO;
  }
}

// What a failed step did, in words: an errno value (> 0), or short_count when MPI wrote
// fewer bytes than asked without an error.
constexpr int short_count = -1;

std::string reason_text(int why) {
  if (why == short_count) return "not all of the data could be written";
  return std::strerror(why);
}

// Writes `count` items of `type` from `data` at byte `offset`, collectively or not: 0 when
// MPI wrote them all, else what went wrong. `ask` (<= count) is what is actually requested,
// so a test can make the write short.
int write_at(MPI_File fh, MPI_Offset offset, const void* data, int count, int ask,
             MPI_Datatype type, bool collective) {
  MPI_Status status;
  const int err = collective ? MPI_File_write_at_all(fh, offset, data, ask, type, &status)
                             : MPI_File_write_at(fh, offset, data, ask, type, &status);
  if (err != MPI_SUCCESS) return errno_of(err);
  int written = 0;
  if (MPI_Get_count(&status, type, &written) != MPI_SUCCESS) return EIO;
  return written == count ? 0 : short_count;
}

// How the record reaches the output path, decided by rank 0 and shared with every rank.
enum class way : int {
  // A new regular file under a temporary name beside the output, renamed over it once
  // every rank has written its part; removed on a failure.
  replace = 0,
  // The output exists and is not a regular file (a device, a FIFO): written where it is,
  // never removed, resized or renamed over.
  in_place = 1,
};

// Rank 0's preparation of the file the ranks open.
struct prepared {
  way how = way::replace;
  std::string open_path;    // the temporary file, or the output itself
  std::string final_path;   // what the temporary is renamed to (symbolic links followed)
  bool had_file = false;    // a regular file was at the output before
  int err = 0;              // errno of a failed step, 0 when prepared
  bool at_reserve = false;  // the failed step was the reservation of the record's size
};

// A name for the temporary file that no other run picks: the output's name, ".partial-",
// and six characters from the process, a clock and a counter.
std::string temporary_name(const std::string& final_path, unsigned attempt) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned long long x = static_cast<unsigned long long>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
                         static_cast<unsigned long long>(now.tv_nsec) * 0xBF58476D1CE4E5B9ULL ^
                         (attempt + 1ULL) * 0x94D049BB133111EBULL;
  std::string name = final_path + ".partial-";
  for (int i = 0; i < 6; ++i) {
    name += digits[x % 36];
    x /= 36;
  }
  return name;
}

// Rank 0: decides how the record is written, and for a replacement creates the temporary
// file and reserves the record's whole size in it, so that a full disk shows here rather
// than as a write that MPI may report complete.
prepared prepare(const char* path, std::int64_t record_bytes) {
  prepared p;
  p.final_path = path;
  struct stat st {};
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      p.err = EISDIR;
      return p;
    }
    if (!S_ISREG(st.st_mode)) {
      p.how = way::in_place;
      p.open_path = path;
      return p;
    }
    p.had_file = true;
    // A symbolic link keeps pointing at the file: the link's target is replaced.
    char* real = ::realpath(path, nullptr);
    if (real != nullptr) {
      p.final_path = real;
      std::free(real);
    }
  }
  int fd = -1;
  for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    p.open_path = temporary_name(p.final_path, attempt);
    fd = ::open(p.open_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    p.err = errno;
    return p;
  }
  // The new file takes the old one's permissions; without one, those of a new file.
  if (p.had_file) (void)::fchmod(fd, st.st_mode & 07777);
  const int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(record_bytes));
  if (reserved != 0) {
    p.err = reserved;
    p.at_reserve = true;
    ::close(fd);
    ::unlink(p.open_path.c_str());
    return p;
  }
  if (::close(fd) != 0) {
    p.err = errno;
    ::unlink(p.open_path.c_str());
  }
  return p;
}

// Sends rank 0's preparation to every rank.
void share(MPI_Comm comm, int rank, prepared& p) {
  int fields[5] = {static_cast<int>(p.how), p.had_file ? 1 : 0, p.err, p.at_reserve ? 1 : 0,
                   static_cast<int>(p.open_path.size())};
  MPI_Bcast(fields, 5, MPI_INT, 0, comm);
  if (rank != 0) {
    p.how = static_cast<way>(fields[0]);
    p.had_file = fields[1] != 0;
    p.err = fields[2];
    p.at_reserve = fields[3] != 0;
    p.open_path.assign(static_cast<std::size_t>(fields[4]), '\0');
  }
  if (fields[4] > 0) MPI_Bcast(&p.open_path[0], fields[4], MPI_CHAR, 0, comm);
}

// What became of the output path after a failure, for rank 0's line.
std::string fate(const char* path, const prepared& p) {
  const std::string out = path;
  if (p.how == way::in_place) {
    return out + " is not a regular file and was written in place: it may hold part of the record";
  }
  return p.had_file ? out + " is unchanged" : out + " was not created";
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

  prepared p;
  if (rank == 0) p = prepare(path, record_bytes);
  share(comm, rank, p);
  const bool replacing = p.how == way::replace;
  if (p.err != 0) {
    if (p.at_reserve) {
      print_on_root(rank, "write_ndarray: cannot write " + std::string(path) + ": " +
                              std::strerror(p.err) + " (" + std::to_string(record_bytes) +
                              " bytes needed); " + fate(path, p));
    } else {
      print_on_root(rank, "write_ndarray: cannot open " + std::string(path) + ": " +
                              std::strerror(p.err));
    }
    return qelcu_failure;
  }
  // From here on a failure removes the temporary file, and only that.
  auto discard = [&]() {
    if (rank == 0 && replacing) ::unlink(p.open_path.c_str());
  };

  MPI_File fh = MPI_FILE_NULL;
  const int open_err =
      MPI_File_open(comm, p.open_path.c_str(), MPI_MODE_WRONLY, MPI_INFO_NULL, &fh);
  int opened_here = open_err == MPI_SUCCESS ? 1 : 0;
  int opened_all = 0;
  MPI_Allreduce(&opened_here, &opened_all, 1, MPI_INT, MPI_MIN, comm);
  if (opened_all == 0) {
    // MPI agrees on the outcome of a collective open; a handle a rank did get is closed.
    if (opened_here) MPI_File_close(&fh);
    int why = open_err == MPI_SUCCESS ? 0 : errno_of(open_err);
    MPI_Allreduce(MPI_IN_PLACE, &why, 1, MPI_INT, MPI_MAX, comm);
    discard();
    print_on_root(rank, "write_ndarray: cannot open " + std::string(path) + ": " +
                            (why != 0 ? std::strerror(why) : "the open failed on another rank"));
    MPI_Barrier(comm);  // the temporary file is gone on every rank's return
    return qelcu_failure;
  }

  // The first thing that went wrong on this rank (0: nothing).
  int why = 0;
  auto note = [&why](int step) {
    if (why == 0) why = step;
  };

  if (rank == 0) {
    std::vector<std::int32_t> header(1 + static_cast<std::size_t>(dims));
    header[0] = shape->length;
    for (int i = 0; i < dims; ++i) header[1 + i] = shape->data[i];
    const int bytes = static_cast<int>(header_bytes);
    const bool cut = short_here && (!has_elements || count == 0);
    note(write_at(fh, 0, header.data(), bytes, cut ? bytes - 1 : bytes, MPI_BYTE, false));
  }

  // Elements. Into the new file: collectively, every rank calling as often as the rank with
  // most pieces. In place: each rank its own slice, so that each sees its own errors (a
  // collective write may report every element written when an aggregator's write failed;
  // in the new file the reserved size rules out the full disk behind that).
  const std::int64_t mine = has_elements ? count : 0;
  std::int64_t pieces = (mine + piece_elements - 1) / piece_elements;
  std::int64_t most_pieces = pieces;
  if (replacing) MPI_Allreduce(&pieces, &most_pieces, 1, MPI_INT64_T, MPI_MAX, comm);
  const MPI_Datatype type = datatype_of<T>();
  for (std::int64_t piece = 0; piece < most_pieces; ++piece) {
    const std::int64_t start = std::min(piece * piece_elements, mine);
    const int n = static_cast<int>(std::min(piece_elements, mine - start));
    const bool last = start + n == mine;
    const int ask = short_here && last && n > 0 ? n - 1 : n;
    const MPI_Offset at = static_cast<MPI_Offset>(
        header_bytes + (before + start) * static_cast<std::int64_t>(sizeof(T)));
    note(write_at(fh, at, local + start, n, ask, type, replacing));
  }

  // The data on the disk before the new file takes the output's name.
  if (replacing) {
    const int sync_err = MPI_File_sync(fh);
    if (sync_err != MPI_SUCCESS) note(errno_of(sync_err));
  }
  const int close_err = MPI_File_close(&fh);
  if (close_err != MPI_SUCCESS) note(errno_of(close_err));

  const std::int64_t failed_here = why != 0 ? 1 : 0;
  std::int64_t failed = 0;
  MPI_Allreduce(&failed_here, &failed, 1, MPI_INT64_T, MPI_SUM, comm);
  // The reason rank 0 gives: an error some rank saw before a short count before nothing.
  int worst = why > 0 ? why + 1 : (why == short_count ? 1 : 0);
  MPI_Allreduce(MPI_IN_PLACE, &worst, 1, MPI_INT, MPI_MAX, comm);
  worst = worst > 1 ? worst - 1 : (worst == 1 ? short_count : 0);
  if (failed == 0) {
    if (!replacing) return qelcu_success;
    int renamed = 0;
    if (rank == 0 && ::rename(p.open_path.c_str(), p.final_path.c_str()) != 0) {
      renamed = errno;
      ::unlink(p.open_path.c_str());
    }
    MPI_Bcast(&renamed, 1, MPI_INT, 0, comm);
    if (renamed == 0) return qelcu_success;
    print_on_root(rank, "write_ndarray: cannot replace " + std::string(path) + ": " +
                            std::strerror(renamed) + "; " + fate(path, p));
    return qelcu_failure;
  }

  discard();
  int size = 0;
  MPI_Comm_size(comm, &size);
  print_on_root(rank, "write_ndarray: cannot write " + std::string(path) + ": " +
                          reason_text(worst) + " (on " + std::to_string(failed) + " of " +
                          std::to_string(size) + " ranks); " + fate(path, p));
  MPI_Barrier(comm);  // the temporary file is gone on every rank's return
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
