// What the block features of a kernel cost per logical thread on the kernel runner of this
// build: a block barrier (__syncthreads) and a warp shuffle (__shfl_xor_sync), each against
// the same kernel doing the same arithmetic without them. On the cpu backend the blocks run
// one after another on one host thread (cpurt's serial schedule), so the differences are
// the runner's own cost per logical thread; a pooled row shows the same grids on the pool.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include <qelcuda/qelcu_backend.hpp>

namespace {

constexpr unsigned kBlocks = 64;
constexpr unsigned kThreads = 256;
constexpr int kRounds = 32;  // barriers (or shuffles) per logical thread
constexpr double kLogical = double{kBlocks} * kThreads;

// The arithmetic every kernel does each round.
QELCU_HD inline float step(float v, float w) { return v * 0.75f + w; }

// No barrier, no shuffle: each thread works on its own value.
QELCU_KERNEL void plain_kf(float* out) {
  const unsigned t = threadIdx.x;
  float v = static_cast<float>(t);
  for (int r = 0; r < kRounds; ++r) v = step(v, static_cast<float>(r));
  out[blockIdx.x * blockDim.x + t] = v;
}

// The same rounds, each ending at a barrier after a shared store; the next round reads a
// neighbour's value.
QELCU_KERNEL void barrier_kf(float* out) {
  __shared__ float s[2][kThreads];
  const unsigned t = threadIdx.x;
  float v = static_cast<float>(t);
  for (int r = 0; r < kRounds; ++r) {
    s[r & 1][t] = v;
    __syncthreads();
    v = step(v, s[r & 1][(t + 1) % kThreads]);
  }
  out[blockIdx.x * blockDim.x + t] = v;
}

// The same rounds, each taking a value from another lane of the warp.
QELCU_KERNEL void shuffle_kf(float* out) {
  const unsigned t = threadIdx.x;
  float v = static_cast<float>(t);
  for (int r = 0; r < kRounds; ++r) v = step(v, __shfl_xor_sync(0xffffffffu, v, (r & 15) + 1));
  out[blockIdx.x * blockDim.x + t] = v;
}

float* d_out = nullptr;

void launch(void (*kernel)(float*), bool serial) {
#if !defined(QELCUDA_BACKEND_CUDA)
  cpurt::test::set_schedule(serial ? cpurt::test::schedule::serial : cpurt::test::schedule::pool);
#else
  (void)serial;
#endif
  qelcuda::launch_kernel(dim3(kBlocks), dim3(kThreads), 0, nullptr, kernel, d_out);
  if (cudaDeviceSynchronize() != cudaSuccess || cudaGetLastError() != cudaSuccess) {
    std::printf("bench_kernel_features: the kernel failed\n");
    std::exit(1);
  }
}

void register_all() {
  auto group = [](const char* nm, std::vector<bench::Member> members) {
    bench::register_group(nm, std::move(members))
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.2)
        ->Repetitions(5);
  };
  group("serial", {{"plain", [] { launch(plain_kf, true); }},
                   {"barrier", [] { launch(barrier_kf, true); }},
                   {"shuffle", [] { launch(shuffle_kf, true); }}});
  group("pool", {{"plain", [] { launch(plain_kf, false); }},
                 {"barrier", [] { launch(barrier_kf, false); }},
                 {"shuffle", [] { launch(shuffle_kf, false); }}});
}

void print_table(const bench::Medians& m) {
  const double per = 1e6 / (kLogical * kRounds);  // ms of a grid -> ns per thread and round
  bench::Table t({"grid of 64 x 256 threads, 32 rounds", "ms", "x plain",
                  "ns per thread and round", "extra ns per barrier / shuffle and thread"});
  for (const char* g : {"serial", "pool"}) {
    const double plain = m.counter(g, "plain ms");
    for (const char* k : {"plain", "barrier", "shuffle"}) {
      const double ms = m.counter(g, std::string(k) + " ms");
      const std::string ratio = std::string(k) == "plain" ? "1.00" : bench::fmt("%.2f", m.counter(g, std::string(k) + "/plain"));
      t.row({std::string(g) + ": " + k, bench::fmt("%.3f", ms), ratio, bench::fmt("%.2f", ms * per),
             std::string(k) == "plain" ? "-" : bench::fmt("%.1f", (ms - plain) * per)});
    }
  }
  t.note("serial: every block on the launching thread, one after another (the runner's own cost");
  t.note("per logical thread); pool: the blocks on cpurt's pool of host threads. The extra cost");
  t.note("is the difference to the plain kernel divided by the 524288 barriers (or shuffles) of");
  t.note("the grid's threads; a barrier or shuffle is one switch between logical threads.");
  t.print("Block barriers and warp shuffles against the same kernel without them");
}

}  // namespace

int main(int argc, char** argv) {
  if (cudaMalloc(&d_out, sizeof(float) * kBlocks * kThreads) != cudaSuccess) {
    std::printf("bench_kernel_features: no device memory: %s\n", cudaGetErrorString(cudaGetLastError()));
    return 1;
  }
  register_all();
  const int rc = bench::bench_main(argc, argv,
                                   "bench_kernel_features: barriers and shuffles per logical thread",
                                   print_table);
  cudaFree(d_out);
  return rc;
}
