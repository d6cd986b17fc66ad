// Prints the launch plans of the device fills and reductions, one line per kernel, size and
// GPU class, for bench/kernel_resources.py:
//
//   plan <operation> <kernel> <n> <multiprocessors> <threads per multiprocessor>
//        <blocks> <threads per block> <GPU threads>
//
// <kernel> is a text the kernel's demangled name contains. Host code only: no device is
// needed.
#include <cstdint>
#include <cstdio>

#include <qelcuda/qelcuarray_dops.hpp>
#include <qelcuda/qelcurandom1_dbuff.hpp>

namespace {

using qelcuda::detail::chunk_plan;
using qelcuda::detail::device_shape;

void print(const char* op, const char* kernel, int n, const device_shape& shape,
           std::int64_t blocks, int threads) {
  std::printf("plan %s %s %d %d %d %lld %d %lld\n", op, kernel, n, shape.multiprocessors,
              shape.threads_per_multiprocessor, static_cast<long long>(blocks), threads,
              static_cast<long long>(blocks) * threads);
}

void print_chunked(const char* op, const char* kernel, int n, const device_shape& shape,
                   const chunk_plan& p, int caller_blocks, int caller_threads) {
  if (p.chunks <= 1 && caller_threads > 0) {
    print(op, kernel, n, shape, caller_blocks, caller_threads);
    return;
  }
  const std::int64_t threads = p.streams * p.chunks;
  const int block = qelcuda::detail::chunk_block_threads(threads, shape);
  print(op, kernel, n, shape, (threads + block - 1) / block, block);
}

}  // namespace

int main() {
  struct state_fill {
    const char* op;
    const char* kernel;
    int steps;
  };
  const state_fill fills[] = {
      {"dbuff_randf", "dbuff_state_chunks_kf<qelcuda::random::detail::randf_op>", 1},
      {"dbuff_rand", "dbuff_state_chunks_kf<qelcuda::random::detail::rand_op>", 1},
      {"dbuff_randint", "dbuff_state_chunks_kf<qelcuda::random::detail::randint_op>", 1},
      {"dbuff_randnf", "dbuff_state_chunks_kf<qelcuda::random::detail::randnf_op>", 2},
      {"dbuff_randn", "dbuff_state_chunks_kf<qelcuda::random::detail::randn_op>", 2},
  };
  struct lcg_fill {
    const char* op;
    const char* kernel;
    int steps;
  };
  const lcg_fill lcgs[] = {
      {"dbuff_rand_dpr32", "dbuff_lcg_chunks_kf<qelcuda::detail::dpr32_uniform_draw>", 1},
      {"dbuff_rand_dpr32n", "dbuff_lcg_chunks_kf<qelcuda::detail::dpr32_normal_draw>", 2},
      {"dbuff_rand_dpr64", "dbuff_lcg_chunks_kf<qelcuda::detail::dpr64_uniform_draw>", 1},
  };
  // A 30-multiprocessor GPU of 1024 threads each and a 108-multiprocessor one of 2048.
  const device_shape shapes[] = {{30, 1024, 1024}, {108, 2048, 1024}};
  for (const device_shape& shape : shapes) {
    for (int n : {1 << 20, 1 << 22, 1 << 24}) {
      for (const state_fill& f : fills) {
        print_chunked(f.op, f.kernel, n, shape,
                      qelcuda::random::detail::dbuff_fill_plan(n, f.steps, shape), 0, 0);
      }
      // The LCG fills with the library's default grid, as the self-test runs them.
      for (const lcg_fill& f : lcgs) {
        print_chunked(f.op, f.kernel, n, shape,
                      qelcuda::detail::lcg_fill_plan(n, qelcuda::qelcu_defnblocks,
                                                     qelcuda::qelcu_defnthreads, f.steps, shape),
                      qelcuda::qelcu_defnblocks, qelcuda::qelcu_defnthreads);
      }
      const int sums = qelcuda::detail::sum_partials(n);
      const int sum_block = qelcuda::detail::reduction_block_threads(sums, shape);
      print("dbuff_sum", "dbuff_sum_partials_kf<float>", n, shape,
            (sums + sum_block - 1) / sum_block, sum_block);
      // dbuff_minmax: the chunks of its partials, then the combining stage.
      const chunk_plan mm = qelcuda::detail::minmax_plan(n, shape);
      print_chunked("dbuff_minmax", "dbuff_minmax_chunks_kf<float>", n, shape, mm,
                    static_cast<int>((mm.streams + 31) / 32), 32);
      if (mm.chunks > 1) {
        const int cblock = qelcuda::detail::reduction_block_threads(static_cast<int>(mm.streams), shape);
        print("dbuff_minmax/combine", "dbuff_minmax_combine_kf<float>", n, shape,
              (mm.streams + cblock - 1) / cblock, cblock);
      }
      // dbuff_sum_exact: the windows' grid and the merging grid, float and double.
      const qelcuda::detail::exact_sum_plan ex = qelcuda::detail::plan_exact_sum(n, shape);
      print("dbuff_sum_exact<f>", "dbuff_sum_exact_partials_kf<float>", n, shape, ex.blocks,
            ex.block_threads);
      print("dbuff_sum_exact<d>", "dbuff_sum_exact_partials_kf<double>", n, shape, ex.blocks,
            ex.block_threads);
      print("sum_exact/merge<f>", "dbuff_sum_exact_merge_kf<float>", n, shape, ex.merge_blocks,
            ex.merge_block_threads);
      print("sum_exact/merge<d>", "dbuff_sum_exact_merge_kf<double>", n, shape, ex.merge_blocks,
            ex.merge_block_threads);
    }
  }
  return 0;
}
