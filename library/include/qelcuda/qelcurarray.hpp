/// @file
/// @brief curarray<T>, a ragged array (N sub-arrays of individual lengths) held on the host
/// and mirrored on one GPU.
///
/// ### Storage contract
/// - The object owns its three host tables (lengths Narr, host sub-array addresses
///   hostarrayptr, device sub-array addresses devarrayptr), every host sub-array, and while
///   the mirror exists the mirror header (devptr), its two device tables and every device
///   sub-array. Host storage comes from the non-throwing array new.
/// - The mirror is a 48-byte device header of the same layout (device, pad, devptr, N, pad,
///   Narr, hostarrayptr, devarrayptr) whose Narr and devarrayptr are device tables and whose
///   devptr and hostarrayptr are null; a kernel given devptr reads N, Narr[i] and writes
///   devarrayptr[i][k]. A static assertion guards the layout.
/// - Transfers are explicit and blocking: curarray_push brings the mirror up to date with
///   the host (reallocating device sub-arrays whose length or address changed, copying every
///   sub-array), curarray_pull brings the host up to date with the mirror (resizing host
///   sub-arrays to the mirror's lengths).
/// - Push, pull, the release of the mirror and the destructor make the array's GPU
///   (`device`) current for their duration and give the caller back the device that was
///   current before. An array with `device` -1 switches nothing.
/// - GPU runtime errors are reported only through cuda_errortrap lines; processing goes on.
/// - Not copyable or movable: the library handles curarray objects through pointers.
///
/// Host functions except the default constructor and the destructor, which also run in
/// device code (there the destructor only sets the empty state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>

#include "qelcu_backend.hpp"
#include "qelcu_common.hpp"
#include "qelcu_cudafunctions.hpp"

namespace qelcuda {

/// A ragged array: N host sub-arrays of individual lengths, mirrored on one GPU by
/// curarray_device_new, curarray_push and curarray_pull.
///
/// The object owns every table and sub-array on both sides (see qelcurarray.hpp).
/// Not copyable or movable: the library handles curarray objects through pointers.
template <typename T>
class curarray {
 public:
  std::int32_t device;       ///< GPU holding the mirror, -1 when there is none
  curarray<T>* devptr;       ///< device address of the mirror header, or null
  std::int32_t N;            ///< number of sub-arrays
  std::int32_t* Narr;        ///< N lengths
  T** hostarrayptr;          ///< N host sub-array addresses (null in the mirror)
  T** devarrayptr;           ///< N device sub-array addresses

  /// An empty array: no sub-arrays, no mirror (device -1).
  QELCU_HD curarray()
      : device(-1), devptr(nullptr), N(0), Narr(nullptr), hostarrayptr(nullptr),
        devarrayptr(nullptr) {}

  /// Releases the mirror (on its GPU) and every host sub-array and table; in device code it
  /// only sets the empty state.
  QELCU_HD ~curarray() {
#if defined(__CUDA_ARCH__)
    clear_fields();
#else
    host_destroy();
#endif
  }

  curarray(const curarray&) = delete;             ///< not copyable
  curarray& operator=(const curarray&) = delete;  ///< not copyable

  /// Releases every sub-array (and the mirror, if any), then prepares n empty sub-arrays
  /// (n <= 0: none). When a host table cannot be allocated the array is left with no
  /// sub-arrays.
  void resize(int n);

  /// Sets the length of host sub-array j to n (<= 0 releases it); kept elements stay, new
  /// ones are zero. Nothing happens for j outside 0 .. N-1, for an unchanged length, or when
  /// the host allocation fails. The mirror is untouched until the next push.
  void resize_array(int j, int n);

  /// Forgets every field without releasing anything (used for host images of a device
  /// header, which name device memory).
  QELCU_HD void clear_fields() {
    device = -1;
    devptr = nullptr;
    N = 0;
    Narr = nullptr;
    hostarrayptr = nullptr;
    devarrayptr = nullptr;
  }

 private:
  void host_destroy();
  void release_host_storage();
};

static_assert(sizeof(curarray<int>) == 48, "curarray header must be 48 bytes");
static_assert(offsetof(curarray<int>, device) == 0, "curarray layout");
static_assert(offsetof(curarray<int>, devptr) == 8, "curarray layout");
static_assert(offsetof(curarray<int>, N) == 16, "curarray layout");
static_assert(offsetof(curarray<int>, Narr) == 24, "curarray layout");
static_assert(offsetof(curarray<int>, hostarrayptr) == 32, "curarray layout");
static_assert(offsetof(curarray<int>, devarrayptr) == 40, "curarray layout");

/// Builds the mirror on the current GPU (releasing an existing one first) and records that
/// GPU in a->device.
///
/// qelcu_success, or qelcu_failure for a null array, when the current device cannot be read
/// or a device allocation or copy fails (everything built is then released, devptr null).
template <typename T>
int curarray_device_new(curarray<T>* a);

/// Host to mirror. Requires an existing mirror whose tables have N entries.
///
/// Ends with `cuda_errortrap("curarray_push cuda error:")`. qelcu_failure for a null array,
/// no mirror, a failed scratch allocation, or a sub-array whose device block could not be
/// allocated or written; otherwise qelcu_success. A sub-array without a device block is
/// mirrored with length 0, so a pull that follows such a failed push empties it on the host:
/// push again before pulling.
template <typename T>
int curarray_push(curarray<T>* a);

/// Mirror to host, resizing host sub-arrays to the mirror's lengths.
///
/// With cuda_errortrap checkpoints `dbg1`, `dbg2`, `dbg3` and `%d dbg %d` per copied
/// sub-array. Same results as curarray_push.
template <typename T>
int curarray_pull(curarray<T>* a);

/// Releases the mirror (device -1, devptr null); does nothing when there is none. Returns
/// qelcu_success.
template <typename T>
int curarray_device_delete(curarray<T>* a);

namespace curarray_detail {

// Makes DEVICE current for the lifetime of the object and restores the device that was
// current before. Does nothing for a negative DEVICE or when the current device cannot be
// read.
class device_scope {
 public:
  explicit device_scope(int device) {
    if (device < 0) return;
    int current = 0;
    if (cudaGetDevice(&current) != cudaSuccess) return;
    previous_ = current;
    switched_ = true;
    cudaSetDevice(device);
  }
  ~device_scope() {
    if (switched_) cudaSetDevice(previous_);
  }
  device_scope(const device_scope&) = delete;
  device_scope& operator=(const device_scope&) = delete;

 private:
  int previous_ = 0;
  bool switched_ = false;
};

// A host image of a device header; its fields are forgotten before it goes out of scope, so
// it never releases device addresses as host storage.
template <typename T>
struct header_image {
  curarray<T> header;
  header_image() = default;
  header_image(const header_image&) = delete;
  header_image& operator=(const header_image&) = delete;
  ~header_image() { header.clear_fields(); }
};

// Non-throwing scratch array released at scope exit.
template <typename U>
struct scratch {
  U* data;
  explicit scratch(int n) : data(n > 0 ? new (std::nothrow) U[n]() : nullptr) {}
  ~scratch() { delete[] data; }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
};

// The mirror as the device holds it, read by a push and a pull: the header image, read on
// construction, and host scratch of n entries for the address and length tables, which
// read_tables fills from the device tables the header names.
template <typename T>
struct mirror_snapshot {
  header_image<T> image;
  bool header_read;
  scratch<T*> addresses;
  scratch<std::int32_t> lengths;

  mirror_snapshot(const curarray<T>* a, int n)
      : header_read(cudaMemcpy(&image.header, a->devptr, sizeof(curarray<T>),
                               cudaMemcpyDeviceToHost) == cudaSuccess),
        addresses(n),
        lengths(n) {}
  bool has_scratch(int n) const {
    return n <= 0 || (addresses.data != nullptr && lengths.data != nullptr);
  }
  bool read_tables(int n) {
    return cudaMemcpy(addresses.data, image.header.devarrayptr, sizeof(T*) * n,
                      cudaMemcpyDeviceToHost) == cudaSuccess &&
           cudaMemcpy(lengths.data, image.header.Narr, sizeof(std::int32_t) * n,
                      cudaMemcpyDeviceToHost) == cudaSuccess;
  }
};

}  // namespace curarray_detail

template <typename T>
void curarray<T>::release_host_storage() {
  for (int j = 0; j < N; ++j) {
    if (hostarrayptr != nullptr) {
      delete[] hostarrayptr[j];
      hostarrayptr[j] = nullptr;
    }
    if (devarrayptr != nullptr) devarrayptr[j] = nullptr;
    if (Narr != nullptr) Narr[j] = 0;
  }
  delete[] Narr;
  delete[] hostarrayptr;
  delete[] devarrayptr;
  Narr = nullptr;
  hostarrayptr = nullptr;
  devarrayptr = nullptr;
  N = 0;
}

template <typename T>
void curarray<T>::host_destroy() {
  {
    curarray_detail::device_scope scope(device);
    if (devptr != nullptr) curarray_device_delete(this);
    device = -1;
    release_host_storage();
  }
  clear_fields();
}

template <typename T>
void curarray<T>::resize(int n) {
  if (devptr != nullptr) curarray_device_delete(this);
  release_host_storage();
  if (n <= 0) return;
  std::int32_t* lengths = new (std::nothrow) std::int32_t[n];
  T** host = new (std::nothrow) T*[n];
  T** dev = new (std::nothrow) T*[n];
  if (lengths == nullptr || host == nullptr || dev == nullptr) {
    delete[] lengths;
    delete[] host;
    delete[] dev;
    return;
  }
  for (int j = 0; j < n; ++j) {
    lengths[j] = 0;
    host[j] = nullptr;
    dev[j] = nullptr;
  }
  Narr = lengths;
  hostarrayptr = host;
  devarrayptr = dev;
  N = n;
}

template <typename T>
void curarray<T>::resize_array(int j, int n) {
  if (j < 0 || j >= N || Narr[j] == n) return;
  if (n <= 0) {
    delete[] hostarrayptr[j];
    hostarrayptr[j] = nullptr;
    Narr[j] = 0;
    return;
  }
  T* block = new (std::nothrow) T[n];
  if (block == nullptr) return;
  const int old = Narr[j];
  T* previous = hostarrayptr[j];
  int k = 0;
  if (previous != nullptr) {
    for (; k < old && k < n; ++k) block[k] = previous[k];
  }
  for (; k < n; ++k) block[k] = T(0);
  delete[] previous;
  hostarrayptr[j] = block;
  Narr[j] = n;
}

template <typename T>
int curarray_device_new(curarray<T>* a) {
  if (a == nullptr) return qelcu_failure;
  if (a->devptr != nullptr) curarray_device_delete(a);

  int current = 0;
  if (cudaGetDevice(&current) != cudaSuccess) return qelcu_failure;
  a->device = current;

  const int n = a->N;
  curarray_detail::header_image<T> image;
  image.header.device = a->device;
  image.header.devptr = nullptr;
  image.header.N = n;
  image.header.hostarrayptr = nullptr;

  bool ok = true;
  if (n > 0) {
    std::int32_t* lengths = nullptr;
    ok = cudaMalloc(&lengths, sizeof(std::int32_t) * n) == cudaSuccess;
    if (ok) {
      image.header.Narr = lengths;
      ok = cudaMemcpy(lengths, a->Narr, sizeof(std::int32_t) * n, cudaMemcpyHostToDevice) ==
           cudaSuccess;
    }
  }
  for (int j = 0; j < n; ++j) {
    if (a->devarrayptr[j] != nullptr) cudaFree(a->devarrayptr[j]);
    a->devarrayptr[j] = nullptr;
    if (ok && a->Narr[j] > 0) {
      const std::size_t bytes = sizeof(T) * static_cast<std::size_t>(a->Narr[j]);
      T* block = nullptr;
      if (cudaMalloc(&block, bytes) != cudaSuccess) {
        ok = false;
      } else {
        a->devarrayptr[j] = block;
        ok = cudaMemcpy(block, a->hostarrayptr[j], bytes, cudaMemcpyHostToDevice) == cudaSuccess;
      }
    }
  }
  if (ok && n > 0) {
    T** addresses = nullptr;
    ok = cudaMalloc(&addresses, sizeof(T*) * n) == cudaSuccess;
    if (ok) {
      image.header.devarrayptr = addresses;
      ok = cudaMemcpy(addresses, a->devarrayptr, sizeof(T*) * n, cudaMemcpyHostToDevice) ==
           cudaSuccess;
    }
  }
  if (ok) {
    curarray<T>* header = nullptr;
    ok = cudaMalloc(&header, sizeof(curarray<T>)) == cudaSuccess;
    if (ok) {
      a->devptr = header;
      ok = cudaMemcpy(header, &image.header, sizeof(curarray<T>), cudaMemcpyHostToDevice) ==
           cudaSuccess;
    }
  }
  if (ok) return qelcu_success;

  // Unwind: no half-built mirror survives.
  for (int j = 0; j < n; ++j) {
    if (a->devarrayptr[j] != nullptr) cudaFree(a->devarrayptr[j]);
    a->devarrayptr[j] = nullptr;
  }
  if (image.header.devarrayptr != nullptr) cudaFree(image.header.devarrayptr);
  if (image.header.Narr != nullptr) cudaFree(image.header.Narr);
  if (a->devptr != nullptr) cudaFree(a->devptr);
  a->devptr = nullptr;
  return qelcu_failure;
}

template <typename T>
int curarray_push(curarray<T>* a) {
  if (a == nullptr || a->devptr == nullptr) return qelcu_failure;
  curarray_detail::device_scope scope(a->device);

  const int n = a->N;
  curarray_detail::mirror_snapshot<T> mirror(a, n);
  if (!mirror.has_scratch(n)) return qelcu_failure;
  curarray<T>& header = mirror.image.header;
  T** const addresses = mirror.addresses.data;
  std::int32_t* const lengths = mirror.lengths.data;
  const bool ok = mirror.header_read && (n <= 0 || mirror.read_tables(n));
  if (!ok) {
    // Without the mirror's tables nothing can be matched: change nothing.
    cuda_errortrap("curarray_push cuda error:");
    return qelcu_failure;
  }

  bool complete = true;
  for (int j = 0; j < n; ++j) {
    const int len = a->Narr[j];
    if (len != lengths[j] || a->devarrayptr[j] != addresses[j]) {
      if (addresses[j] != nullptr) cudaFree(addresses[j]);
      addresses[j] = nullptr;
      a->devarrayptr[j] = nullptr;
      lengths[j] = 0;
      if (len > 0) {
        T* block = nullptr;
        if (cudaMalloc(&block, sizeof(T) * static_cast<std::size_t>(len)) == cudaSuccess) {
          a->devarrayptr[j] = block;
          addresses[j] = block;
          lengths[j] = len;
        } else {
          complete = false;
        }
      }
    }
    // A sub-array whose device block could not be allocated is mirrored with length 0, so
    // that no kernel is handed a length without storage.
    if (len > 0 && a->devarrayptr[j] != nullptr &&
        cudaMemcpy(a->devarrayptr[j], a->hostarrayptr[j],
                   sizeof(T) * static_cast<std::size_t>(len), cudaMemcpyHostToDevice) !=
            cudaSuccess) {
      complete = false;
    }
  }

  header.device = a->device;
  header.devptr = nullptr;
  header.N = n;
  header.hostarrayptr = nullptr;
  // The device tables are the only record of which blocks the mirror holds now: a write
  // that is lost would leave it naming blocks this push already released.
  if (n > 0) {
    memcpy_retry_once(header.Narr, lengths, sizeof(std::int32_t) * n, cudaMemcpyHostToDevice);
    memcpy_retry_once(header.devarrayptr, a->devarrayptr, sizeof(T*) * n,
                      cudaMemcpyHostToDevice);
  }
  memcpy_retry_once(a->devptr, &header, sizeof(curarray<T>), cudaMemcpyHostToDevice);
  cuda_errortrap("curarray_push cuda error:");
  return complete ? qelcu_success : qelcu_failure;
}

template <typename T>
int curarray_pull(curarray<T>* a) {
  if (a == nullptr || a->devptr == nullptr) return qelcu_failure;
  curarray_detail::device_scope scope(a->device);
  cuda_errortrap("dbg1");

  const int n = a->N;
  curarray_detail::mirror_snapshot<T> mirror(a, n);
  if (!mirror.has_scratch(n)) return qelcu_failure;
  cuda_errortrap("dbg2");
  // Without the mirror's tables the host is left as it is.
  if (!mirror.header_read) return qelcu_failure;
  const bool ok = n <= 0 || mirror.read_tables(n);
  const std::int32_t* const lengths = mirror.lengths.data;
  T* const* const addresses = mirror.addresses.data;
  cuda_errortrap("dbg3");
  if (!ok) return qelcu_failure;

  for (int j = 0; j < n; ++j) {
    const int m = lengths[j];
    a->devarrayptr[j] = addresses[j];
    if (a->Narr[j] != m) {
      delete[] a->hostarrayptr[j];
      a->hostarrayptr[j] = nullptr;
      a->Narr[j] = 0;
      if (m > 0) {
        a->hostarrayptr[j] = new (std::nothrow) T[m];
        if (a->hostarrayptr[j] != nullptr) a->Narr[j] = m;
      }
    }
    if (a->hostarrayptr[j] != nullptr && a->devarrayptr[j] != nullptr) {
      cudaMemcpy(a->hostarrayptr[j], a->devarrayptr[j], sizeof(T) * static_cast<std::size_t>(m),
                 cudaMemcpyDeviceToHost);
      char label[50];
      std::snprintf(label, sizeof(label), "%d dbg %d", j, a->Narr[j]);
      cuda_errortrap(label);
    }
  }
  return qelcu_success;
}

template <typename T>
int curarray_device_delete(curarray<T>* a) {
  if (a == nullptr || a->devptr == nullptr) return qelcu_success;
  {
    curarray_detail::device_scope scope(a->device);
    curarray_detail::header_image<T> image;
    if (memcpy_retry_once(&image.header, a->devptr, sizeof(curarray<T>),
                          cudaMemcpyDeviceToHost) != cudaSuccess) {
      image.header.clear_fields();
    }
    for (int j = 0; j < a->N; ++j) {
      if (a->devarrayptr[j] != nullptr) {
        cudaFree(a->devarrayptr[j]);
        a->devarrayptr[j] = nullptr;
      }
    }
    if (image.header.devarrayptr != nullptr) cudaFree(image.header.devarrayptr);
    if (image.header.Narr != nullptr) cudaFree(image.header.Narr);
    cudaFree(a->devptr);
    a->device = -1;
    a->devptr = nullptr;
  }
  return qelcu_success;
}

/// Self-test of the mirror: 100 sub-arrays resized, pushed, filled by a kernel and pulled;
/// prints the first five sizes twice (5 5 5 5 5, then 0 1 2 3 4). Returns the result of the
/// final cuda_errortrap (0 when no GPU error was pending).
int test_qelcurarray1();

/// Thread i (grid stride) writes k into element k of every sub-array i of the mirror.
QELCU_KERNEL void test_qelcurarray1_kf1(curarray<int>* a);

}  // namespace qelcuda
