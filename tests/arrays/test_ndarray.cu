// fwrite_ndarray: record layouts byte for byte, the refusal messages and the write results.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <qelcuda/qelcuarray.hpp>
#include "test_support.hpp"

namespace {

using qelcuda::cuarray;
using bytes = std::vector<unsigned char>;

template <typename T>
void assign(cuarray<T>& a, const std::vector<T>& values) {
  a.resize(static_cast<int>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) a.data[i] = values[i];
}

bytes contents(FILE* fp) {
  std::fflush(fp);
  std::rewind(fp);
  bytes out;
  int c;
  while ((c = std::fgetc(fp)) != EOF) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// Writes one record to a fresh temporary stream; returns the status, the bytes and stdout.
template <typename T>
struct write_result {
  int status;
  bytes file;
  std::string printed;
};

template <typename T>
write_result<T> write_record(const std::vector<int>& shape_values, const std::vector<T>& values) {
  cuarray<int> shape;
  assign(shape, shape_values);
  cuarray<T> data;
  assign(data, values);
  FILE* fp = std::tmpfile();
  EXPECT_NE(fp, nullptr);
  write_result<T> r{0, {}, {}};
  r.printed = qelcuda_test::capture_stdout(
      [&] { r.status = qelcuda::fwrite_ndarray(fp, &shape, &data); });
  r.file = contents(fp);
  std::fclose(fp);
  return r;
}

TEST(Ndarray, WorkedExampleFloat) {
  const auto r = write_record<float>({2, 3}, {0, 1, 2, 3, 4, 5});
  const bytes expected = {0x02, 0, 0, 0, 0x02, 0, 0, 0, 0x03, 0, 0, 0,
                          0, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40,
                          0, 0, 0x40, 0x40, 0, 0, 0x80, 0x40, 0, 0, 0xA0, 0x40};
  EXPECT_EQ(r.status, qelcuda::qelcu_success);
  EXPECT_EQ(r.file, expected);
  EXPECT_EQ(r.printed, "");
}

TEST(Ndarray, WorkedExampleInt) {
  const auto r = write_record<int>({2, 3}, {0, 1, 2, 3, 4, 5});
  const bytes expected = {2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                          2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0};
  EXPECT_EQ(r.status, qelcuda::qelcu_success);
  EXPECT_EQ(r.file, expected);
}

struct layout_case {
  const char* name;
  std::vector<int> shape;
  std::vector<int> data;
  bytes file;
};

TEST(Ndarray, DegenerateShapes) {
  const std::vector<layout_case> cases = {
      {"zero dimension", {4, 0}, {}, {2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
      {"negative dimension", {4, -1}, {}, {2, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"no dimensions, one element", {}, {77}, {0, 0, 0, 0}},
      {"one dimension", {1}, {-2}, {1, 0, 0, 0, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = write_record<int>(c.shape, c.data);
    EXPECT_EQ(r.status, qelcuda::qelcu_success);
    EXPECT_EQ(r.file, c.file);
    EXPECT_EQ(r.printed, "");
  }
}

struct mismatch_case {
  const char* name;
  std::vector<int> shape;
  int elements;
  const char* message;
};

TEST(Ndarray, SizeMismatchWritesNothing) {
  const std::vector<mismatch_case> cases = {
      {"short buffer", {2, 3}, 5, "fwrite_ndarray: buffer is size 5, while shape is size 6\n"},
      {"zero dimension", {3, 0}, 3, "fwrite_ndarray: buffer is size 3, while shape is size 0\n"},
      {"no dimensions, no elements", {}, 0,
       "fwrite_ndarray: buffer is size 0, while shape is size 1\n"},
      {"count beyond 32 bits", {65536, 65536}, 3,
       "fwrite_ndarray: buffer is size 3, while shape is size 4294967296\n"},
      {"count beyond 64 bits saturates", {2147483647, 2147483647, 2147483647}, 3,
       "fwrite_ndarray: buffer is size 3, while shape is size 9223372036854775807\n"},
  };
  for (const mismatch_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = write_record<float>(c.shape, std::vector<float>(c.elements, 1.0f));
    EXPECT_EQ(r.status, qelcuda::qelcu_failure);
    EXPECT_TRUE(r.file.empty());
    EXPECT_EQ(r.printed, c.message);
  }
}

TEST(Ndarray, NullStream) {
  cuarray<int> shape;
  assign(shape, {2});
  cuarray<float> data;
  assign(data, {1.0f, 2.0f});
  int status = 0;
  const std::string printed =
      qelcuda_test::capture_stdout([&] { status = qelcuda::fwrite_ndarray(nullptr, &shape, &data); });
  EXPECT_EQ(printed, "fwrite_ndarray: fp=NULL\n");
  EXPECT_EQ(status, qelcuda::qelcu_failure);
}

TEST(Ndarray, RecordsAppend) {
  cuarray<int> shape;
  assign(shape, {2});
  cuarray<int> first;
  assign(first, {1, 2});
  cuarray<int> second;
  assign(second, {3, 4});
  FILE* fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(qelcuda::fwrite_ndarray(fp, &shape, &first), qelcuda::qelcu_success);
  EXPECT_EQ(qelcuda::fwrite_ndarray(fp, &shape, &second), qelcuda::qelcu_success);
  const bytes expected = {1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,
                          1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  EXPECT_EQ(contents(fp), expected);
  std::fclose(fp);
}

// An unbuffered stream that counts the writes reaching it: a record is at most three block
// writes, whatever its size.
struct write_counter {
  int calls = 0;
  std::size_t bytes = 0;
};

ssize_t count_write(void* cookie, const char*, size_t size) {
  auto* c = static_cast<write_counter*>(cookie);
  ++c->calls;
  c->bytes += size;
  return static_cast<ssize_t>(size);
}

TEST(Ndarray, AtMostThreeBlockWrites) {
  write_counter counter;
  cookie_io_functions_t io{};
  io.write = count_write;
  FILE* fp = fopencookie(&counter, "w", io);
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(std::setvbuf(fp, nullptr, _IONBF, 0), 0);
  cuarray<int> shape;
  assign(shape, {10, 100});
  cuarray<float> data;
  data.resize(1000);
  EXPECT_EQ(qelcuda::fwrite_ndarray(fp, &shape, &data), qelcuda::qelcu_success);
  std::fclose(fp);
  EXPECT_LE(counter.calls, 3);
  EXPECT_EQ(counter.bytes, 4u + 8u + 4000u);
}

// The system's full device, opened without creating anything, where it is one (else -1).
int open_full_device() {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Ndarray, AFullDeviceIsAFailure) {
  const int fd = open_full_device();
  if (fd < 0) GTEST_SKIP() << "/dev/full is not a character device here";
  cuarray<int> shape;
  assign(shape, {2, 3});
  cuarray<float> data;
  data.resize(6);
  FILE* full = fdopen(fd, "wb");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(qelcuda::fwrite_ndarray(full, &shape, &data), qelcuda::qelcu_failure);
  std::fclose(full);
}

TEST(Ndarray, AFileSizeLimitIsAFailure) {
  // A child process may write files of at most 16 bytes (SIGXFSZ ignored, so the write
  // fails with EFBIG): the 36-byte record of a 2 x 3 array is cut. The limit and the file
  // stay the child's and the test's own folder's.
  char dir[] = "/tmp/qelcu_ndarray_limit_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/cut.bin";
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 16;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    cuarray<int> shape;
    assign(shape, {2, 3});
    cuarray<float> data;
    data.resize(6);
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) _exit(3);
    const int status = qelcuda::fwrite_ndarray(fp, &shape, &data);
    std::fclose(fp);
    _exit(status == qelcuda::qelcu_failure ? 0 : 1);
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status)) << "the child ended with status " << wait_status;
  EXPECT_NE(WEXITSTATUS(wait_status), 3) << "the child could not set up the limit";
  EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "a cut record was reported as written";
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_LE(st.st_size, 16);
  std::remove(path.c_str());
  ::rmdir(dir);
}

TEST(Ndarray, AStreamOpenForReadingIsAFailure) {
  cuarray<int> shape;
  assign(shape, {2, 3});
  cuarray<float> data;
  data.resize(6);
  char path[] = "/tmp/qelcu_ndarray_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* reading = fdopen(fd, "rb");
  ASSERT_NE(reading, nullptr);
  EXPECT_EQ(qelcuda::fwrite_ndarray(reading, &shape, &data), qelcuda::qelcu_failure);
  std::fclose(reading);
  std::remove(path);
}

// The pointer-and-shape form writes the same record, status and message as the cuarray form.
TEST(Ndarray, PointerFormMatchesTheCuarrayForm) {
  struct row {
    std::vector<int> shape;
    std::vector<float> values;
  };
  const std::vector<row> rows = {
      {{2, 3}, {0, 1, 2, 3, 4, 5}}, {{}, {}}, {{}, {7}}, {{3, 0}, {}}, {{2, 3}, {1, 2}}, {{4}, {}},
  };
  for (const row& c : rows) {
    const auto expected = write_record<float>(c.shape, c.values);
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    int status = 0;
    const std::string printed = qelcuda_test::capture_stdout([&] {
      status = qelcuda::fwrite_ndarray(fp, c.shape.data(), static_cast<int>(c.shape.size()),
                                       c.values.data(),
                                       static_cast<std::int64_t>(c.values.size()));
    });
    EXPECT_EQ(status, expected.status) << c.shape.size() << " " << c.values.size();
    EXPECT_EQ(contents(fp), expected.file);
    EXPECT_EQ(printed, expected.printed);
    std::fclose(fp);
  }
}

TEST(Ndarray, PointerFormRefusesNullArraysAndWritesNothing) {
  const int shape[] = {2};
  const int values[] = {1, 2};
  FILE* fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(qelcuda::fwrite_ndarray<int>(fp, nullptr, 1, values, 2), qelcuda::qelcu_failure);
  EXPECT_EQ(qelcuda::fwrite_ndarray<int>(fp, shape, 1, nullptr, 2), qelcuda::qelcu_failure);
  EXPECT_TRUE(contents(fp).empty());
  // A record without elements needs no data pointer.
  const int empty_shape[] = {0};
  EXPECT_EQ(qelcuda::fwrite_ndarray<int>(fp, empty_shape, 1, nullptr, 0), qelcuda::qelcu_success);
  EXPECT_EQ(qelcuda::fwrite_ndarray<int>(fp, shape, 1, values, 2), qelcuda::qelcu_success);
  EXPECT_EQ(contents(fp).size(), (4u + 4u) + (4u + 4u + 8u));
  std::fclose(fp);
}

}  // namespace
