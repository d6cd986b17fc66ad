// The MPI layer under mpirun with 1, 2, 3 or 4 ranks: the split, the distributed fills on
// host and device against the one-process fills, the parallel writer against
// fwrite_ndarray, its errors, and statistics that do not depend on the rank count.
#include <gtest/gtest.h>
#include <mpi.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <qelcuda/qelcu_backend.hpp>
#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcuarray.hpp>
#include "qelcumpi.hpp"
#include <qelcuda/qelcurandom2.hpp>

namespace {

namespace qm = qelcuda::mpi;
namespace qr = qelcuda::random;
using qelcuda::qelcu_failure;
using qelcuda::qelcu_success;

// The communicator of the helpers below. gather, shared_path and make_node are collective over it,
// so every rank must reach them in the same order.
const MPI_Comm world = MPI_COMM_WORLD;

int rank_of() {
  int r = 0;
  MPI_Comm_rank(world, &r);
  return r;
}

int size_of() {
  int s = 0;
  MPI_Comm_size(world, &s);
  return s;
}

// The ranks' elements concatenated in rank order, on rank 0 (empty elsewhere).
template <typename T>
std::vector<T> gather(const T* local, std::int64_t count) {
  const int size = size_of();
  // Lengths travel as bytes, so one MPI datatype serves every element type. MPI counts are int
  // here: the byte lengths, and their total on rank 0, must fit one.
  const int bytes = static_cast<int>(count * static_cast<std::int64_t>(sizeof(T)));
  std::vector<int> all(size), at(size);
  // MPI_Gatherv needs each rank's length and offset on the root, so the lengths go first. On the
  // other ranks `all` stays zero and is not used.
  MPI_Gather(&bytes, 1, MPI_INT, all.data(), 1, MPI_INT, 0, world);
  int total = 0;
  for (int r = 0; r < size; ++r) {
    // Running offsets: byte lengths 12, 8 and 8 give offsets 0, 12 and 20 and a total of 28.
    at[r] = total;
    total += all[r];
  }
  std::vector<T> out(rank_of() == 0 ? static_cast<std::size_t>(total) / sizeof(T) : 0);
  MPI_Gatherv(local, bytes, MPI_BYTE, out.data(), all.data(), at.data(), MPI_BYTE, 0, world);
  return out;
}

// A file name that is the same on every rank and unique to this run.
std::string shared_path(const std::string& name) {
  // Each rank has its own process id, and the broadcast replaces it with rank 0's. That makes this
  // a collective call, to be made on every rank even if only rank 0 touches the file.
  int pid = static_cast<int>(::getpid());
  MPI_Bcast(&pid, 1, MPI_INT, 0, world);
  return "mpi_test_" + std::to_string(pid) + "_" + name + ".bin";
}

// A file that cannot be opened reads as an empty string, which differs from any non-empty contents
// a test expects.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The names in the working directory that begin with `path` and ".partial-": the writer's
// temporary files for that output.
std::vector<std::string> temporaries_of(const std::string& path) {
  std::vector<std::string> found;
  // readdir gives names without a directory; they can match because the callers pass bare names
  // from shared_path.
  const std::string prefix = path + ".partial-";
  if (DIR* d = ::opendir(".")) {
    while (const dirent* e = ::readdir(d)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return found;
}

// An empty list gives a shape of size 0, which the record test uses for an array without
// dimensions.
qelcuda::cuarray<int> make_shape(const std::vector<int>& dims) {
  qelcuda::cuarray<int> shape;
  shape.resize(static_cast<int>(dims.size()));
  for (std::size_t i = 0; i < dims.size(); ++i) shape.data[i] = dims[i];
  return shape;
}

// ---- the split ----

TEST(MpiSplit, SlicesTileTheArrayInRankOrderBalancedToOne) {
  // The last length is above 2^40, so an index or count cut to 32 bits would show. The small ones
  // against up to 64 ranks leave many slices empty.
  const std::int64_t ns[] = {0, 1, 2, 3, 4, 5, 7, 1001, 4099, (std::int64_t{1} << 40) + 3};
  const int sizes[] = {1, 2, 3, 4, 7, 64};
  for (std::int64_t n : ns) {
    for (int size : sizes) {
      // The first index not yet covered. Each slice must start exactly here and the last must end
      // at n, which rules out gaps and overlaps. For n = 7 and 4 ranks the counts are 2, 2, 2, 1
      // and the slices start at 0, 2, 4 and 6.
      std::int64_t next = 0;
      // Starts at the largest value so that the first slice replaces it, even an empty one.
      std::int64_t shortest = INT64_MAX;
      std::int64_t longest = 0;
      for (int r = 0; r < size; ++r) {
        const qm::slice s = qm::slice_of(n, size, r);
        EXPECT_EQ(s.first, next) << "n " << n << " size " << size << " rank " << r;
        EXPECT_GE(s.count, 0);
        next = s.first + s.count;
        shortest = std::min(shortest, s.count);
        longest = std::max(longest, s.count);
        // The longer slices come first.
        if (r > 0) {
          // With the balance check below this leaves one possible split: the first n % size ranks
          // hold one element more than the rest.
          EXPECT_LE(s.count, qm::slice_of(n, size, r - 1).count);
        }
      }
      EXPECT_EQ(next, n) << "n " << n << " size " << size;
      EXPECT_LE(longest - shortest, 1) << "n " << n << " size " << size;
    }
  }
}

// A negative length counts as 0. A rank outside 0..size-1, or a size of 0, gives an empty slice
// placed at the end of the array, so first is n (10 in these rows) and first + count never passes
// the end.
TEST(MpiSplit, OutOfRangeArgumentsGiveEmptySlices) {
  struct row {
    std::int64_t n;
    int size, rank;
    std::int64_t first;
  } rows[] = {{-5, 4, 0, 0}, {0, 4, 3, 0}, {10, 4, 4, 10}, {10, 4, -1, 10}, {10, 0, 0, 10}};
  for (const row& c : rows) {
    const qm::slice s = qm::slice_of(c.n, c.size, c.rank);
    EXPECT_EQ(s.count, 0) << c.n << " " << c.size << " " << c.rank;
    EXPECT_EQ(s.first, c.first) << c.n << " " << c.size << " " << c.rank;
  }
}

TEST(MpiSplit, CommunicatorSliceIsTheRanksSlice) {
  // With 3 or 4 ranks, n = 2 also compares the empty slices of the last ranks.
  for (std::int64_t n : {0, 2, 1001}) {
    const qm::slice s = qm::slice_of(world, n);
    const qm::slice t = qm::slice_of(n, size_of(), rank_of());
    EXPECT_EQ(s.first, t.first);
    EXPECT_EQ(s.count, t.count);
  }
}

// ---- the fills ----

using one_fill = int (*)(void*, std::int64_t, std::uint64_t, std::uint64_t);
using comm_fill = int (*)(MPI_Comm, void*, std::int64_t, std::uint64_t, std::uint64_t);

// One distribution with its three fills behind a common signature: an untyped buffer, the global
// length, the key and the first index. The element size lets the tests handle slices as plain
// bytes, so one loop covers float, double and int.
struct kind_case {
  const char* name;
  // Bytes per element; the tests size their buffers as count times this.
  std::size_t element;
  bool normal;  // a normal draw (its device values are the host's bits as well)
  one_fill one_process;
  comm_fill host;
  comm_fill device;
};

// NAME is pasted into the function names, so a row for randf ties together qr::hbuff_randf_at,
// qm::hbuff_randf_at and qm::dbuff_randf_at. The lambdas capture nothing, which is what lets them
// convert to the plain function pointers of kind_case.
#define QELCUDA_KIND(NAME, T, NORMAL)                                                      \
  kind_case {                                                                              \
    #NAME, sizeof(T), NORMAL,                                                              \
        [](void* b, std::int64_t n, std::uint64_t k, std::uint64_t f) {                    \
          return qr::hbuff_##NAME##_at(static_cast<T*>(b), n, k, f);                       \
        },                                                                                 \
        [](MPI_Comm c, void* b, std::int64_t n, std::uint64_t k, std::uint64_t f) {        \
          return qm::hbuff_##NAME##_at(c, static_cast<T*>(b), n, k, f);                    \
        },                                                                                 \
        [](MPI_Comm c, void* b, std::int64_t n, std::uint64_t k, std::uint64_t f) {        \
          return qm::dbuff_##NAME##_at(c, static_cast<T*>(b), n, k, f);                    \
        }                                                                                  \
  }

// randf must stay first: the launch failure test takes kinds[0], allocates a float buffer for it
// and looks for dbuff_randf_at in the output.
const kind_case kinds[] = {
    QELCUDA_KIND(randf, float, false),
    QELCUDA_KIND(rand, double, false),
    QELCUDA_KIND(randnf, float, true),
    QELCUDA_KIND(randn, double, true),
    kind_case{"randint(-7, 1000)", sizeof(int), false,
              [](void* b, std::int64_t n, std::uint64_t k, std::uint64_t f) {
                // The bounds are written out in all three lambdas and must stay equal, or the
                // distributed arrays would be compared with a different distribution.
                return qr::hbuff_randint_at(static_cast<int*>(b), n, -7, 1000, k, f);
              },
              [](MPI_Comm c, void* b, std::int64_t n, std::uint64_t k, std::uint64_t f) {
                return qm::hbuff_randint_at(c, static_cast<int*>(b), n, -7, 1000, k, f);
              },
              [](MPI_Comm c, void* b, std::int64_t n, std::uint64_t k, std::uint64_t f) {
                return qm::dbuff_randint_at(c, static_cast<int*>(b), n, -7, 1000, k, f);
              }},
};
#undef QELCUDA_KIND

// Sizes: empty, fewer elements than ranks, odd ones. First indices: 0 and one whose slices
// wrap past 2^64.
const std::int64_t fill_sizes[] = {0, 1, 3, 1001, 4099};
// The second value is 2^64 - 501, so element 501 has index 0 again. With n = 1001 on 2 ranks the
// slices hold 501 and 500 elements and the wrap falls exactly between them; with n = 4099 it falls
// inside rank 0's slice.
const std::uint64_t fill_firsts[] = {0, UINT64_MAX - 500};
const std::uint64_t fill_key = 0x243F6A8885A308D3ULL;

// Fills the rank's slice on its device and copies it back; the fill's status.
int device_slice(const kind_case& k, std::int64_t n, std::uint64_t first,
                 std::vector<unsigned char>& host) {
  // The caller sizes `host` to the rank's slice, so its length decides how much is allocated and
  // copied.
  const std::size_t bytes = host.size();
  void* dev = nullptr;
  // An empty slice allocates nothing and passes a null device pointer, which the fill must accept.
  if (bytes > 0) {
    EXPECT_EQ(cudaMalloc(&dev, bytes), cudaSuccess);
  }
  // Called even for an empty slice: the ranks agree on the status inside the fill, so a rank that
  // stayed away would leave the others waiting.
  const int status = k.device(world, dev, n, fill_key, first);
  if (bytes > 0) {
    EXPECT_EQ(cudaMemcpy(host.data(), dev, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
  }
  return status;
}

// Whether the gathered array is the one-process fill, byte for byte (device normals too:
// the library's own logarithm and cosine give the host's bits on a GPU).
void expect_one_process_array(const kind_case& k, std::int64_t n, std::uint64_t first,
                              const std::vector<unsigned char>& gathered, bool device) {
  // gather leaves the array on rank 0 only, so the other ranks have nothing to compare.
  if (rank_of() != 0) return;
  std::vector<unsigned char> want(static_cast<std::size_t>(n) * k.element);
  // An ASSERT is allowed here although only rank 0 runs it: it returns from this helper alone,
  // after the gather, and the caller goes on to the next collective call with the other ranks.
  ASSERT_EQ(k.one_process(want.data(), n, fill_key, first), qelcu_success);
  // A wrong length stops the comparison here, with both sizes in the message instead of a bare
  // mismatch.
  ASSERT_EQ(gathered.size(), want.size()) << k.name << " n " << n;
  EXPECT_TRUE(gathered == want) << k.name << " n " << n << " first " << first
                                << (device ? " (device)" : " (host)");
}

TEST(MpiFill, HostSlicesGatherToTheOneProcessFill) {
  for (const kind_case& k : kinds) {
    for (std::int64_t n : fill_sizes) {
      for (std::uint64_t first : fill_firsts) {
        const qm::slice s = qm::slice_of(world, n);
        // The filler byte makes elements that the fill skipped show up as differences from the
        // one-process array.
        std::vector<unsigned char> local(static_cast<std::size_t>(s.count) * k.element, 0xA5);
        EXPECT_EQ(k.host(world, local.data(), n, fill_key, first), qelcu_success) << k.name;
        // `local` holds bytes, so the count handed to gather is a number of bytes, not of
        // elements.
        const auto all = gather(local.data(), static_cast<std::int64_t>(local.size()));
        expect_one_process_array(k, n, first, all, false);
      }
    }
  }
}

TEST(MpiFill, DeviceSlicesGatherToTheOneProcessFill) {
  ASSERT_EQ(qm::use_rank_device(world, nullptr), qelcu_success);  // the same on every rank
  for (const kind_case& k : kinds) {
    for (std::int64_t n : fill_sizes) {
      for (std::uint64_t first : fill_firsts) {
        const qm::slice s = qm::slice_of(world, n);
        // The copy back from the device overwrites this filler; it remains only if that copy
        // fails.
        std::vector<unsigned char> local(static_cast<std::size_t>(s.count) * k.element, 0xA5);
        EXPECT_EQ(device_slice(k, n, first, local), qelcu_success) << k.name;
        const auto all = gather(local.data(), static_cast<std::int64_t>(local.size()));
        expect_one_process_array(k, n, first, all, true);
      }
    }
  }
}

TEST(MpiFill, HostAndDeviceRanksMixedGiveTheSameArray) {
  // Odd ranks fill on their device, even ranks on the host: one array still.
  ASSERT_EQ(qm::use_rank_device(world, nullptr), qelcu_success);
  // With one rank nothing runs on a device; with 4 ranks, ranks 1 and 3 do.
  const bool on_device = rank_of() % 2 == 1;
  for (const kind_case& k : kinds) {
    const std::int64_t n = 4099;
    const qm::slice s = qm::slice_of(world, n);
    std::vector<unsigned char> local(static_cast<std::size_t>(s.count) * k.element, 0xA5);
    // Both branches make one collective fill with the same length, key and first index. The test
    // relies on the host and device versions matching each other's MPI calls, or the ranks would
    // not meet.
    const int status = on_device ? device_slice(k, n, 0, local)
                                 : k.host(world, local.data(), n, fill_key, 0);
    EXPECT_EQ(status, qelcu_success) << k.name;
    const auto all = gather(local.data(), static_cast<std::int64_t>(local.size()));
    // The last argument only labels a failure message: with a single rank no device took part.
    expect_one_process_array(k, n, 0, all, size_of() > 1);
  }
}

TEST(MpiFill, NullSliceOnOneRankFailsEveryRank) {
  // The last rank has the shortest slice, so it can be given either a filled or an empty one by
  // the choice of n alone.
  const int last = size_of() - 1;
  for (const kind_case& k : kinds) {
    // n = 4099: the last rank's slice is not empty, so its null buffer is refused.
    const qm::slice s = qm::slice_of(world, 4099);
    std::vector<unsigned char> local(static_cast<std::size_t>(s.count) * k.element);
    // Only the last rank passes null. The others make a valid call and must still get the failure.
    void* mine = rank_of() == last ? nullptr : local.data();
    EXPECT_EQ(k.host(world, mine, 4099, fill_key, 0), qelcu_failure) << k.name;
    // An empty slice needs no buffer: n = size - 1 leaves the last rank without elements.
    const qm::slice e = qm::slice_of(world, last);
    // With 4 ranks, n = 3 gives counts 1, 1, 1 and 0. With one rank n is 0, and the same null
    // buffer must be accepted.
    std::vector<unsigned char> small(static_cast<std::size_t>(e.count) * k.element);
    void* part = rank_of() == last ? nullptr : small.data();
    // Success on every rank shows that the null check depends on the slice's count and not on the
    // pointer alone.
    EXPECT_EQ(k.host(world, part, last, fill_key, 0), qelcu_success) << k.name;
  }
}

#if !defined(QELCUDA_BACKEND_CUDA)
TEST(MpiFill, LaunchFailureOnOneRankFailsEveryRank) {
  // Every rank selects its device before allocating, so the buffer belongs to the device the fill
  // will use.
  ASSERT_EQ(qm::use_rank_device(world, nullptr), qelcu_success);
  const kind_case& k = kinds[0];
  const qm::slice s = qm::slice_of(world, 4099);
  float* dev = nullptr;
  EXPECT_EQ(cudaMalloc(&dev, static_cast<std::size_t>(s.count) * sizeof(float)), cudaSuccess);
  if (rank_of() == size_of() - 1) {
    // The failure is set up on one rank. The other ranks' launches succeed, so they can learn of
    // it only through the status the ranks share.
    cpurt::test::inject_failure(cpurt::test::op::launch, 1, cudaErrorLaunchFailure);
  }
  ::testing::internal::CaptureStdout();
  const int status = k.device(world, dev, 4099, fill_key, 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Cleared on every rank, so that no injected failure can reach a later test.
  cpurt::test::clear_failures();
  // Reads and thereby resets the runtime's last error, which would otherwise surface in a later
  // check that has nothing to do with this test.
  cudaGetLastError();
  EXPECT_EQ(status, qelcu_failure);
  // The message is expected where the launch failed; the other ranks are held to the status alone.
  if (rank_of() == size_of() - 1) {
    EXPECT_NE(out.find("dbuff_randf_at: cuda error"), std::string::npos) << out;
  }
  EXPECT_EQ(cudaFree(dev), cudaSuccess);
  // After the test's own buffer is freed nothing may remain, so a fill that fails must also
  // release whatever it allocated.
  EXPECT_EQ(cpurt::test::live_blocks(), 0u);
}

TEST(MpiFill, RanksAreSpreadOverTheDevices) {
  const int before = cpurt::test::device_count();
  // Two devices make the wrap visible: ranks 0, 1, 2 and 3 get devices 0, 1, 0 and 1.
  cpurt::test::set_device_count(2);
  int device = -1;
  EXPECT_EQ(qm::use_rank_device(world, &device), qelcu_success);
  // One node here: the node rank is the rank.
  EXPECT_EQ(device, rank_of() % 2);
  int current = -1;
  // The reported number is not enough: the device must also be the current one, since later
  // allocations and launches go there.
  EXPECT_EQ(cudaGetDevice(&current), cudaSuccess);
  EXPECT_EQ(current, device);
  // Back to device 0 before the count is restored, because device 1 need not exist under the old
  // count.
  cudaSetDevice(0);
  cpurt::test::set_device_count(before);
}
#endif

// ---- the writer ----

// How the elements of the global array are dealt to the ranks.
enum class layout { balanced, all_on_last };

// When the last rank holds everything, its part starts at 0. The other ranks get the same offset,
// which is harmless with their count of 0.
std::int64_t first_of(layout l, std::int64_t n) {
  return l == layout::balanced ? qm::slice_of(world, n).first : 0;
}

// The counts add up to n in both layouts. With one rank the two layouts are the same.
std::int64_t count_of(layout l, std::int64_t n) {
  if (l == layout::balanced) return qm::slice_of(world, n).count;
  return rank_of() == size_of() - 1 ? n : 0;
}

// Writes one array twice, with fwrite_ndarray on rank 0 and with write_ndarray on all ranks, and
// compares the files byte for byte. `elements` is the total the ranks pass and must fit `dims`,
// because the writer checks the slices against the shape.
template <typename T>
void check_record(const std::vector<int>& dims, std::int64_t elements, layout l) {
  const qelcuda::cuarray<int> shape = make_shape(dims);
  qelcuda::cuarray<T> all;
  all.resize(static_cast<int>(elements));
  for (std::int64_t i = 0; i < elements; ++i) {
    // The draw is made for index i, so every rank builds the same whole array without
    // communication. Dividing by 3 gives floats with fractions, while ints truncate: 100 becomes
    // 33.33 or 33.
    all.data[i] = static_cast<T>(qr::randint_at(-1000, 1000, 77, i)) / static_cast<T>(3);
  }
  const std::string path = shared_path("record");
  const std::string ref = shared_path("reference");
  if (rank_of() == 0) {
    // An older, longer file in the way: the record must replace it, not overlay it.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // Longer than any record here: the largest has 4099 elements of 4 bytes, 16396 bytes plus its
    // header. A tail left over would show in the size.
    const std::vector<char> junk(100000, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
    std::FILE* g = std::fopen(ref.c_str(), "w+b");
    EXPECT_EQ(qelcuda::fwrite_ndarray(g, &shape, &all), qelcu_success);
    std::fclose(g);
  }
  // No rank may start writing before rank 0 has put the older file in place, or the junk could
  // land on top of the new record.
  MPI_Barrier(world);
  const std::int64_t first = first_of(l, elements);
  const std::int64_t count = count_of(l, elements);
  // Each rank passes a pointer into its own copy of the whole array; ranks without elements still
  // make the call, as it is collective.
  const int status = qm::write_ndarray(world, path.c_str(), &shape, all.data + first, count);
  EXPECT_EQ(status, qelcu_success) << "shape of " << dims.size() << " dims";
  // Rank 0 reads the result only after every rank has returned from the writer.
  MPI_Barrier(world);
  if (rank_of() == 0) {
    const std::string got = file_bytes(path);
    const std::string want = file_bytes(ref);
    EXPECT_EQ(got.size(), want.size()) << "shape of " << dims.size() << " dims";
    EXPECT_TRUE(got == want) << "shape of " << dims.size() << " dims";
    std::remove(path.c_str());
    std::remove(ref.c_str());
  }
  // The next call uses the same two names, so no rank goes on until rank 0 has removed the files.
  MPI_Barrier(world);
}

TEST(MpiWriter, RecordIsTheFileFwriteNdarrayWrites) {
  // A zero or negative size makes an array without elements: {7, 0} and {4, -1} both pass 0. The
  // shape {2} leaves ranks empty when there are more than two.
  struct row {
    std::vector<int> dims;
    std::int64_t elements;
  } rows[] = {
      {{4099}, 4099}, {{3, 1001}, 3003}, {{1, 1}, 1}, {{2}, 2},
      {{7, 0}, 0},    {{4, -1}, 0},      {{}, 1},  // no dimensions: one element, not written
  };
  for (layout l : {layout::balanced, layout::all_on_last}) {
    for (const row& c : rows) {
      check_record<float>(c.dims, c.elements, l);
      check_record<int>(c.dims, c.elements, l);
    }
  }
}

// A fault set up on some ranks, and what every rank must then see.
struct fault_case {
  const char* name;
  // Called on every rank just before the write, it edits that rank's own arguments. Where it
  // changes nothing the rank makes a valid call, and that call must fail as well.
  void (*apply)(int rank, int size, std::string& path, std::vector<int>& dims,
                std::int64_t& count, bool& null_data);
  // Looked for as a part of the output, so it may leave out what varies, such as the run's file
  // name or the rank count.
  const char* message;  // printed by rank 0
  // Set where the fault is a disagreement between ranks, which cannot arise with only one.
  bool needs_two_ranks;
  bool after_open = false;  // the line then also says what became of the output
};

// The faults go from the path through the arguments and shapes to the writing itself. Where only
// one rank is at fault, "on 1 rank(s)" also checks that the ranks' findings are added up, whatever
// the number of ranks.
const fault_case faults[] = {
    {"unopenable path",
     [](int, int, std::string& path, std::vector<int>&, std::int64_t&, bool&) {
       path = "no_such_directory/" + path;
     },
     "write_ndarray: cannot open no_such_directory/", false},
    {"a directory as the path",
     [](int, int, std::string& path, std::vector<int>&, std::int64_t&, bool&) {
       // The shared output name is not used in this case, so the checks on it only confirm that it
       // was left alone.
       path = ".";
     },
     "write_ndarray: cannot open .: Is a directory", false},
    {"null path on rank 0",
     [](int rank, int, std::string& path, std::vector<int>&, std::int64_t&, bool&) {
       // Rank 0 is also the rank that prints, so the message must not depend on its having a path.
       if (rank == 0) path.clear();  // passed as a null pointer
     },
     "write_ndarray: bad arguments on 1 rank(s)", false},
    {"null buffer on the last rank",
     [](int rank, int size, std::string&, std::vector<int>&, std::int64_t&, bool& null_data) {
       null_data = rank == size - 1;
     },
     "write_ndarray: bad arguments on 1 rank(s)", false},
    {"negative count on rank 0",
     [](int rank, int, std::string&, std::vector<int>&, std::int64_t& count, bool&) {
       if (rank == 0) count = -1;
     },
     "write_ndarray: bad arguments on 1 rank(s)", false},
    {"a size differs on the last rank",
     [](int rank, int size, std::string&, std::vector<int>& dims, std::int64_t&, bool&) {
       if (rank == size - 1) dims = {4100};
     },
     "write_ndarray: shapes differ across ranks", true},
    {"the dimension count differs on the last rank",
     [](int rank, int size, std::string&, std::vector<int>& dims, std::int64_t&, bool&) {
       // {4099, 1} holds as many elements as {4099}, so comparing element totals would not find
       // this difference.
       if (rank == size - 1) dims = {4099, 1};
     },
     "write_ndarray: shapes differ across ranks", true},
    {"rank 0 holds one element fewer",
     [](int rank, int, std::string&, std::vector<int>&, std::int64_t& count, bool&) {
       // Each rank's count is acceptable on its own; only their sum, 4098 against 4099, gives the
       // fault away.
       if (rank == 0) --count;
     },
     "write_ndarray: slices hold 4098 elements, while shape is size 4099", false},
    {"short write on the last rank",
     [](int, int size, std::string&, std::vector<int>&, std::int64_t&, bool&) {
       // Every rank sets the hook to the same rank number. The arguments are all valid, so this
       // case gets as far as writing and tests the cleanup after it.
       qm::write_testing::short_write_on_rank(size - 1);
     },
     "not all of the data could be written (on 1 of ", false, true},
};

TEST(MpiWriter, AFaultOnOneRankFailsEveryRankAlike) {
  const int rank = rank_of();
  const int size = size_of();
  // Every rank holds the whole array and passes a pointer to its slice of it.
  std::vector<float> all(4099);
  ASSERT_EQ(qr::hbuff_randf_at(all.data(), 4099, fill_key, 0), qelcu_success);
  const std::string old_bytes = "an older file, kept by a failed write";
  for (const fault_case& f : faults) {
    // Each fault runs once with no file at the output path and once with an older file there,
    // because a failed write must preserve either state.
    for (bool old : {false, true}) {
      // All ranks read the same table and the same size, so they all skip or none does, and none
      // waits alone at a barrier.
      if (f.needs_two_ranks && size < 2) continue;
      const std::string output = shared_path("fault");
      if (old && rank == 0) write_file(output, old_bytes);
      // The older file must exist before any rank enters the writer.
      MPI_Barrier(world);
      std::string path = output;
      std::vector<int> dims = {4099};
      const qm::slice s = qm::slice_of(world, 4099);
      std::int64_t count = s.count;
      bool null_data = false;
      // The arguments are valid copies made anew in each round, so one fault cannot carry over
      // into the next.
      f.apply(rank, size, path, dims, count, null_data);
      // Built after the fault is applied, so that changed sizes reach the writer.
      const qelcuda::cuarray<int> shape = make_shape(dims);
      ::testing::internal::CaptureStdout();
      // The faults mark null pointers indirectly: an empty path and the null_data flag become null
      // only here.
      const int status =
          qm::write_ndarray(world, path.empty() ? nullptr : path.c_str(), &shape,
                            null_data ? nullptr : all.data() + s.first, count);
      const std::string out = ::testing::internal::GetCapturedStdout();
      // Turns the short write off on every rank before the next case, including after cases that
      // never set it.
      qm::write_testing::short_write_on_rank(-1);
      EXPECT_EQ(status, qelcu_failure) << f.name;
      // Only rank 0 reports, so only its captured output is searched.
      if (rank == 0) {
        EXPECT_NE(out.find(f.message), std::string::npos) << f.name << ": " << out;
      }
      // The output is as it was: absent, or the older file byte for byte; and no temporary
      // file is left beside it.
      if (!path.empty()) {
        struct stat st {};
        // Matters for the cases that changed the path: no file may have appeared there. A
        // directory such as "." is expected to exist and does not count.
        const bool is_file = ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
        EXPECT_FALSE(is_file && path != output) << f.name;
      }
      if (old) {
        // Checked on every rank, so the file must be intact as each of them sees it.
        EXPECT_EQ(file_bytes(output), old_bytes) << f.name;
        // The line on the output's fate is required only of a failure during the writing; the
        // earlier failures never came near the output.
        if (rank == 0 && f.after_open) {
          EXPECT_NE(out.find(output + " is unchanged"), std::string::npos)
              << f.name << ": " << out;
        }
      } else {
        EXPECT_FALSE(file_exists(output)) << f.name;
        if (rank == 0 && f.after_open) {
          EXPECT_NE(out.find(output + " was not created"), std::string::npos)
              << f.name << ": " << out;
        }
      }
      // Temporary names start with the output's name, so this finds leftovers whichever rank made
      // them.
      EXPECT_TRUE(temporaries_of(output).empty()) << f.name;
      // Rank 0 removes the file only after every rank has examined it.
      MPI_Barrier(world);
      if (rank == 0) std::remove(output.c_str());
      // The next round uses the same name and may expect no file there, so the removal must be
      // complete before any rank continues.
      MPI_Barrier(world);
    }
  }
}

TEST(MpiWriter, FileSizeLimitFailsEveryRankAlike) {
  // Every rank may write files of at most 1 KiB (room for the captured output, not for the
  // 16 KiB record), so the system refuses the record's size (EFBIG) on rank 0, or on
  // whichever ranks MPI-IO has do the writing: collective writes go through aggregator
  // ranks that write other ranks' slices too, so most ranks see no error of their own, and
  // must still fail with the others.
  const int rank = rank_of();
  std::vector<float> all(4099);
  ASSERT_EQ(qr::hbuff_randf_at(all.data(), 4099, fill_key, 0), qelcu_success);
  const qelcuda::cuarray<int> shape = make_shape({4099});
  const qm::slice s = qm::slice_of(world, 4099);
  const std::string path = shared_path("limited");
  struct rlimit old {};
  // The old limit is kept whole, since the hard limit is needed again for the reduced one.
  getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, which the writer
  // can report.
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit goes down. With the hard limit untouched, the process can raise the soft
  // one again without privileges.
  small.rlim_cur = 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  ::testing::internal::CaptureStdout();
  const int status =
      qm::write_ndarray(world, path.c_str(), &shape, all.data() + s.first, s.count);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Restored before the checks, so that their messages are not cut short by the limit, and before
  // the signal handler, so that no write meets the small limit with the default action in force.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(status, qelcu_failure);
  if (rank == 0) {
    // The system's reason must reach rank 0's message even if the write failed on another rank.
    EXPECT_NE(out.find("write_ndarray: cannot write " + path + ": File too large"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(path + " was not created"), std::string::npos) << out;
  }
  // Checked on every rank: neither the output nor a part of it under a temporary name may remain.
  EXPECT_FALSE(file_exists(path));
  EXPECT_TRUE(temporaries_of(path).empty());
  MPI_Barrier(world);
}

// A node made by rank 0 in the working directory (the test's own), a copy of the system's
// device `major`:`minor`; false where the system refuses (not root).
bool make_node(const std::string& path, unsigned major_number, unsigned minor_number) {
  int made = 0;
  if (rank_of() == 0) {
    made = ::mknod(path.c_str(), S_IFCHR | 0666, makedev(major_number, minor_number)) == 0;
  }
  // The outcome is shared so that every rank takes the same branch. If rank 0 alone skipped, the
  // others would wait in the collective write.
  MPI_Bcast(&made, 1, MPI_INT, 0, world);
  return made != 0;
}

// lstat does not follow links, so a link to the device would not pass. Type and device number must
// both match, which also catches a regular file put in the node's place.
bool is_node(const std::string& path, unsigned major_number, unsigned minor_number) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == makedev(major_number, minor_number);
}

TEST(MpiWriter, ADeviceIsWrittenInPlaceAndNeverRemoved) {
  // Copies of the null device (takes everything) and the full device (takes nothing).
  struct row {
    // On Linux these are minor numbers under major 1: writes to 1:3 succeed and are discarded,
    // while writes to 1:7 fail for want of space.
    const char* name;
    unsigned minor_number;
    int status;
  } rows[] = {{"null", 3, qelcu_success}, {"full", 7, qelcu_failure}};
  std::vector<float> all(4099);
  ASSERT_EQ(qr::hbuff_randf_at(all.data(), 4099, fill_key, 0), qelcu_success);
  const qelcuda::cuarray<int> shape = make_shape({4099});
  const qm::slice s = qm::slice_of(world, 4099);
  for (const row& c : rows) {
    const std::string node = shared_path(std::string("device_") + c.name);
    // Each row makes a new node in the working directory, so the test never writes to the system's
    // own device files.
    if (!make_node(node, 1, c.minor_number)) {
      GTEST_SKIP() << "cannot make a device node here (not root?)";
    }
    ::testing::internal::CaptureStdout();
    const int status =
        qm::write_ndarray(world, node.c_str(), &shape, all.data() + s.first, s.count);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status) << c.name << ": " << out;
    // The node is inspected only after every rank has left the writer, as a late rename or removal
    // would otherwise be missed.
    MPI_Barrier(world);
    EXPECT_TRUE(is_node(node, 1, c.minor_number)) << c.name << ": the node was replaced or removed";
    EXPECT_TRUE(temporaries_of(node).empty()) << c.name;
    // A device has no earlier contents to keep, so on failure the message must say that it was
    // written in place.
    if (rank_of() == 0 && c.status == qelcu_failure) {
      EXPECT_NE(out.find(node + " is not a regular file and was written in place"),
                std::string::npos)
          << out;
    }
    MPI_Barrier(world);
    // The test removes the node itself; the writer must have left it there after success and after
    // failure.
    if (rank_of() == 0) std::remove(node.c_str());
    MPI_Barrier(world);
  }
}

TEST(MpiWriter, AReplacedFileKeepsItsPermissionsAndItsLinks) {
  std::vector<int> all(1001);
  for (int i = 0; i < 1001; ++i) all[i] = i;
  const qelcuda::cuarray<int> shape = make_shape({1001});
  const qm::slice s = qm::slice_of(world, 1001);
  const std::string target = shared_path("target");
  const std::string link = shared_path("link");
  const std::string ref = shared_path("link_reference");
  if (rank_of() == 0) {
    write_file(target, "old");
    // 0640 differs from the 0644 a new file gets under the common umask 022, so permissions that
    // were not carried over would show.
    EXPECT_EQ(::chmod(target.c_str(), 0640), 0);
    // The link holds a bare name, which resolves next to the link itself, in the working
    // directory.
    EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    qelcuda::cuarray<int> whole;
    whole.resize(1001);
    // fwrite_ndarray takes a cuarray, so the reference needs its own copy of the values.
    std::copy(all.begin(), all.end(), whole.data);
    std::FILE* g = std::fopen(ref.c_str(), "w+b");
    EXPECT_EQ(qelcuda::fwrite_ndarray(g, &shape, &whole), qelcu_success);
    std::fclose(g);
  }
  MPI_Barrier(world);
  // The path given is the link. The writer has to replace the file behind it, since a rename onto
  // the link's own name would put a regular file there.
  EXPECT_EQ(qm::write_ndarray(world, link.c_str(), &shape, all.data() + s.first, s.count),
            qelcu_success);
  MPI_Barrier(world);
  struct stat st {};
  // lstat looks at the link itself, where stat would report the file it leads to.
  EXPECT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions with the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(file_bytes(target) == file_bytes(ref));
  // The temporary file is looked for under the target's name, not the link's.
  EXPECT_TRUE(temporaries_of(target).empty());
  MPI_Barrier(world);
  if (rank_of() == 0) {
    std::remove(link.c_str());
    std::remove(target.c_str());
    std::remove(ref.c_str());
  }
  MPI_Barrier(world);
}

// ---- statistics ----

template <typename T>
qm::array_stats stats_of(MPI_Comm comm, const T* local, std::int64_t count) {
  // The count starts at -1, which no successful call returns, so a result that was never stored is
  // easy to recognise.
  qm::array_stats s{-1, 0, 0, 0, 0, 0};
  EXPECT_EQ(qm::statistics(comm, local, count, &s), qelcu_success);
  return s;
}

// Compares memory instead of using ==, so equal NaNs match and -0 differs from +0. This needs a
// struct without padding: a 64-bit count and five doubles leave none.
bool same_bits(const qm::array_stats& a, const qm::array_stats& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every field, as text with all digits, for the failure messages.
std::string text(const qm::array_stats& s) {
  char buf[256];
  // 17 significant digits are enough to tell any two different doubles apart.
  std::snprintf(buf, sizeof buf, "count %ld sum %.17g min %.17g max %.17g mean %.17g sd %.17g",
                static_cast<long>(s.count), s.sum, s.min, s.max, s.mean, s.stddev);
  return buf;
}

// The distributed statistics of a fill equal, bit for bit, those of the whole array on one
// rank, and agree with a long double two-pass reference.
template <typename T, typename Fill>
void check_fill_stats(const char* name, std::int64_t n, Fill fill, bool exact_sum) {
  std::vector<T> all(static_cast<std::size_t>(n));
  // Every rank makes the same fill with the same arguments before the collective call, so they are
  // expected to pass or stop here together.
  ASSERT_EQ(fill(all.data(), n), qelcu_success);
  const qm::slice s = qm::slice_of(world, n);
  const qm::array_stats spread = stats_of(world, all.data() + s.first, s.count);
  // The call above is the last one over all ranks, so the others may leave. Rank 0 then works
  // alone on MPI_COMM_SELF, which needs no partner.
  if (rank_of() != 0) return;
  const qm::array_stats whole = stats_of(MPI_COMM_SELF, all.data(), n);
  EXPECT_TRUE(same_bits(spread, whole)) << name << " n " << n << "\n  " << text(spread)
                                        << "\n  " << text(whole);
  EXPECT_EQ(spread.count, n);
  // No elements give a sum of 0 and NaN for the rest. The return also keeps all[0] below from
  // being read in an empty array.
  if (n == 0) {
    EXPECT_EQ(spread.sum, 0.0);
    EXPECT_TRUE(std::isnan(spread.mean) && std::isnan(spread.min) && std::isnan(spread.max) &&
                std::isnan(spread.stddev));
    return;
  }
  long double sum = 0;
  double lo = all[0], hi = all[0];
  for (T x : all) {
    sum += x;
    // The explicit double converts T first, so ints and floats are compared as the library reports
    // them.
    lo = std::min<double>(lo, x);
    hi = std::max<double>(hi, x);
  }
  const long double mean = sum / n;
  long double sq = 0;
  for (T x : all) sq += (x - mean) * (x - mean);
  const double sd = static_cast<double>(std::sqrt(sq / n));
  // `exact_sum` says that the long double loop loses nothing for this fill, so rounding its result
  // must give the library's sum. 4099 ints, for example, stay below 2^44 in total. For the other
  // fills the reference itself rounds, and only closeness can be asked.
  if (exact_sum) {
    EXPECT_EQ(spread.sum, static_cast<double>(sum)) << name;
  } else {
    // The 1 keeps the tolerance from vanishing when the sum is near zero.
    EXPECT_NEAR(spread.sum, static_cast<double>(sum), 1e-12 * (1 + std::fabs((double)sum)));
  }
  EXPECT_EQ(spread.min, lo) << name;
  EXPECT_EQ(spread.max, hi) << name;
  // The mean is defined as the rounded sum divided by the count, so it can be checked for equality
  // without the reference.
  EXPECT_EQ(spread.mean, spread.sum / static_cast<double>(n)) << name;
  // The library takes deviations from the mean rounded to double and rounds each square, while the
  // reference works in long double, so the two need only be close.
  EXPECT_NEAR(spread.stddev, sd, 1e-12 * (1 + sd)) << name;
}

TEST(MpiStats, FillStatisticsHaveTheSameBitsForEveryRankCount) {
  // The lengths up to 3 leave some of 4 ranks without elements, and 0 leaves all of them without.
  for (std::int64_t n : {0, 1, 2, 3, 5, 1001, 4099}) {
    check_fill_stats<float>("randf", n, [](float* b, std::int64_t m) {
      return qr::hbuff_randf_at(b, m, fill_key, 0);
    }, true);
    check_fill_stats<float>("randnf", n, [](float* b, std::int64_t m) {
      return qr::hbuff_randnf_at(b, m, fill_key, 0);
    }, false);
    check_fill_stats<int>("randint", n, [](int* b, std::int64_t m) {
      // Over the whole range of int, two draws can already add up to more than an int holds.
      return qr::hbuff_randint_at(b, m, INT_MIN, INT_MAX, fill_key, 0);
    }, true);
    check_fill_stats<double>("randn", n, [](double* b, std::int64_t m) {
      return qr::hbuff_randn_at(b, m, fill_key, 0);
    }, false);
  }
}

// Arrays whose sum a running double sum gets wrong, with their exactly rounded sums.
struct sum_case {
  const char* name;
  std::vector<double> values;
  // The exact sum of the stored doubles, rounded once to double.
  double sum;
};

TEST(MpiStats, SumsAreExactAndRoundedOnce) {
  // 2^53. From here on doubles are 2 apart, so adding 1 lands halfway between two of them.
  const double two53 = 9007199254740992.0;
  // The smallest positive double, 2^-1074: far too small to change a running sum, yet enough to
  // break a tie in an exact one.
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double inf = std::numeric_limits<double>::infinity();
  // The stored 0.1, 0.2, 0.3 and 0.6 are not the decimal values; their exact sum is 2^-55, while
  // adding them in order as doubles gives 2^-53. 2^53 + 1 is a tie and stays at the even 2^53;
  // 2^53 + 3 is a tie too and goes to 2^53 + 4. The negative row adds up to -2^53 - 3 and mirrors
  // that. Two DBL_MAX must not become infinity while a third value can still cancel one.
  const sum_case cases[] = {
      {"cancelling giants", {1e300, 1e-300, -1e300}, 1e-300},
      {"0.1 + 0.2 + 0.3 - 0.6", {0.1, 0.2, 0.3, -0.6}, 0x1p-55},
      {"a tie goes to even", {two53, 1.0}, two53},
      {"a tie from an odd mantissa goes up", {two53 + 2, 1.0}, two53 + 4},
      {"anything beyond the tie goes up", {two53, 1.0, tiny}, two53 + 2},
      {"negative ties", {-two53, -1.0, -2.0, 1.0, -1.0}, -two53 - 4},
      {"subnormals", {tiny, tiny, -2 * tiny, tiny}, tiny},
      {"no overflow on the way", {DBL_MAX, DBL_MAX, -DBL_MAX}, DBL_MAX},
      {"overflow at the end", {DBL_MAX, DBL_MAX}, inf},
      {"plus infinity", {1.0, inf}, inf},
      {"minus infinity", {-inf, 1.0}, -inf},
  };
  for (const sum_case& c : cases) {
    // Balanced slices put the terms on different ranks, so the reduction has to be exact; with all
    // of them on the last rank the local loop has to be.
    for (layout l : {layout::balanced, layout::all_on_last}) {
      const std::int64_t n = static_cast<std::int64_t>(c.values.size());
      const qm::array_stats s =
          stats_of(world, c.values.data() + first_of(l, n), count_of(l, n));
      EXPECT_EQ(s.count, n) << c.name;
      EXPECT_EQ(s.sum, c.sum) << c.name << ": " << text(s);
    }
  }
}

TEST(MpiStats, FieldsOfSmallArrays) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct row {
    const char* name;
    std::vector<double> values;
    // In the order count, sum, min, max, mean, stddev. The deviation divides by the count, not by
    // count - 1: for 1, 2, 3, 4 the squares 2.25, 0.25, 0.25 and 2.25 add up to 5, and 5 / 4 is
    // 1.25. One NaN turns all five values to NaN, while opposite infinities spoil the sum, mean
    // and deviation but remain valid extremes.
    qm::array_stats want;
  } rows[] = {
      {"1 2 3 4", {1, 2, 3, 4}, {4, 10, 1, 4, 2.5, std::sqrt(1.25)}},
      {"one value", {-3.5}, {1, -3.5, -3.5, -3.5, -3.5, 0}},
      {"empty", {}, {0, 0, nan, nan, nan, nan}},
      {"a NaN", {1, nan, 2}, {3, nan, nan, nan, nan, nan}},
      {"both infinities", {-inf, 0, inf}, {3, nan, -inf, inf, nan, nan}},
  };
  for (const row& c : rows) {
    const std::int64_t n = static_cast<std::int64_t>(c.values.size());
    const qm::slice sl = qm::slice_of(world, n);
    const qm::array_stats s = stats_of(world, c.values.data() + sl.first, sl.count);
    // Same order as `want` below, so field 0 in a message is the sum and field 4 the deviation.
    const double got[] = {s.sum, s.min, s.max, s.mean, s.stddev};
    const double want[] = {c.want.sum, c.want.min, c.want.max, c.want.mean, c.want.stddev};
    EXPECT_EQ(s.count, c.want.count) << c.name;
    for (int i = 0; i < 5; ++i) {
      // NaN is unequal even to itself, so expected NaNs need their own check.
      if (std::isnan(want[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << c.name << " field " << i << ": " << text(s);
      } else {
        EXPECT_EQ(got[i], want[i]) << c.name << " field " << i << ": " << text(s);
      }
    }
  }
  // Floats and ints are summed exactly too.
  const float f[] = {1e30f, 1.0f, -1e30f};
  // A running float or double sum gives 0, because the 1 disappears next to 1e30.
  EXPECT_EQ(stats_of(world, f + qm::slice_of(world, 3).first, qm::slice_of(world, 3).count).sum,
            1.0);
  const int big[] = {INT_MAX, INT_MAX, INT_MAX, INT_MIN, INT_MAX};
  const qm::slice b = qm::slice_of(world, 5);
  // 4 * 2147483647 - 2147483648 is 6442450940, beyond an int but exact as a double.
  EXPECT_EQ(stats_of(world, big + b.first, b.count).sum, 4.0 * INT_MAX + INT_MIN);
}

TEST(MpiStats, AZeroExtremeHasTheSameSignForEveryRankCount) {
  // -0 counts below +0, whichever rank holds which zero.
  struct row {
    // Most pairs appear in both orders, so a result that merely keeps the first or last zero seen
    // fails in one of them.
    std::vector<double> values;
    // The library compares integer keys: +0 has key 0 and -0 has key -1, so the minimum of the two
    // is -0 and the maximum +0.
    double min, max;
  } rows[] = {
      {{0.0, -0.0, 1, 2}, -0.0, 2},      {{-0.0, 0.0, 1, 2}, -0.0, 2},
      {{-1, -2, -0.0, 0.0}, -2, 0.0},    {{-1, -2, 0.0, -0.0}, -2, 0.0},
      {{0.0, -0.0}, -0.0, 0.0},          {{-0.0, 0.0}, -0.0, 0.0},
      {{0.0, 0.0, 0.0}, 0.0, 0.0},       {{-0.0, -0.0, -0.0}, -0.0, -0.0},
      {{3, -0.0, 4, 0.0, 5}, -0.0, 5},
  };
  for (const row& c : rows) {
    // Balanced slices can put the two zeros on different ranks and test the reduction; the other
    // layout tests the loop within one rank.
    for (layout l : {layout::balanced, layout::all_on_last}) {
      const std::int64_t n = static_cast<std::int64_t>(c.values.size());
      const qm::array_stats s =
          stats_of(world, c.values.data() + first_of(l, n), count_of(l, n));
      // Compared as bytes, because 0.0 == -0.0 holds and would hide a wrong sign.
      EXPECT_EQ(std::memcmp(&s.min, &c.min, sizeof(double)), 0)
          << "values from " << c.values[0] << ": " << text(s);
      EXPECT_EQ(std::memcmp(&s.max, &c.max, sizeof(double)), 0)
          << "values from " << c.values[0] << ": " << text(s);
    }
  }
}

// A rank with bad arguments counts as having no elements but still joins the reductions, where the
// bad ranks are added up. That way no rank waits for it and all return the failure.
TEST(MpiStats, BadArgumentsOnOneRankFailEveryRank) {
  const int rank = rank_of();
  const int last = size_of() - 1;
  // Here each rank brings 10 elements of its own instead of a slice of a common array.
  std::vector<float> data(10, 1.0f);
  qm::array_stats s{};
  // A null buffer with elements on the last rank.
  EXPECT_EQ(qm::statistics(world, rank == last ? nullptr : data.data(), 10, &s), qelcu_failure);
  // A null result on rank 0.
  EXPECT_EQ(qm::statistics(world, data.data(), 10, rank == 0 ? nullptr : &s), qelcu_failure);
  // A negative count on the last rank.
  EXPECT_EQ(qm::statistics(world, data.data(), rank == last ? -1 : 10, &s), qelcu_failure);
  // A null buffer without elements is fine.
  EXPECT_EQ(qm::statistics(world, rank == last ? nullptr : data.data(), rank == last ? 0 : 10,
                           &s),
            qelcu_success);
  // The last rank adds nothing and the `last` ranks before it 10 each: 30 with 4 ranks, and 0 with
  // one.
  EXPECT_EQ(s.count, 10 * last);
}

}  // namespace
