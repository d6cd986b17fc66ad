// qelcurandom_tests1: the random-number self-test suites.
#include <qelcuda/qelcurandom_tests1.hpp>

#include <cmath>
#include <cstdio>

#include <qelcuda/qelcu_backend.hpp>
#include <qelcuda/qelcu_util.hpp>
#include <qelcuda/qelcuarray.hpp>
#include <qelcuda/qelcurandom1.hpp>
#include <qelcuda/qelcurandom1_dbuff.hpp>
#include <qelcuda/qelcurandom1_hbuff.hpp>

namespace qelcuda::random {

namespace {

constexpr int kSide = 4096;
constexpr int kElements = kSide * kSide;
constexpr int kStatDraws = 100000;

void square_shape(cuarray<int>* shape) {
  shape->resize(2);
  shape->data[0] = kSide;
  shape->data[1] = kSide;
}

// One buffer test: FILL(host buffer) or, with a device buffer, FILL(device buffer) followed
// by the copy back; then the record is written.
template <typename T, typename Fill>
void buffer_test(const char* path, const char* time_format, bool on_device, const Fill& fill) {
  FILE* fp = std::fopen(path, "w+b");
  cuarray<T> buffer;
  buffer.resize(kElements);
  cuarray<int> shape;
  square_shape(&shape);
  const std::size_t bytes = static_cast<std::size_t>(kElements) * sizeof(T);

  T* dbuffer = nullptr;
  if (on_device && cudaMalloc(&dbuffer, bytes) != cudaSuccess) dbuffer = nullptr;

  const double t0 = util::time_msec();
  fill(on_device ? dbuffer : buffer.data);
  std::printf(time_format, util::time_msec() - t0);

  // Without a device buffer the fill has reported the runtime's error; there is nothing to
  // copy back and the record holds the zeroed host buffer.
  if (dbuffer != nullptr) cudaMemcpy(buffer.data, dbuffer, bytes, cudaMemcpyDeviceToHost);

  // A file that could not be opened, a short write (a full disk) and a failed close are
  // all reported with the same line.
  const bool written = fwrite_ndarray(fp, &shape, &buffer) == qelcu_success;
  const bool closed = fp != nullptr && std::fclose(fp) == 0;
  if (!written || !closed) std::printf("qelcurand_tests2_1 error: could not write %s\n", path);

  if (dbuffer != nullptr) cudaFree(dbuffer);
}

// The normal-draw statistics from seed 2: kStatDraws draws after two that seed the extremes
// and the deltas, every sum accumulated in T; each statistic is printed with FORMAT.
template <typename T>
void normal_statistics(const char* name, const char* format, T (*draw)(xs64ss_state*)) {
  rand_seed(2);
  std::printf("from seed %u...\n", 2u);
  const T a = draw(nullptr);
  const T b = draw(nullptr);
  T mn = a;
  T mx = a;
  T mindelta = std::fabs(b - a);
  T maxdelta = mindelta;
  T prev = b;
  T sum = T(0);
  T sumsq = T(0);
  for (int i = 0; i < kStatDraws; ++i) {
    const T x = draw(nullptr);
    sumsq = x * x + sumsq;
    if (x > mx) mx = x;
    if (x < mn) mn = x;
    sum = sum + x;
    const T d = std::fabs(x - prev);
    if (d > maxdelta) maxdelta = d;
    if (d < mindelta) mindelta = d;
    prev = x;
  }
  const T mean = sum / kStatDraws;
  const T variance = (sumsq - sum * sum / kStatDraws) / kStatDraws;
  const T stdev = std::sqrt(variance);
  std::printf("Statistics for %s N=%d\n", name, kStatDraws);
  const char* const labels[] = {"min", "max", "mean", "stdev", "mindelta", "maxdelta"};
  const T values[] = {mn, mx, mean, stdev, mindelta, maxdelta};
  for (int k = 0; k < 6; ++k) {
    std::printf("\t%s: ", labels[k]);
    std::printf(format, static_cast<double>(values[k]));
    std::printf("\n");
  }
}

}  // namespace

void qelcurand_tests1() {
  std::printf("Random number generator basic function test:\n");
  rand_seed(1);
  std::printf("from seed 1...\n");
  for (int j = 0; j < 10; ++j) std::printf("randui32[%d] = %u\n", j, randui32(nullptr));
  rand_seed(1);
  std::printf("from seed 1...\n");
  for (int j = 0; j < 10; ++j) std::printf("randf[%d] = %1.3f\n", j, randf(nullptr));
  rand_seed(0);
  std::printf("from seed 0...\n");
  for (int j = 0; j < 10; ++j) std::printf("randf[%d] = %1.3f\n", j, rand(nullptr));
  qelcurand_tests1_randstat1();
  qelcurand_tests1_randstat2();
}

void qelcurand_tests1_randstat1() { normal_statistics<float>("randnf()", "%1.3g", randnf); }

void qelcurand_tests1_randstat2() { normal_statistics<double>("randn()", "%1.6g", randn); }

void qelcurand_tests2() {
  qelcurand_tests2_1();
  qelcurand_tests2_2();
  qelcurand_tests2_3();
  qelcurand_tests2_4();
}

void qelcurand_tests2_1() {
  buffer_test<float>("../test_scripts/randf_array.bin", "hbuff_randf execution time: %1.3f msec\n",
                     false, [](float* b) { hbuff_randf(b, kElements, nullptr); });
}

void qelcurand_tests2_2() {
  buffer_test<float>("../test_scripts/randf_array2.bin",
                     "dbuff_randf execution time: %1.3f msec\n", true,
                     [](float* b) { dbuff_randf(b, kElements, nullptr); });
}

void qelcurand_tests2_3() {
  buffer_test<int>("../test_scripts/randint_array.bin",
                   "hbuff_randint execution time: %1.3f msec\n", false,
                   [](int* b) { hbuff_randint(b, kElements, 0, 10, nullptr); });
}

void qelcurand_tests2_4() {
  buffer_test<int>("../test_scripts/randint_array2.bin",
                   "dbuff_randint execution time: %1.3f msec\n", true,
                   [](int* b) { dbuff_randint(b, kElements, 0, 10, nullptr); });
}

}  // namespace qelcuda::random
