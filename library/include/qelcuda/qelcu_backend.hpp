/// @file
/// @brief The backend seam: the one header that knows whether the library is compiled by nvcc
/// against the real CUDA runtime or by the host compiler against cpurt.
///
/// cpurt is the project's CPU stand-in for the CUDA runtime. Everything above this header is
/// the same text for both backends.
///
/// | name | what it is |
/// |---|---|
/// | #QELCU_HD | marks a host-and-device function |
/// | #QELCU_KERNEL | marks a kernel entry point (returns void, launched with launch_kernel()) |
/// | #QELCU_DEVCONST | marks a namespace-scope constant that device code reads as well |
/// | qelcuda::launch_kernel(blocks, threads, kernel, args...) | one-dimensional launch on the default stream, no dynamic shared memory; errors show in cudaGetLastError as with the `<<< >>>` syntax |
/// | qelcuda::launch_kernel(grid, block, shared_bytes, stream, kernel, args...) | the general launch: `dim3` grid and block, dynamic shared memory per block, a stream |
/// | #QELCU_DYNAMIC_SHARED(T, name) | declares, inside a kernel, `name` as the block's dynamic shared memory seen as an array of `T` |
///
/// Device-only code paths are chosen with the compiler's own `__CUDA_ARCH__`, nowhere else.
#pragma once

#include <cstddef>
#include <utility>

#if defined(QELCUDA_BACKEND_CUDA)

#include <cuda_runtime.h>

#define QELCU_HD __host__ __device__
#define QELCU_KERNEL __global__
#define QELCU_DEVCONST __device__

namespace qelcuda {

#if defined(__CUDACC__)
template <typename... Params, typename... Args>
inline void launch_kernel(int blocks, int threads, void (*kernel)(Params...), Args&&... args) {
  kernel<<<static_cast<unsigned>(blocks), static_cast<unsigned>(threads)>>>(
      std::forward<Args>(args)...);
}

template <typename... Params, typename... Args>
inline void launch_kernel(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                          void (*kernel)(Params...), Args&&... args) {
  kernel<<<grid, block, shared_bytes, stream>>>(std::forward<Args>(args)...);
}
#endif

}  // namespace qelcuda

// One untyped extern array for every kernel, so that kernels (and instances of a template)
// may see the dynamic shared memory as arrays of different types.
#define QELCU_DYNAMIC_SHARED(T, name)                                    \
  extern __shared__ __align__(16) unsigned char qelcu_dynamic_shared_[]; \
  T* const name = reinterpret_cast<T*>(qelcu_dynamic_shared_)

#else  // cpu backend

#include <cpurt/cuda_runtime.hpp>

/// Marks a host-and-device function: `__host__ __device__` under nvcc, nothing on the cpu
/// backend.
#define QELCU_HD
/// Marks a kernel entry point: `__global__` under nvcc, nothing on the cpu backend.
#define QELCU_KERNEL
/// Marks a namespace-scope constant that device code reads as well: `__device__` under nvcc,
/// nothing on the cpu backend.
#define QELCU_DEVCONST

namespace qelcuda {

/// Launches `kernel(args...)` on a one-dimensional grid of `blocks` blocks of `threads`
/// threads, on the default stream, without dynamic shared memory. On the cuda backend this is
/// the `<<<blocks, threads>>>` launch; on the cpu backend cpurt validates the launch and runs
/// the grid to completion before returning. A launch error shows in cudaGetLastError as with
/// the `<<< >>>` syntax.
template <typename... Params, typename... Args>
inline void launch_kernel(int blocks, int threads, void (*kernel)(Params...), Args&&... args) {
  cpurt::launch(dim3(static_cast<unsigned>(blocks)), dim3(static_cast<unsigned>(threads)), kernel,
                std::forward<Args>(args)...);
}

/// Launches `kernel(args...)` on a `grid` of `block`-sized blocks (both in up to three
/// dimensions) with `shared_bytes` of dynamic shared memory per block, on `stream` (null: the
/// default stream). On the cuda backend this is the `<<<grid, block, shared_bytes, stream>>>`
/// launch; on the cpu backend cpurt validates it (more than 48 KiB of dynamic shared memory is
/// cudaErrorInvalidValue) and runs the grid before returning. A launch error shows in
/// cudaGetLastError as with the `<<< >>>` syntax.
template <typename... Params, typename... Args>
inline void launch_kernel(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                          void (*kernel)(Params...), Args&&... args) {
  cpurt::launch(grid, block, shared_bytes, stream, kernel, std::forward<Args>(args)...);
}

}  // namespace qelcuda

/// Declares, inside a kernel, `name` as the block's dynamic shared memory (the `shared_bytes`
/// of the launch) seen as an array of `T`, 16-byte aligned: a pointer `T* const name` into the
/// block's `extern __shared__` array under nvcc, into the block's own area on the cpu
/// backend. Its contents are undefined at block start.
#define QELCU_DYNAMIC_SHARED(T, name) T* const name = static_cast<T*>(::cpurt::detail::dynamic_shared())

#endif
