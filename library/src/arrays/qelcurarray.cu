// qelcurarray: the self-test of the mirrored ragged array.
#include <qelcuda/qelcurarray.hpp>

#include <cstdio>
#include <new>

#include <qelcuda/qelcu_cudafunctions.hpp>

namespace qelcuda {

QELCU_KERNEL void test_qelcurarray1_kf1(curarray<int>* a) {
  const int stride = static_cast<int>(blockDim.x * gridDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < a->N; i += stride) {
    int* block = a->devarrayptr[i];
    for (int k = 0; k < a->Narr[i]; ++k) block[k] = k;
  }
}

int test_qelcurarray1() {
  std::printf("test_qelcurarray1:\n");
  int current = -1;
  cudaGetDevice(&current);

  curarray<int>* q = new (std::nothrow) curarray<int>();
  if (q == nullptr) return 1;
  q->device = current;
  q->resize(100);

  curarray_device_new(q);
  const cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) std::printf("debug error trap 1: %s\n", cudaGetErrorString(err));

  for (int j = 0; j < 100 && j < q->N; ++j) q->resize_array(j, 5);
  curarray_push(q);
  curarray_pull(q);
  cuda_errortrap("debug: error trap 2");
  for (int j = 0; j < 5 && j < q->N; ++j) std::printf("array[%d], size %d\n", j, q->Narr[j]);

  for (int j = 0; j < 100; ++j) {
    q->resize_array(j, j % 5);
    cuda_errortrap("debug: error trap resize2");
  }
  curarray_push(q);
  curarray_pull(q);

  // A mirror that could not be built (reported at trap 1) gives the kernel nothing to run on.
  if (q->devptr != nullptr) launch_kernel(128, 1, test_qelcurarray1_kf1, q->devptr);
  cuda_errortrap("debug: error trap kf1");
  curarray_pull(q);
  cuda_errortrap("debug: error trap pull2");
  for (int j = 0; j < 5 && j < q->N; ++j) std::printf("array[%d], size %d\n", j, q->Narr[j]);

  delete q;
  return cuda_errortrap("debug: error trap 3");
}

}  // namespace qelcuda
