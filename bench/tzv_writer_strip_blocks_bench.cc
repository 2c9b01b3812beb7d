// The whole TZV write (intake, level 0, the coarser levels and the assembly) of a cloud of 8 blocks
// that each lie in one row of tiles, points in random order, with colour and intensity: 2 million
// records a block (25000 with KOVRANE_BENCH_SMOKE=1), tiles of 1 m, the first point at the origin,
// block k at block index (2k, 2k, 0) holding the tiles (64k .. 64k + 31, 64k + k, 0). The threads
// are those of the process's pool (KOVRANE_THREADS lowers them). Counters: "points_per_second" and
// "peak_resident_MB" (the whole process's peak), which must not grow with the threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/process_memory.h>
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "tzv_bench_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_system_runtime::String;
using halvorn_system_runtime::Strings;

namespace {

constexpr int kBlocks = 8;

int64_t pointCount() {
  return kBlocks * (platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 25000 : 2000000);
}

uint64_t mix(uint64_t v) {
  v += 0x9E3779B97F4A7C15ULL;
  v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ULL;
  v = (v ^ (v >> 27)) * 0x94D049BB133111EBULL;
  return v ^ (v >> 31);
}

// Within a tile, away from its faces.
double inTile(uint64_t bits) {
  return 0.01 + 0.98 * static_cast<double>(bits & 0xFFFFF) / 1048576.0;
}

void nextPoint(int64_t i, CloudPoint* point) {
  if (i == 0) {
    point->setX(0.0);
    point->setY(0.0);
    point->setZ(0.0);
    point->setColor(0);
    point->setIntensity(0);
    return;
  }
  const uint64_t h = mix(static_cast<uint64_t>(i));
  const int k = static_cast<int>(h % kBlocks);
  const int tx = 64 * k + static_cast<int>((h >> 8) % 32);
  point->setX(tx + inTile(h >> 16));
  point->setY(64 * k + k + inTile(h >> 36));
  point->setZ(inTile(mix(h)));
  point->setColor(static_cast<int>(h & 0xFFFFFF));
  point->setIntensity(static_cast<int>((h >> 24) & 0xFFFF));
}

void BM_TZVWriterStripBlocks(benchmark::State& state) {
  const int64_t count = pointCount();
  tzv_bench::Folder folder(u"tzv_writer_strip_blocks_bench");
  halvorn_system_storage::CppFS storage;
  tzv_bench::ColourAndIntensity attributes;
  std::unique_ptr<CloudPoint> point(CloudPoint::create(&attributes.list));
  double seconds = 0.0;
  int64_t points = 0;
  for (auto _ : state) {
    TZVWriter writer(&storage, folder.file(u"bench.tzv"), Strings::NULL_STRING, u"", false, 1.0);
    attributes.addTo(&writer);
    const auto start = std::chrono::steady_clock::now();
    writer.begin(nullptr);
    for (int64_t i = 0; i < count; ++i) {
      nextPoint(i, point.get());
      writer.addPoint(point.get());
    }
    if (writer.finish(nullptr) != Strings::NULL_STRING) state.SkipWithError("the write failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    points += count;
    storage.deleteFile(folder.file(u"bench.tzv"));
  }
  state.counters["points_per_second"] = static_cast<double>(points) / seconds;
  state.counters["peak_resident_MB"] =
      static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0);
}

}  // namespace

BENCHMARK(BM_TZVWriterStripBlocks)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
