// qelcuarray: the ndarray writer and the cuarray self-test.
#include <qelcuda/qelcuarray.hpp>

#include <cstdint>
#include <cstdio>

namespace qelcuda {

std::int64_t ndarray_element_count(const int* shape, int d) {
  std::int64_t count = 1;
  for (int i = 0; i < d; ++i) {
    const int s = shape[i];
    if (s <= 0) {
      count = 0;
    } else if (count > INT64_MAX / s) {
      count = INT64_MAX;
    } else {
      count *= s;
    }
  }
  return count;
}

std::int64_t ndarray_element_count(const cuarray<int>& shape) {
  return ndarray_element_count(shape.data, shape.length);
}

template <typename T>
int fwrite_ndarray(FILE* fp, const int* shape, int d, const T* data, std::int64_t count) {
  if (fp == nullptr) {
    std::printf("fwrite_ndarray: fp=NULL\n");
    return qelcu_failure;
  }
  if ((d > 0 && shape == nullptr) || (count > 0 && data == nullptr)) return qelcu_failure;

  const std::int64_t expected = ndarray_element_count(shape, d);
  if (count != expected) {
    std::printf("fwrite_ndarray: buffer is size %ld, while shape is size %ld\n",
                static_cast<long>(count), static_cast<long>(expected));
    return qelcu_failure;
  }

  const std::int32_t dims = d;
  bool complete = std::fwrite(&dims, sizeof(dims), 1, fp) == 1;
  if (d > 0) {
    const std::size_t nd = static_cast<std::size_t>(d);
    complete = std::fwrite(shape, sizeof(int), nd, fp) == nd && complete;
    if (count != 0) {
      const std::size_t ne = static_cast<std::size_t>(count);
      complete = std::fwrite(data, sizeof(T), ne, fp) == ne && complete;
    }
  }
  if (std::fflush(fp) != 0) complete = false;
  if (!complete) return qelcu_failure;
  return qelcu_success;
}

template <typename T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* data) {
  if (fp == nullptr) {
    std::printf("fwrite_ndarray: fp=NULL\n");
    return qelcu_failure;
  }
  if (shape == nullptr || data == nullptr) return qelcu_failure;
  return fwrite_ndarray(fp, shape->data, shape->length, data->data,
                        static_cast<std::int64_t>(data->length));
}

template int fwrite_ndarray<float>(FILE*, const int*, int, const float*, std::int64_t);
template int fwrite_ndarray<int>(FILE*, const int*, int, const int*, std::int64_t);
template int fwrite_ndarray<float>(FILE*, const cuarray<int>*, const cuarray<float>*);
template int fwrite_ndarray<int>(FILE*, const cuarray<int>*, const cuarray<int>*);

QELCU_KERNEL void test_cuarray_sum_kf(cuarray<float>* a, float* result) {
  *result = 0.0f;
  for (int i = 0; i < a->length; ++i) *result = *result + a->data[i];
}

float test_cuarray_sum(cuarray<float>* a) {
  float* dresult = nullptr;
  cuarray<float>* dcopy = nullptr;
  const bool have_result = cudaMalloc(&dresult, sizeof(float)) == cudaSuccess;

  const int res = a->device_send(&dcopy);
  std::printf("error: res=%d\n", res);

  // Without a complete device copy and a result slot the kernel would dereference null;
  // the failed allocation's error is then the one reported below.
  if (have_result && res == 1) {
    launch_kernel(1, 1, test_cuarray_sum_kf, dcopy, dresult);
    cudaDeviceSynchronize();
  }
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) std::printf("test_cuarray_sum Error: %s\n", cudaGetErrorString(err));

  float sum = 0.0f;
  if (have_result) cudaMemcpy(&sum, dresult, sizeof(float), cudaMemcpyDeviceToHost);
  a->device_free(&dcopy);
  cudaFree(dresult);
  return sum;
}

void test_cuarray() {
  cuarray<float> q1;
  q1.resize(100);
  for (int i = 0; i < 100; ++i) q1.data[i] = static_cast<float>(i);
  std::printf("q1.length=%d\n", q1.length);
  std::printf("sum of array: %1.6g\n", test_cuarray_sum(&q1));
}

}  // namespace qelcuda
