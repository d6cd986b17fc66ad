/// @file
/// @brief cuarray<T>, the library's minimal owning array (a 32-bit length and a pointer),
/// which can build a copy of itself in device memory, and fwrite_ndarray, the writer of the
/// ndarray record format.
///
/// ### Storage contract
/// - A host cuarray owns its host storage (array new / array delete). It never releases
///   device memory: a device copy (a 16-byte header in device memory whose data points to a
///   device block of length elements) belongs to whoever holds the device pointer and is
///   released with device_free.
/// - The header is copied byte for byte between host and device, so its layout is fixed:
///   length (4 bytes), 4 bytes of padding, data (8 bytes). A static assertion guards it.
/// - cuarray is move-only: a copy could release the same storage twice.
/// - Every transfer is a blocking runtime copy; when a call returns its copy is complete.
///   A host image of a device header is reset to empty before it goes out of scope, so its
///   destructor never applies array delete to a device address.
///
/// ### Transfer statuses of _device_send_overwrite
/// | status | meaning |
/// |---|---|
/// | 1 | device copy built |
/// | -1 | header allocation failed (host array with storage), or a null devptr |
/// | -2 | element storage allocation failed |
/// | -3 | a copy to the device failed (header or elements of a host array with storage) |
/// | -4 | host array without storage: *either* its header allocation failed *or* the copy of its (empty) header to the device failed; the code does not tell the two apart |
///
/// Every failure releases the device blocks the call allocated and leaves the caller's device
/// pointer null. The codes are kept as they are, -4 with its two causes, since callers may
/// rely on them.
///
/// ### ndarray record
/// Native byte order, no padding: int32 d, then d int32 sizes, then the elements in the order
/// of the data array. A record with d <= 0 is the count alone; a record with a size <= 0 has
/// no elements. The @ref ndarray page describes the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "qelcu_backend.hpp"
#include "qelcu_common.hpp"
#include "qelcu_cudafunctions.hpp"

namespace qelcuda {

/// The library's minimal owning array: a 32-bit length and a pointer, with a device copy of
/// itself on demand.
///
/// A host cuarray owns its host storage; its device copy (see qelcuarray.hpp)
/// belongs to whoever holds the device pointer. Move-only.
template <typename T>
class cuarray {
 public:
  std::int32_t length;  ///< number of elements
  T* data;              ///< the elements, or null when there are none

  /// An empty array: length 0, no storage.
  QELCU_HD cuarray() : length(0), data(nullptr) {}
  /// An array of n value-initialised elements (zeros for arithmetic T); n <= 0 gives an
  /// empty array. Host only; a failed allocation propagates std::bad_alloc.
  explicit cuarray(int n) : length(0), data(nullptr) { resize(n); }
  /// Releases the host storage (in device code, the device heap's block); never device
  /// memory of a device copy.
  QELCU_HD ~cuarray() { release_storage(); }

  cuarray(const cuarray&) = delete;             ///< not copyable: a copy could release twice
  cuarray& operator=(const cuarray&) = delete;  ///< not copyable: a copy could release twice

  /// @name Moves
  ///@{

  /// Takes over the other array's storage and leaves it empty; a move assignment releases
  /// this array's own storage first.
  QELCU_HD cuarray(cuarray&& other) noexcept : length(other.length), data(other.data) {
    other.length = 0;
    other.data = nullptr;
  }
  QELCU_HD cuarray& operator=(cuarray&& other) noexcept {
    if (this != &other) {
      release_storage();
      length = other.length;
      data = other.data;
      other.length = 0;
      other.data = nullptr;
    }
    return *this;
  }
  ///@}

  /// Sets the length to n: shrinking keeps the first n elements, growing keeps every element
  /// and appends value-initialised ones, n <= 0 releases the storage. A failed allocation
  /// propagates std::bad_alloc and leaves the array unchanged.
  void resize(int n);

  /// Builds a fresh device copy into *devptr, releasing the copy *devptr names first.
  ///
  /// Returns one of the transfer statuses listed in qelcuarray.hpp: 1 when the copy is
  /// built, -1 for a null devptr or when the header allocation fails (array with storage), -2
  /// when the element allocation fails, -3 when a copy to the device fails (array with
  /// storage), -4 for an array without storage whose header could not be allocated *or*
  /// whose header copy failed (two causes, one code). Every failure releases what the call
  /// allocated and leaves *devptr null.
  int _device_send_overwrite(cuarray<T>** devptr);

  /// Refreshes the elements of the existing device copy in place when its length equals this
  /// array's length, otherwise (or when *devptr is null, or this array is empty) rebuilds it
  /// with _device_send_overwrite and returns its status.
  ///
  /// In-place refresh: 1 on success, -1 when the element copy fails; -1 as well for a null
  /// devptr.
  int device_send(cuarray<T>** devptr);

  /// Releases the device copy *devptr names (elements and header) and sets *devptr to null.
  void device_free(cuarray<T>** devptr);

  /// @name Element access
  /// Unchecked, as for a plain pointer: i must lie in [0, length).
  ///@{
  QELCU_HD T& operator[](int i) { return data[i]; }
  QELCU_HD const T& operator[](int i) const { return data[i]; }
  QELCU_HD T* begin() { return data; }
  QELCU_HD T* end() { return data + length; }
  QELCU_HD const T* begin() const { return data; }
  QELCU_HD const T* end() const { return data + length; }
  /// The number of elements, as a std::size_t (length itself is the 32-bit count).
  QELCU_HD std::size_t size() const { return static_cast<std::size_t>(length); }
  ///@}

 private:
  QELCU_HD void release_storage() {
    if (data != nullptr) {
#if defined(__CUDA_ARCH__)
      free(data);
#else
      delete[] data;
#endif
    }
    data = nullptr;
    length = 0;
  }

  // Forgets a device address held in a host image without releasing it.
  QELCU_HD void reset_image() {
    length = 0;
    data = nullptr;
  }
};

static_assert(sizeof(cuarray<float>) == 16, "cuarray header must be 16 bytes");
static_assert(offsetof(cuarray<float>, length) == 0, "cuarray::length must come first");
static_assert(offsetof(cuarray<float>, data) == 8, "cuarray::data must sit at byte 8");
static_assert(sizeof(cuarray<double>) == 16, "cuarray header must be 16 bytes");

template <typename T>
void cuarray<T>::resize(int n) {
  if (n == length) return;
  if (n <= 0) {
    release_storage();
    return;
  }
  T* block = new T[static_cast<std::size_t>(n)];
  const T fill{};
  if (data != nullptr) {
    const int keep = length < n ? length : n;
    for (int i = 0; i < keep; ++i) block[i] = data[i];
    for (int i = keep; i < n; ++i) block[i] = fill;
    delete[] data;
  } else {
    for (int i = 0; i < n; ++i) block[i] = fill;
  }
  data = block;
  length = n;
}

template <typename T>
void cuarray<T>::device_free(cuarray<T>** devptr) {
  if (devptr == nullptr || *devptr == nullptr) return;
  cuarray<T> image;
  if (memcpy_retry_once(&image, *devptr, sizeof(cuarray<T>), cudaMemcpyDeviceToHost) !=
      cudaSuccess) {
    image.reset_image();
  }
  if (image.data != nullptr) cudaFree(image.data);
  cudaFree(*devptr);
  *devptr = nullptr;
  image.reset_image();
}

template <typename T>
int cuarray<T>::_device_send_overwrite(cuarray<T>** devptr) {
  if (devptr == nullptr) return -1;
  if (*devptr != nullptr) device_free(devptr);

  cuarray<T> image;
  if (length >= 0 && data != nullptr) {
    if (cudaMalloc(devptr, sizeof(cuarray<T>)) != cudaSuccess) {
      *devptr = nullptr;
      return -1;
    }
    const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(T);
    T* elements = nullptr;
    if (cudaMalloc(&elements, bytes) != cudaSuccess) {
      cudaFree(*devptr);
      *devptr = nullptr;
      return -2;
    }
    image.length = length;
    image.data = elements;
    const cudaError_t header_copy =
        cudaMemcpy(*devptr, &image, sizeof(cuarray<T>), cudaMemcpyHostToDevice);
    image.reset_image();
    if (header_copy != cudaSuccess ||
        cudaMemcpy(elements, data, bytes, cudaMemcpyHostToDevice) != cudaSuccess) {
      cudaFree(elements);
      cudaFree(*devptr);
      *devptr = nullptr;
      return -3;
    }
    return 1;
  }

  if (cudaMalloc(devptr, sizeof(cuarray<T>)) != cudaSuccess) {
    *devptr = nullptr;
    return -4;
  }
  if (cudaMemcpy(*devptr, &image, sizeof(cuarray<T>), cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaFree(*devptr);
    *devptr = nullptr;
    return -4;
  }
  return 1;
}

template <typename T>
int cuarray<T>::device_send(cuarray<T>** devptr) {
  if (devptr == nullptr) return -1;
  if (*devptr == nullptr) return _device_send_overwrite(devptr);

  cuarray<T> image;
  if (cudaMemcpy(&image, *devptr, sizeof(cuarray<T>), cudaMemcpyDeviceToHost) != cudaSuccess) {
    image.reset_image();
    return _device_send_overwrite(devptr);
  }
  if (length <= 0 || data == nullptr || image.length != length || image.data == nullptr) {
    image.reset_image();
    return _device_send_overwrite(devptr);
  }
  T* elements = image.data;
  image.reset_image();
  const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(T);
  return cudaMemcpy(elements, data, bytes, cudaMemcpyHostToDevice) == cudaSuccess ? 1 : -1;
}

/// Number of elements an ndarray record of this shape holds: 1 for no dimensions, 0 once a
/// size is 0 or negative, INT64_MAX instead of an overflow (no buffer matches such a shape).
std::int64_t ndarray_element_count(const cuarray<int>& shape);

/// The same count for the d sizes at shape (d <= 0: no dimensions).
std::int64_t ndarray_element_count(const int* shape, int d);

/// Writes one ndarray record (shape, then elements) to fp with at most three block writes.
///
/// qelcu_success after a complete record; qelcu_failure for a null stream, null arrays, a
/// size mismatch (nothing written) or a short write. The stream is flushed after the record
/// so that a full disk shows in the result; it is neither opened nor closed here. Provided for
/// float and int elements. The format is described on the @ref ndarray page.
template <typename T>
int fwrite_ndarray(FILE* fp, const cuarray<int>* shape, const cuarray<T>* data);

/// Writes one ndarray record from plain memory: the d sizes at shape, then the count
/// elements at data, which must number as many as the shape holds (a `std::vector` passes as
/// `v.data(), v.size()`).
///
/// The same record, results and messages as the cuarray form (d <= 0 writes the count
/// alone); qelcu_failure as well, with nothing written, for d > 0 with a null shape or
/// count > 0 with null data. Provided for float and int elements.
template <typename T>
int fwrite_ndarray(FILE* fp, const int* shape, int d, const T* data, std::int64_t count);

/// @cond QELCU_INTERNAL
extern template int fwrite_ndarray<float>(FILE*, const cuarray<int>*, const cuarray<float>*);
extern template int fwrite_ndarray<int>(FILE*, const cuarray<int>*, const cuarray<int>*);
extern template int fwrite_ndarray<float>(FILE*, const int*, int, const float*, std::int64_t);
extern template int fwrite_ndarray<int>(FILE*, const int*, int, const int*, std::int64_t);
/// @endcond

/// Self-test: sizes a float array of 100 elements 0..99, prints its length, the status of its
/// device copy and the sum computed on the GPU (4950).
void test_cuarray();

/// Sums a on the GPU by one thread in index order through a device copy; prints the status
/// of the transfer (`error: res=%d`).
float test_cuarray_sum(cuarray<float>* a);

/// One thread: *result = 0, then adds a->data[0 .. length-1] in order, storing each sum.
QELCU_KERNEL void test_cuarray_sum_kf(cuarray<float>* a, float* result);

}  // namespace qelcuda
