// The launch planner: every chunk plan covers each stream's draws with non-empty chunks no
// shorter than asked, stops at one full load of the device, and the launchers' plans keep
// every multiprocessor of a 108-multiprocessor GPU busy from 2^20 elements on.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <qelcuda/qelcuarray_dops.hpp>
#include <qelcuda/qelcurandom1_dbuff.hpp>

namespace {

using qelcuda::detail::chunk_plan;
using qelcuda::detail::device_shape;

struct plan_row {
  std::int64_t n, streams;
  int steps, min_steps, sms, per_sm;
};

TEST(ChunkPlan, CoversEveryDrawWithChunksOfTheLeastLength) {
  const std::vector<plan_row> rows = {
      {0, 128, 1, 64, 30, 2048},          {1, 128, 1, 64, 30, 2048},
      {131071, 128, 1, 64, 30, 2048},     {1048576, 1152, 1, 64, 30, 1024},
      {1048576, 1152, 2, 64, 108, 2048},  {4194304, 4224, 1, 64, 132, 2048},
      {16777217, 16512, 2, 64, 1, 2048},  {2147483647, 2097152, 1, 64, 132, 2048},
      {25000000, 131072, 1, 16, 108, 2048}, {1000000, 1, 1, 16, 132, 2048},
      {1000, 33, 2, 16, 30, 1024},        {100, 1000000, 1, 16, 30, 2048},
  };
  for (const plan_row& r : rows) {
    SCOPED_TRACE("n " + std::to_string(r.n) + " streams " + std::to_string(r.streams) +
                 " sms " + std::to_string(r.sms));
    const device_shape shape{r.sms, r.per_sm, 1024};
    const chunk_plan p =
        qelcuda::detail::plan_chunks(r.n, r.streams, r.steps, r.min_steps, INT_MAX, shape);
    const std::int64_t draws = r.n > 0 ? (r.n + r.streams - 1) / r.streams : 0;
    EXPECT_EQ(p.streams, r.streams);
    ASSERT_GE(p.chunks, 1);
    EXPECT_GE(p.chunks * p.chunk_draws, draws);                // every draw has a chunk
    if (p.chunks > 1) {
      EXPECT_LT((p.chunks - 1) * p.chunk_draws, draws);        // no chunk is empty
      EXPECT_GE(p.chunk_draws * r.steps, r.min_steps);         // none is too short
      EXPECT_LE(p.streams * p.chunks, INT_MAX);
      // No more GPU threads than one load of the device needs, give or take a chunk.
      EXPECT_LT((p.chunks - 1) * r.streams, static_cast<std::int64_t>(r.sms) * r.per_sm);
    }
  }
}

TEST(ChunkPlan, ThreadsMapToStreamAndChunk) {
  const chunk_plan p{384, 10, 5};
  std::vector<int> seen(384 * 5, 0);
  for (std::int64_t g = 0; g < 384 * 5 + 100; ++g) {
    std::int64_t stream = -1, chunk = -1;
    const bool runs = qelcuda::detail::chunk_of_thread(p, g, &stream, &chunk);
    ASSERT_EQ(runs, g < 384 * 5) << g;
    if (!runs) continue;
    ASSERT_EQ(chunk * 384 + stream, g);
    ++seen[static_cast<std::size_t>(g)];
  }
  for (int s : seen) EXPECT_EQ(s, 1);
}

// GPU blocks a launcher's plan gives, for the state-based fills.
std::int64_t fill_blocks(int n, int steps, const device_shape& shape) {
  const chunk_plan p = qelcuda::random::detail::dbuff_fill_plan(n, steps, shape);
  return p.streams * p.chunks / qelcuda::detail::chunk_block_threads(p.streams * p.chunks, shape);
}

TEST(LaunchPlans, EveryMultiprocessorBusyFromTwoToTheTwenty) {
  for (const device_shape shape : {device_shape{30, 1024, 1024}, device_shape{108, 2048, 1024},
                                   device_shape{132, 2048, 1024}}) {
    for (int n : {1 << 20, (1 << 20) + 12345, 1 << 22, 1 << 24, 25000000}) {
      SCOPED_TRACE("sms " + std::to_string(shape.multiprocessors) + " n " + std::to_string(n));
      for (int steps : {1, 2}) EXPECT_GE(fill_blocks(n, steps, shape), shape.multiprocessors);
      for (int partials : {qelcuda::detail::sum_partials(n), qelcuda::detail::minmax_partials(n)}) {
        const int threads = qelcuda::detail::reduction_block_threads(partials, shape);
        EXPECT_GE((partials + threads - 1) / threads, shape.multiprocessors);
      }
      // The self-test's dpr32 fills with the default grid.
      for (int steps : {1, 2}) {
        const chunk_plan p = qelcuda::detail::lcg_fill_plan(n, 256, 512, steps, shape);
        EXPECT_GE(p.streams * p.chunks / 512, shape.multiprocessors);
      }
    }
  }
}

TEST(LaunchPlans, PartialCountsFollowTheTable) {
  struct row {
    int n, sum, minmax;
  };
  for (const row& r : {row{1, 1, 1}, row{25, 1, 1}, row{26, 1, 25}, row{100, 1, 50},
                       row{101, 30, 50}, row{1000, 100, 150}, row{1000000, 3160, 5000},
                       row{25000000, 5120, 12800}}) {
    EXPECT_EQ(qelcuda::detail::sum_partials(r.n), r.sum) << r.n;
    EXPECT_EQ(qelcuda::detail::minmax_partials(r.n), r.minmax) << r.n;
  }
}

TEST(LaunchPlans, SmallBlocksOnlyWhereTheDeviceWouldIdle) {
  EXPECT_EQ(qelcuda::detail::reduction_block_threads(5120, device_shape{30, 1024, 1024}), 32);
  EXPECT_EQ(qelcuda::detail::reduction_block_threads(3230, device_shape{108, 2048, 1024}), 16);
  EXPECT_EQ(qelcuda::detail::reduction_block_threads(1, device_shape{30, 1024, 1024}), 1);
}

}  // namespace
