// The backend seam: the one header that knows whether the library is compiled by nvcc
// against the real CUDA runtime or by the host compiler against cpurt, the project's CPU
// stand-in for that runtime. Everything above it is the same text for both backends.
//
//   QELCU_HD            host-and-device function
//   QELCU_KERNEL        kernel entry point (returns void, launched with launch_kernel)
//   QELCU_DEVCONST      a namespace-scope constant that device code reads as well
//   launch_kernel(blocks, threads, kernel, args...)
//                       one-dimensional launch on the default stream, no dynamic shared
//                       memory; errors show in cudaGetLastError as with the <<< >>> syntax
//
// Device-only code paths are chosen with the compiler's own __CUDA_ARCH__, nowhere else.
#pragma once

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
#endif

}  // namespace qelcuda

#else  // cpu backend

#include <cpurt/cuda_runtime.hpp>

#define QELCU_HD
#define QELCU_KERNEL
#define QELCU_DEVCONST

namespace qelcuda {

template <typename... Params, typename... Args>
inline void launch_kernel(int blocks, int threads, void (*kernel)(Params...), Args&&... args) {
  cpurt::launch(dim3(static_cast<unsigned>(blocks)), dim3(static_cast<unsigned>(threads)), kernel,
                std::forward<Args>(args)...);
}

}  // namespace qelcuda

#endif
