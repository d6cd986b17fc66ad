// Rotating an array of points on the GPU with a 3x3 matrix (cuvec3.hpp).
//
// rotmat_from_axisangle(axis, angle) builds the rotation matrix R; a kernel replaces every
// point v by R * v. A rotation keeps lengths, which the host then checks point by point. Note
// the sense: R * v turns v about the axis by -angle (clockwise seen from the tip of the
// axis); v^T R turns it by +angle. R is built from the single-precision sine and cosine of
// the angle, so it is orthogonal to single precision: lengths change by up to a few 1e-8
// relative, not 1e-16.
//
//   example_rotate
//
// Exit status: 0 when every length is kept within 1e-6 relative and the GPU's points equal
// the host's R * v within 1e-12, 1 otherwise, 77 when there is no GPU.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <vector>

#include <qelcuda/qelcuda.hpp>

#include "example_gpu.hpp"

using qelcuda::cumat3;
using qelcuda::cuvec3;

namespace {

// The matrix is passed by value: cumat3 is a plain value of nine doubles.
QELCU_KERNEL void rotate_kf(cuvec3* points, int n, cumat3 rotation) {
  const int stride = gridDim.x * blockDim.x;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += stride) {
    points[i] = rotation * points[i];
  }
}

// The length in full double precision (cuvec3_norm has single-precision accuracy).
double length(const cuvec3& v) { return std::sqrt(qelcuda::cuvec3_dot(v, v)); }

}  // namespace

int main() {
  if (!example_have_gpu()) return example_no_gpu;

  // 100000 points in the cube [-1, 1)^3 from the counter-based draws.
  const int n = 100000;
  std::vector<cuvec3> points(n);
  for (int i = 0; i < n; ++i) {
    const auto d = [i](int k) { return 2.0 * qelcuda::random::rand_at(7, 3u * i + k) - 1.0; };
    points[i] = cuvec3(d(0), d(1), d(2));
  }
  const cuvec3 axis(1.0, 2.0, 2.0);  // need not have unit length
  const double angle = 0.75;         // radians
  const cumat3 rotation = qelcuda::rotmat_from_axisangle(axis, angle);

  // To the GPU, rotate, and back.
  std::vector<cuvec3> rotated(n);
  cuvec3* d_points = nullptr;
  const std::size_t bytes = n * sizeof(cuvec3);
  bool ok = cudaMalloc(&d_points, bytes) == cudaSuccess &&
            cudaMemcpy(d_points, points.data(), bytes, cudaMemcpyHostToDevice) == cudaSuccess;
  if (ok) {
    qelcuda::launch_kernel(qelcuda::qelcu_defnblocks, qelcuda::qelcu_defnthreads, rotate_kf,
                           d_points, n, rotation);
    ok = cudaDeviceSynchronize() == cudaSuccess &&
         qelcuda::cuda_errortrap("example_rotate: rotate_kf") == 0 &&
         cudaMemcpy(rotated.data(), d_points, bytes, cudaMemcpyDeviceToHost) == cudaSuccess;
  }
  cudaFree(d_points);
  if (!ok) {
    std::printf("example_rotate: the GPU run failed\n");
    return 1;
  }

  // Lengths kept, and the GPU's result equal to the host's (a GPU may fuse a multiply and an
  // add, so the last bits may differ there).
  double worst_length = 0.0, worst_host = 0.0;
  for (int i = 0; i < n; ++i) {
    const double before = length(points[i]);
    worst_length = std::fmax(worst_length, std::fabs(length(rotated[i]) - before) / before);
    worst_host = std::fmax(worst_host, length(rotated[i] - rotation * points[i]) / before);
  }
  std::printf("rotated %d points about (1, 2, 2) by %.2f rad on the GPU\n", n, angle);
  std::printf("largest relative change of length: %.3e (limit 1e-06)\n", worst_length);
  std::printf("largest relative difference from the host's R * v: %.3e (limit 1e-12)\n",
              worst_host);

  // The sense of rotation: (1, 0, 0) about the z axis by pi / 2 goes to (0, -1, 0).
  const cuvec3 e = qelcuda::rotmat_from_axisangle(cuvec3(0, 0, 1), qelcuda::pi / 2) *
                   cuvec3(1, 0, 0);
  std::printf("R * (1, 0, 0) about (0, 0, 1) by pi/2 = (%.3g, %.3g, %.3g)\n", e.x, e.y, e.z);

  return worst_length <= 1e-6 && worst_host <= 1e-12 ? 0 : 1;
}
