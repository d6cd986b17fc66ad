// A Julia set computed on the GPU with single-precision complex numbers (qelcu_comp64.hpp),
// written as an ndarray file (fwrite_ndarray) and drawn with the Python tools.
//
// Pixel (row, col) of a 320 x 480 grid stands for the point z0 = re + i im of the rectangle
// [-1.5, 1.5] x [-1, 1] (row 0 at the top). One GPU thread per pixel iterates z = z^2 + c
// with c = -0.8 + 0.156i and stores how many steps z stayed within |z| <= 2 (at most 200):
// 200 marks the points of the set. The counts go to one int32 record of shape (320, 480).
//
//   example_julia [FILE]         (default julia_set.bin in the working directory)
//
// and the picture, from the repository root:
//
//   build/examples/example_julia test_scripts/julia_set.bin
//   build/qelcuda-summary test_scripts/julia_set.bin --dtype int32 --png test_scripts/julia_set.png
//
// Exit status: 0 when the file was written, 1 otherwise, 2 for a bad argument, 77 when
// there is no GPU.
#include <cstddef>
#include <cstdio>

#include <qelcuda/qelcuda.hpp>

#include "example_gpu.hpp"

using qelcuda::cmp::cucomp64;

namespace {

constexpr int rows = 320, cols = 480, max_steps = 200;

QELCU_KERNEL void julia_kf(int* steps, cucomp64 c) {
  const int stride = gridDim.x * blockDim.x;
  for (int p = blockIdx.x * blockDim.x + threadIdx.x; p < rows * cols; p += stride) {
    const int row = p / cols, col = p % cols;
    cucomp64 z(-1.5f + (col + 0.5f) * (3.0f / cols), 1.0f - (row + 0.5f) * (2.0f / rows));
    int n = 0;
    while (n < max_steps && z.mag() <= 2.0f) {
      z = z * z + c;
      ++n;
    }
    steps[p] = n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!example_have_gpu()) return example_no_gpu;
  if (argc > 2) {
    std::fprintf(stderr, "usage: example_julia [FILE]\n");
    return 2;
  }
  const char* path = argc == 2 ? argv[1] : "julia_set.bin";

  // The record: a shape (rows, cols) and the elements, both cuarrays on the host.
  qelcuda::cuarray<int> shape, steps;
  shape.resize(2);
  shape.data[0] = rows;
  shape.data[1] = cols;
  steps.resize(rows * cols);

  int* d_steps = nullptr;
  const std::size_t bytes = sizeof(int) * rows * cols;
  bool ok = cudaMalloc(&d_steps, bytes) == cudaSuccess;
  if (ok) {
    qelcuda::launch_kernel(qelcuda::qelcu_defnblocks, qelcuda::qelcu_defnthreads, julia_kf,
                           d_steps, cucomp64(-0.8f, 0.156f));
    ok = cudaDeviceSynchronize() == cudaSuccess &&
         qelcuda::cuda_errortrap("example_julia: julia_kf") == 0 &&
         cudaMemcpy(steps.data, d_steps, bytes, cudaMemcpyDeviceToHost) == cudaSuccess;
  }
  cudaFree(d_steps);
  if (!ok) {
    std::printf("example_julia: the GPU run failed\n");
    return 1;
  }

  FILE* fp = std::fopen(path, "wb");
  const bool written = fp != nullptr && qelcuda::fwrite_ndarray(fp, &shape, &steps) ==
                                            qelcuda::qelcu_success;
  if (fp != nullptr && std::fclose(fp) != 0) ok = false;
  if (!written || !ok) {
    std::printf("example_julia: could not write %s\n", path);
    return 1;
  }
  int in_set = 0;
  for (int p = 0; p < rows * cols; ++p) in_set += steps.data[p] == max_steps;
  std::printf("wrote %s: one int32 record of shape (%d, %d), steps 0 ... %d\n", path, rows,
              cols, max_steps);
  std::printf("%d of %d points stayed bounded for %d steps\n", in_set, rows * cols, max_steps);
  return 0;
}
