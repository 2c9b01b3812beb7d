// The TZV writer alone, from its first point to the end of finish, over 10 million synthetic points
// with colour and intensity (200000 with KOVRANE_BENCH_SMOKE=1), on the threads of the worker pool
// (KOVRANE_THREADS=1 for one core), writing real files in the temporary folder, each with the cell
// size that the tile-size estimate gives for it:
// - BM_TZVWriter: the room of synthetic_room.h (0.5 m), colour and intensity changing along the
// sweep;
// - BM_TZVWriterRandomOrder: the square kilometre of terrain of random_terrain.h in random order
//   (16 m), its colour and intensity as the plug-in passes them on.
// Counters: "points_per_second", "peak_resident_MB" (the whole process's peak; points are generated
// on the fly: run one case per process for its own figure), "file_MB", the point counts of levels 0
// and 1, "threads".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/process_memory.h>
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "synthetic_room.h"
#include "test_support/random_terrain.h"
#include "tzv_bench_support.h"

using namespace halvorn_pointcloud_format_tzv;
using bench_room::Room;
using halvorn_system_runtime::Strings;

namespace {

int64_t pointCount() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 200000 : 10000000; }

// The room's positions, with a colour and intensity that change along the sweep.
class RoomPoints {
 public:
  explicit RoomPoints(int64_t count) : room_(count) {}
  bool next(CloudPoint* point) {
    if (!room_.next(point)) return false;
    point->setColor(static_cast<int>((i_ * 2654435761u) & 0xFFFFFF));
    point->setIntensity(static_cast<int>(i_ & 0xFFFF));
    ++i_;
    return true;
  }

 private:
  Room room_;
  int64_t i_ = 0;
};

template <typename Source>
void writeOver(benchmark::State& state, double cellSize) {
  const int64_t count = pointCount();
  std::u16string folder;
  platform::Env* env = platform::Env::Default();
  if (!env->GetTempFolder(&folder)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const String output = folder + u"tzv_writer_bench.tzv";
  tzv_bench::ColourAndIntensity attributes;
  std::unique_ptr<CloudPoint> point(CloudPoint::create(&attributes.list));

  int64_t points = 0;
  double seconds = 0.0;
  double level0 = 0.0;
  double level1 = 0.0;
  int64_t fileBytes = 0;
  for (auto _ : state) {
    halvorn_system_storage::CppFS storage;
    Source source(count);
    auto start = std::chrono::steady_clock::now();
    {
      TZVWriter writer(&storage, output, Strings::NULL_STRING, u"2056", false, cellSize);
      writer.setDensityFilterLevel0(true);
      attributes.addTo(&writer);
      writer.begin(nullptr);
      while (source.next(point.get())) writer.addPoint(point.get());
      if (!Strings::isNull(writer.finish(nullptr))) {
        state.SkipWithError("finish failed");
        return;
      }
      points += static_cast<int64_t>(writer.getPointsAdded());
      level0 = writer.getLevel0PointCount();
      level1 = writer.getLevel1PointCount();
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fileBytes = storage.getFileLength(output).value();
    storage.closeAll();
    env->DeleteFile(output);
  }
  state.counters["points_per_second"] = static_cast<double>(points) / seconds;
  state.counters["peak_resident_MB"] =
      static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0);
  state.counters["file_MB"] = static_cast<double>(fileBytes) / (1024.0 * 1024.0);
  state.counters["level0_points"] = level0;
  state.counters["level1_points"] = level1;
  state.counters["threads"] = halvorn_system_runtime::WorkerPool::shared().threads();
}

void BM_TZVWriter(benchmark::State& state) { writeOver<RoomPoints>(state, 0.5); }

void BM_TZVWriterRandomOrder(benchmark::State& state) {
  writeOver<test_support::RandomTerrain>(state, 16.0);
}

}  // namespace

BENCHMARK(BM_TZVWriter)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TZVWriterRandomOrder)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
