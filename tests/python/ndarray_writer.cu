// Writes ndarray files with fwrite_ndarray for the Python reader's tests.
//
//   ndarray_writer OUTDIR
//
// writes OUTDIR/floats.bin (float records), OUTDIR/ints.bin (int records) and
// OUTDIR/manifest.txt, one line per record written, in file order:
//
//   <f|i> <stored count d> <stored sizes...> | <elements as 8-digit hex bit patterns...>
//
// Also calls the writer once with a shape that does not match its data (nothing may reach
// the file). Exits 1 when a writer status differs from the expected one.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcuarray.hpp>

namespace {

int failures = 0;

template <typename T>
std::uint32_t bits_of(T v) {
  static_assert(sizeof(T) == 4, "4-byte elements");
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

float float_of(std::uint32_t b) {
  float v;
  std::memcpy(&v, &b, 4);
  return v;
}

// Writes one record. count is the stored dimension count (it may differ from dims.size()
// only to make a record with a negative count, whose sizes are not stored).
template <typename T>
void put(FILE* out, FILE* manifest, char kind, int count, const std::vector<int>& dims,
         const std::vector<T>& values, bool expect_written) {
  qelcuda::cuarray<int> shape;
  qelcuda::cuarray<T> data;
  shape.resize(static_cast<int>(dims.size()));
  for (std::size_t i = 0; i < dims.size(); ++i) shape.data[i] = dims[i];
  if (count < 0) shape.length = count;  // no storage behind a negative count
  data.resize(static_cast<int>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) data.data[i] = values[i];

  const int status = qelcuda::fwrite_ndarray(out, &shape, &data);
  if (count < 0) shape.length = 0;
  const int expected = expect_written ? qelcuda::qelcu_success : qelcuda::qelcu_failure;
  if (status != expected) {
    std::fprintf(stderr, "fwrite_ndarray returned %d for a %c record of count %d, expected %d\n",
                 status, kind, count, expected);
    ++failures;
  }
  if (!expect_written) return;

  std::fprintf(manifest, "%c %d", kind, count);
  if (count > 0) {
    for (int s : dims) std::fprintf(manifest, " %d", s);
  }
  std::fprintf(manifest, " |");
  bool has_elements = count > 0;
  for (int s : dims) has_elements = has_elements && s > 0;
  if (has_elements) {
    for (const T& v : values) std::fprintf(manifest, " %08" PRIx32, bits_of(v));
  }
  std::fprintf(manifest, "\n");
}

std::vector<float> float_range(int n, float scale, float offset) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i) * scale + offset;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ndarray_writer OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  FILE* floats = std::fopen((dir + "/floats.bin").c_str(), "w+b");
  FILE* ints = std::fopen((dir + "/ints.bin").c_str(), "w+b");
  FILE* manifest = std::fopen((dir + "/manifest.txt").c_str(), "w");
  if (floats == nullptr || ints == nullptr || manifest == nullptr) {
    std::fprintf(stderr, "ndarray_writer: cannot create the files in %s\n", dir.c_str());
    return 1;
  }

  // float records
  put<float>(floats, manifest, 'f', 2, {2, 3}, float_range(6, 1.0f, 0.0f), true);
  put<float>(floats, manifest, 'f', 1, {8},
             {float_of(0x7fc00000u), float_of(0xffa00001u), std::numeric_limits<float>::infinity(),
              -std::numeric_limits<float>::infinity(), -0.0f, float_of(0x00000001u),
              std::numeric_limits<float>::max(), std::numeric_limits<float>::min()},
             true);
  put<float>(floats, manifest, 'f', 3, {3, 4, 5}, float_range(60, 0.5f, -7.0f), true);
  put<float>(floats, manifest, 'f', 0, {}, {42.0f}, true);        // 0-d: the count alone
  put<float>(floats, manifest, 'f', 2, {4, 0}, {}, true);
  put<float>(floats, manifest, 'f', 2, {4, -1}, {}, true);
  put<float>(floats, manifest, 'f', 2, {2, 3}, float_range(5, 1.0f, 0.0f), false);  // mismatch
  put<float>(floats, manifest, 'f', 4, {1, 1, 1, 1}, {3.25f}, true);
  put<float>(floats, manifest, 'f', -3, {}, {1.0f}, true);       // negative count
  {
    std::vector<float> noise(257u * 33u);
    std::uint32_t x = 2463534242u;
    for (float& v : noise) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v = float_of(x);
    }
    put<float>(floats, manifest, 'f', 2, {257, 33}, noise, true);
  }
  put<float>(floats, manifest, 'f', 1, {1000}, float_range(1000, 0.001f, 0.0f), true);

  // int records
  put<int>(ints, manifest, 'i', 2, {2, 3}, {0, 1, 2, 3, 4, 5}, true);
  put<int>(ints, manifest, 'i', 1, {5},
           {std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), -1, 0, 1}, true);
  put<int>(ints, manifest, 'i', 0, {}, {7}, true);
  put<int>(ints, manifest, 'i', 2, {3, 0}, {}, true);
  put<int>(ints, manifest, 'i', 2, {2, -5}, {}, true);
  put<int>(ints, manifest, 'i', -1, {}, {9}, true);
  {
    std::vector<int> squares(100);
    for (int i = 0; i < 100; ++i) squares[static_cast<std::size_t>(i)] = i * i - 50;
    put<int>(ints, manifest, 'i', 2, {10, 10}, squares, true);
  }
  put<int>(ints, manifest, 'i', 3, {2, 2, 2}, {8, 7, 6, 5, 4, 3, 2, 1}, true);

  std::fclose(floats);
  std::fclose(ints);
  std::fclose(manifest);
  return failures == 0 ? 0 : 1;
}
