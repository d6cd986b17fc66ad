// fwrite_ndarray of a 4096 x 4096 float record against one raw fwrite of the same bytes to
// the same file system (a scratch file in the working directory, the build tree when run
// by CTest). Both open the file (truncating it), write and close it inside the timed region.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include <qelcuda/qelcuarray.hpp>

namespace {

constexpr int kSide = 4096;
constexpr int kN = kSide * kSide;
const char* const kPath = "bench_ndarray_write.scratch.bin";

struct Record {
  qelcuda::cuarray<int> shape;
  qelcuda::cuarray<float> data;
  std::vector<unsigned char> bytes;  // the whole record, for the raw write
  Record() {
    shape.resize(2);
    shape.data[0] = kSide;
    shape.data[1] = kSide;
    data.resize(kN);
    for (int i = 0; i < kN; ++i) data.data[i] = static_cast<float>(i % 1000) * 0.001f;
    const std::int32_t head[3] = {2, kSide, kSide};
    bytes.resize(sizeof head + sizeof(float) * static_cast<std::size_t>(kN));
    std::memcpy(bytes.data(), head, sizeof head);
    std::memcpy(bytes.data() + sizeof head, data.data,
                sizeof(float) * static_cast<std::size_t>(kN));
  }
};

Record& record() {
  static Record r;
  return r;
}

// Opens (truncating) the scratch file, writes, closes. A failure to open is reported once.
template <typename Write>
void write_file(const Write& write) {
  FILE* fp = std::fopen(kPath, "wb");
  if (fp == nullptr) {
    static bool told = false;
    if (!told) std::printf("bench_ndarray_write: cannot open ./%s\n", kPath);
    told = true;
    return;
  }
  write(fp);
  std::fclose(fp);
}

void register_all() {
  bench::register_group(
      "write",
      {{"raw_fwrite",
        [] {
          write_file([](FILE* fp) {
            const std::vector<unsigned char>& b = record().bytes;
            benchmark::DoNotOptimize(std::fwrite(b.data(), 1, b.size(), fp));
          });
        }},
       {"fwrite_ndarray",
        [] {
          write_file([](FILE* fp) {
            benchmark::DoNotOptimize(qelcuda::fwrite_ndarray(fp, &record().shape, &record().data));
          });
        }}})
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(0.5)
      ->Repetitions(7);
}

void print_table(const bench::Medians& m) {
  const double raw = m.counter("write", "raw_fwrite ms");
  const double nd = m.counter("write", "fwrite_ndarray ms");
  const double ratio = m.counter("write", "fwrite_ndarray/raw_fwrite");
  const double mb = static_cast<double>(record().bytes.size()) / 1e3;  // MB per ms -> /1e3
  bench::Table t({"write of 12 + 67108864 bytes, open to close", "ms", "MB/s", "x raw fwrite"});
  t.row({"raw fwrite of the record's bytes (one call)", bench::fmt("%.2f", raw),
         bench::fmt("%.0f", mb / raw), "1.00"});
  t.row({"fwrite_ndarray of 4096 x 4096 floats", bench::fmt("%.2f", nd),
         bench::fmt("%.0f", mb / nd), bench::fmt("%.3f", ratio)});
  t.note(std::string("scratch file ./") + kPath + " in the working directory, removed at the end;");
  t.note("the ratio is the median of the ratios timed side by side in each iteration.");
  t.print("Ndarray writer against a raw write");

  bench::Table g({"target", "measured", "bound", "result"});
  g.row({"fwrite_ndarray / raw fwrite", bench::fmt("%.3f", ratio), "<= 1.1",
         bench::verdict(ratio, 1.1)});
  g.print("Speed target of the ndarray writer");
}

}  // namespace

int main(int argc, char** argv) {
  record();
  register_all();
  const int rc = bench::bench_main(
      argc, argv, "bench_ndarray_write: a 4096 x 4096 float record against a raw write",
      print_table);
  std::remove(kPath);
  return rc;
}
