// bench_mpi_fill_write: the distributed counter-based fill and the parallel ndarray writer
// on 2^28 floats (1 GiB of elements), on R = 1, 2 and 4 ranks, against the floor: one raw
// fwrite of the same bytes by one process to the same file system. One mpirun of 4 ranks
// measures every row: the rows are registered once per round, in the same order on every
// rank, and the rounds follow one another, so the times of a ratio are taken side by side
// (a burst of load on a shared machine meets every row alike). A row's time is the median
// over its rounds.
//
//   mpirun -np 4 [--oversubscribe ...] bench_mpi_fill_write [rounds, default 9]
//
// Rows, each a time for the whole array:
//   raw fwrite            rank 0 writes the 4 + 4 + 2^30 bytes with one fwrite (fopen,
//                         fwrite, fclose) from a buffer filled beforehand;
//   write R               write_ndarray by the first R ranks of slices filled beforehand;
//   fill + write R        mpi::hbuff_randf_at then write_ndarray by the first R ranks;
//   fill R                mpi::hbuff_randf_at alone.
// A time runs from a barrier of all 4 ranks to the next barrier (ranks outside the R wait),
// so it is the time of the slowest rank. Every timed write makes a new file: before it, the
// old file is removed and the system's dirty pages flushed (sync), untimed, so that no row
// pays for the write-back of another; the times are those of writes into the page cache.
// Iteration counts are fixed so that every rank runs the same collectives in the same
// order. Rank 0 prints the table: the median over the rounds, the fastest and slowest
// round, the median's ratio to the raw fwrite's median ("x raw") and the fastest round's
// ratio to the raw fwrite's fastest ("min/min").
#include <benchmark/benchmark.h>
#include <mpi.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <qelcuda/qelcu_common.hpp>
#include <qelcuda/qelcuarray.hpp>
#include "qelcumpi.hpp"
#include <qelcuda/qelcurandom2.hpp>

namespace {

namespace qm = qelcuda::mpi;

constexpr std::int64_t n_elements = std::int64_t{1} << 28;
constexpr std::uint64_t key = 0x5DEECE66DULL;
const char* const path = "bench_mpi_fill_write.bin";

int world_rank = 0;
int world_size = 1;
MPI_Comm sub[5] = {MPI_COMM_NULL, MPI_COMM_NULL, MPI_COMM_NULL, MPI_COMM_NULL, MPI_COMM_NULL};
std::vector<float> slice_data;  // this rank's slice for the largest R it belongs to
std::vector<float> whole;       // rank 0: the whole array, for the raw write

// The slice of the rank in the R-rank communicator, filled beforehand.
std::vector<float> prepared[5];

template <typename Work>
void timed(benchmark::State& state, Work work) {
  for (auto _ : state) {
    // Every row writes a new file: the old one is removed, and the dirty pages of every
    // earlier write flushed, outside the timed region.
    state.PauseTiming();
    if (world_rank == 0) {
      std::remove(path);
      ::sync();
    }
    MPI_Barrier(MPI_COMM_WORLD);
    state.ResumeTiming();
    const double t0 = MPI_Wtime();
    const bool ok = work();
    MPI_Barrier(MPI_COMM_WORLD);
    const double t1 = MPI_Wtime();
    int all_ok = ok ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &all_ok, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (!all_ok) {
      state.SkipWithError("a rank failed");
      break;
    }
    state.SetIterationTime(t1 - t0);
  }
  state.SetBytesProcessed(state.iterations() * n_elements *
                          static_cast<std::int64_t>(sizeof(float)));
}

qelcuda::cuarray<int> shape_1d() {
  qelcuda::cuarray<int> shape;
  shape.resize(1);
  shape.data[0] = static_cast<int>(n_elements);
  return shape;
}

void bm_raw_write(benchmark::State& state) {
  timed(state, [] {
    if (world_rank != 0) return true;
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    const std::int32_t header[2] = {1, static_cast<std::int32_t>(n_elements)};
    bool ok = std::fwrite(header, sizeof header, 1, f) == 1;
    ok = std::fwrite(whole.data(), sizeof(float), whole.size(), f) == whole.size() && ok;
    return std::fclose(f) == 0 && ok;
  });
}

void bm_write(benchmark::State& state) {
  const int r = static_cast<int>(state.range(0));
  const qelcuda::cuarray<int> shape = shape_1d();
  timed(state, [&] {
    if (sub[r] == MPI_COMM_NULL) return true;
    const std::vector<float>& mine = prepared[r];
    return qm::write_ndarray(sub[r], path, &shape, mine.data(),
                             static_cast<std::int64_t>(mine.size())) == qelcuda::qelcu_success;
  });
}

void bm_fill_write(benchmark::State& state) {
  const int r = static_cast<int>(state.range(0));
  const qelcuda::cuarray<int> shape = shape_1d();
  timed(state, [&] {
    if (sub[r] == MPI_COMM_NULL) return true;
    const qm::slice s = qm::slice_of(sub[r], n_elements);
    float* mine = slice_data.data();
    if (qm::hbuff_randf_at(sub[r], mine, n_elements, key, 0) != qelcuda::qelcu_success) {
      return false;
    }
    return qm::write_ndarray(sub[r], path, &shape, mine, s.count) == qelcuda::qelcu_success;
  });
}

void bm_fill(benchmark::State& state) {
  const int r = static_cast<int>(state.range(0));
  timed(state, [&] {
    if (sub[r] == MPI_COMM_NULL) return true;
    return qm::hbuff_randf_at(sub[r], slice_data.data(), n_elements, key, 0) ==
           qelcuda::qelcu_success;
  });
}

// Rank 0 keeps the medians; the other ranks report nothing.
class table_reporter : public benchmark::ConsoleReporter {
 public:
  // Colours only for a terminal: a log or a pipe gets plain text.
  table_reporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    if (world_rank != 0) return;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.run_name.function_name + "/" + run.run_name.args].push_back(
            run.GetAdjustedRealTime() / 1e3);  // ms -> s
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  bool ReportContext(const Context& c) override {
    return world_rank == 0 ? ConsoleReporter::ReportContext(c) : true;
  }
  void Finalize() override {
    if (world_rank == 0) ConsoleReporter::Finalize();
  }
  std::map<std::string, std::vector<double>> times;
};

void print_table(const std::map<std::string, std::vector<double>>& m) {
  auto get = [&](const std::string& k) {
    auto it = m.find(k);
    if (it == m.end() || it->second.empty()) return 0.0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
  };
  const double floor = get("raw_fwrite/");
  std::printf("\nFill and write of 2^28 floats (%ld bytes of elements), %d ranks started\n",
              static_cast<long>(n_elements * 4), world_size);
  // The fastest round is what the machine allows when no other load interferes; on a
  // shared machine its ratio is often the steadier one.
  auto fastest = [&](const std::string& k) {
    auto it = m.find(k);
    if (it == m.end() || it->second.empty()) return 0.0;
    return *std::min_element(it->second.begin(), it->second.end());
  };
  const double floor_min = fastest("raw_fwrite/");
  std::printf("%-34s %9s %9s %9s %8s %8s %8s\n", "row (median over rounds)", "ms", "min ms",
              "max ms", "GB/s", "x raw", "min/min");
  std::printf("%s\n", std::string(90, '-').c_str());
  auto row = [&](const std::string& label, const std::string& k) {
    const double t = get(k);
    if (t <= 0) return;
    const std::vector<double>& v = m.at(k);
    const double lo = *std::min_element(v.begin(), v.end());
    std::printf("%-34s %9.1f %9.1f %9.1f %8.2f %8.2f %8.2f\n", label.c_str(), t * 1e3, lo * 1e3,
                *std::max_element(v.begin(), v.end()) * 1e3,
                static_cast<double>(n_elements * 4) / t / 1e9, floor > 0 ? t / floor : 0.0,
                floor_min > 0 ? lo / floor_min : 0.0);
  };
  row("raw fwrite, 1 process (floor)", "raw_fwrite/");
  for (int r : {1, 2, 4}) {
    const std::string a = std::to_string(r);
    row("fill + write_ndarray, R = " + a, "fill_write/" + a);
    row("write_ndarray alone, R = " + a, "write/" + a);
    row("hbuff_randf_at alone, R = " + a, "fill/" + a);
  }
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int cpus = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
  std::printf("\nCPUs this process may use %d (of %u on the machine); build %s\n", cpus,
              std::thread::hardware_concurrency(), QELCUDA_BENCH_BUILD_TYPE);
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &world_rank);
  MPI_Comm_size(MPI_COMM_WORLD, &world_size);
  if (world_size != 4) {
    if (world_rank == 0) std::fprintf(stderr, "bench_mpi_fill_write: run with 4 ranks\n");
    MPI_Finalize();
    return 2;
  }
  for (int r : {1, 2, 4}) {
    MPI_Comm_split(MPI_COMM_WORLD, world_rank < r ? 0 : MPI_UNDEFINED, world_rank, &sub[r]);
    if (sub[r] != MPI_COMM_NULL) {
      const qm::slice s = qm::slice_of(sub[r], n_elements);
      prepared[r].resize(static_cast<std::size_t>(s.count));
      qelcuda::random::hbuff_randf_at(prepared[r].data(), s.count, key,
                                      static_cast<std::uint64_t>(s.first));
      slice_data.resize(std::max(slice_data.size(), prepared[r].size()));
    }
  }
  if (world_rank == 0) whole = prepared[1];

  benchmark::Initialize(&argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  auto fixed = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  };
  for (int round = 0; round < rounds; ++round) {
    fixed(benchmark::RegisterBenchmark("raw_fwrite", bm_raw_write));
    for (int r : {1, 2, 4}) {
      fixed(benchmark::RegisterBenchmark("fill_write", bm_fill_write)->Arg(r));
      fixed(benchmark::RegisterBenchmark("write", bm_write)->Arg(r));
      fixed(benchmark::RegisterBenchmark("fill", bm_fill)->Arg(r));
    }
  }
  table_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (world_rank == 0) print_table(reporter.times);
  if (world_rank == 0) std::remove(path);
  for (int r : {1, 2, 4}) {
    if (sub[r] != MPI_COMM_NULL) MPI_Comm_free(&sub[r]);
  }
  benchmark::Shutdown();
  MPI_Finalize();
  return 0;
}
