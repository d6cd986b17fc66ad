// qelcurandom_tests1: the random-number self-test suites.
#include "qelcurandom_tests1.hpp"

#include <cmath>
#include <cstdio>

#include "qelcu_backend.hpp"
#include "qelcu_util.hpp"
#include "qelcuarray.hpp"
#include "qelcurandom1.hpp"
#include "qelcurandom1_dbuff.hpp"
#include "qelcurandom1_hbuff.hpp"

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

  fwrite_ndarray(fp, &shape, &buffer);
  if (fp == nullptr) std::printf("qelcurand_tests2_1 error: could not write %s", path);

  if (dbuffer != nullptr) cudaFree(dbuffer);
  if (fp != nullptr) std::fclose(fp);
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

void qelcurand_tests1_randstat1() {
  rand_seed(2);
  std::printf("from seed %u...\n", 2u);
  const float a = randnf(nullptr);
  const float b = randnf(nullptr);
  float mn = a;
  float mx = a;
  float mindelta = ::fabsf(b - a);
  float maxdelta = mindelta;
  float prev = b;
  float sum = 0.0f;
  float sumsq = 0.0f;
  for (int i = 0; i < kStatDraws; ++i) {
    const float x = randnf(nullptr);
    sumsq = x * x + sumsq;
    if (x > mx) mx = x;
    if (x < mn) mn = x;
    sum = sum + x;
    const float d = ::fabsf(x - prev);
    if (d > maxdelta) maxdelta = d;
    if (d < mindelta) mindelta = d;
    prev = x;
  }
  const float mean = sum / kStatDraws;
  const float variance = (sumsq - sum * sum / kStatDraws) / kStatDraws;
  const float stdev = ::sqrtf(variance);
  std::printf("Statistics for randnf() N=%d\n", kStatDraws);
  std::printf("\tmin: %1.3g\n", mn);
  std::printf("\tmax: %1.3g\n", mx);
  std::printf("\tmean: %1.3g\n", mean);
  std::printf("\tstdev: %1.3g\n", stdev);
  std::printf("\tmindelta: %1.3g\n", mindelta);
  std::printf("\tmaxdelta: %1.3g\n", maxdelta);
}

void qelcurand_tests1_randstat2() {
  rand_seed(2);
  std::printf("from seed %u...\n", 2u);
  const double a = randn(nullptr);
  const double b = randn(nullptr);
  double mn = a;
  double mx = a;
  double mindelta = ::fabs(b - a);
  double maxdelta = mindelta;
  double prev = b;
  double sum = 0.0;
  double sumsq = 0.0;
  for (int i = 0; i < kStatDraws; ++i) {
    const double x = randn(nullptr);
    sumsq = x * x + sumsq;
    if (x > mx) mx = x;
    if (x < mn) mn = x;
    sum = sum + x;
    const double d = ::fabs(x - prev);
    if (d > maxdelta) maxdelta = d;
    if (d < mindelta) mindelta = d;
    prev = x;
  }
  const double mean = sum / kStatDraws;
  const double variance = (sumsq - sum * sum / kStatDraws) / kStatDraws;
  const double stdev = ::sqrt(variance);
  std::printf("Statistics for randn() N=%d\n", kStatDraws);
  std::printf("\tmin: %1.6g\n", mn);
  std::printf("\tmax: %1.6g\n", mx);
  std::printf("\tmean: %1.6g\n", mean);
  std::printf("\tstdev: %1.6g\n", stdev);
  std::printf("\tmindelta: %1.6g\n", mindelta);
  std::printf("\tmaxdelta: %1.6g\n", maxdelta);
}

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
