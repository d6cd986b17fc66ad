// Ragged data on the GPU with curarray (qelcurarray.hpp): sub-arrays of different lengths,
// mirrored on the device, changed by a kernel and brought back.
//
// The host fills sub-array j (length j * 7 mod 11, so one of them is empty) with 1, 2, 3, ...
// curarray_device_new builds the mirror, curarray_push copies the host data into it, a
// kernel turns every sub-array into its running sums (1, 3, 6, 10, ...) in place, and
// curarray_pull copies the result back. A kernel gets the mirror's address (devptr) and
// reads the count N, the lengths Narr[j] and the elements devarrayptr[j][k] through it.
//
//   example_ragged
//
// Exit status: 0 when every sub-array holds the triangular numbers (k + 1)(k + 2) / 2, 1
// otherwise, 77 when there is no GPU.
#include <cstdio>

#include <qelcuda/qelcuda.hpp>

#include "example_gpu.hpp"

namespace {

// One GPU thread per sub-array (grid-stride over j): a running sum in place.
QELCU_KERNEL void running_sums_kf(qelcuda::curarray<int>* a) {
  const int stride = gridDim.x * blockDim.x;
  for (int j = blockIdx.x * blockDim.x + threadIdx.x; j < a->N; j += stride) {
    int* values = a->devarrayptr[j];
    for (int k = 1; k < a->Narr[j]; ++k) values[k] += values[k - 1];
  }
}

}  // namespace

int main() {
  if (!example_have_gpu()) return example_no_gpu;

  const int count = 10;
  qelcuda::curarray<int> ragged;
  ragged.resize(count);
  for (int j = 0; j < count; ++j) {
    ragged.resize_array(j, j * 7 % 11);  // new elements are zero
    for (int k = 0; k < ragged.Narr[j]; ++k) ragged.hostarrayptr[j][k] = k + 1;
  }

  // Mirror on the current GPU, host to device, kernel, device to host.
  if (qelcuda::curarray_device_new(&ragged) != qelcuda::qelcu_success ||
      qelcuda::curarray_push(&ragged) != qelcuda::qelcu_success) {
    std::printf("example_ragged: could not mirror the array on the GPU\n");
    return 1;
  }
  qelcuda::launch_kernel(1, 32, running_sums_kf, ragged.devptr);
  cudaDeviceSynchronize();
  if (qelcuda::cuda_errortrap("example_ragged: running_sums_kf") != 0 ||
      qelcuda::curarray_pull(&ragged) != qelcuda::qelcu_success) {
    std::printf("example_ragged: the kernel or the pull failed\n");
    return 1;
  }

  bool ok = true;
  for (int j = 0; j < count; ++j) {
    std::printf("sub-array %d, length %d:", j, ragged.Narr[j]);
    for (int k = 0; k < ragged.Narr[j]; ++k) {
      std::printf(" %d", ragged.hostarrayptr[j][k]);
      ok = ok && ragged.hostarrayptr[j][k] == (k + 1) * (k + 2) / 2;
    }
    std::printf("\n");
    ok = ok && ragged.Narr[j] == j * 7 % 11;
  }
  std::printf("%s\n", ok ? "every sub-array holds its running sums" : "WRONG running sums");
  // The destructor releases the mirror and the host storage.
  return ok ? 0 : 1;
}
