// Runs a host-and-device functor over a table of inputs inside a kernel, so that one table
// of known answers is checked on the host and on the device through the same code.
//
//   struct twice { QELCU_HD double operator()(const double& x) const { return 2 * x; } };
//   std::vector<double> got = qelcuda_test::apply_on_device<double>(inputs, twice{});
//
// In and Out must be trivially copyable; F must be a plain struct whose call operator is
// QELCU_HD (no lambdas: nvcc cannot pass host lambdas to kernels).
#pragma once

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include <qelcuda/qelcu_backend.hpp>

namespace qelcuda_test {

template <typename In, typename Out, typename F>
QELCU_KERNEL void apply_kf(const In* in, Out* out, int n, F f) {
  int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int stride = static_cast<int>(blockDim.x * gridDim.x);
  for (; i < n; i += stride) out[i] = f(in[i]);
}

// The functor applied to every input inside one kernel (4 blocks of 32 threads); the test
// fails (and an empty vector comes back) if any runtime call fails.
template <typename Out, typename In, typename F>
std::vector<Out> apply_on_device(const std::vector<In>& in, F f) {
  static_assert(std::is_trivially_copyable<In>::value, "inputs cross to the device by copy");
  static_assert(std::is_trivially_copyable<Out>::value, "outputs cross to the host by copy");
  const int n = static_cast<int>(in.size());
  std::vector<Out> out(in.size());
  if (n == 0) return out;
  In* d_in = nullptr;
  Out* d_out = nullptr;
  bool ok = cudaMalloc(&d_in, sizeof(In) * in.size()) == cudaSuccess &&
            cudaMalloc(&d_out, sizeof(Out) * in.size()) == cudaSuccess &&
            cudaMemcpy(d_in, in.data(), sizeof(In) * in.size(), cudaMemcpyHostToDevice) ==
                cudaSuccess;
  if (ok) {
    qelcuda::launch_kernel(4, 32, apply_kf<In, Out, F>, static_cast<const In*>(d_in), d_out, n, f);
    ok = cudaDeviceSynchronize() == cudaSuccess && cudaGetLastError() == cudaSuccess &&
         cudaMemcpy(out.data(), d_out, sizeof(Out) * in.size(), cudaMemcpyDeviceToHost) ==
             cudaSuccess;
  }
  cudaFree(d_in);
  cudaFree(d_out);
  EXPECT_TRUE(ok) << "device run failed: " << cudaGetErrorString(cudaGetLastError());
  if (!ok) out.clear();
  return out;
}

// The same functor applied on the host, for comparison.
template <typename Out, typename In, typename F>
std::vector<Out> apply_on_host(const std::vector<In>& in, F f) {
  std::vector<Out> out;
  out.reserve(in.size());
  for (const In& x : in) out.push_back(f(x));
  return out;
}

}  // namespace qelcuda_test
