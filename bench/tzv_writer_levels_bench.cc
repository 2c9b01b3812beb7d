// The TZV writer's coarser levels over a level 0 of 4 million random points with colour and
// intensity (200000 with KOVRANE_BENCH_SMOKE=1) in a 1000 x 1000 x 30 m box, tiles of 16 m, read
// back from part files in a temporary folder, on a pool of 1 and of 8 threads (the argument).
// The intake and level 0 are made before the clock starts. Counters: "level1_ms", "levels2on_ms"
// (from the writer's level times) and "child_points_per_second" (level 0's points over the time
// of all coarser levels).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/platform/environment.h>
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "tzv_bench_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_system_runtime::String;
using halvorn_system_runtime::Strings;

namespace {

int64_t pointCount() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 200000 : 4000000; }

void BM_CoarserLevels(benchmark::State& state) {
  const int64_t count = pointCount();
  tzv_bench::Folder folder(u"tzv_writer_levels_bench");
  halvorn_system_storage::CppFS storage;
  tzv_bench::ColourAndIntensity attributes;
  std::unique_ptr<CloudPoint> point(CloudPoint::create(&attributes.list));
  halvorn_system_runtime::WorkerPool pool(static_cast<int>(state.range(0)));
  double level1 = 0.0, above = 0.0, seconds = 0.0;
  for (auto _ : state) {
    TZVWriter writer(&storage, folder.file(u"bench.tzv"), Strings::NULL_STRING, u"", false, 16.0);
    attributes.addTo(&writer);
    writer.setWorkerPool(&pool);
    writer.setLevelWork(&pool, int64_t{1} << 23);
    writer.begin(nullptr);
    uint64_t random = 0x853C49E6748FEA9BULL;
    auto next = [&random] {
      random = random * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(random >> 40) * 0x1.0p-24;
    };
    for (int64_t i = 0; i < count; ++i) {
      point->setX(1000.0 * next());
      point->setY(1000.0 * next());
      point->setZ(30.0 * next());
      point->setColor(static_cast<int>(random & 0xFFFFFF));
      point->setIntensity(static_cast<int>(i & 0xFFFF));
      writer.addPoint(point.get());
    }
    writer.ensureGrids();
    for (OutputStreamBlock* block : writer.getBlockMap()->values()) block->flush();
    CloudPointRecycler points(100000);
    points.setAttributes(&attributes.list);
    for (EmbeddedAttributeWriter* w : writer.getAttributeWriters()->elements()) w->init();
    AList<ContainerFilePart*> parts;
    AList<MDouble*> timings;
    writer.writeLevel0(&attributes.list, writer.getAttributeWriters(), &parts, &points, nullptr);
    const auto start = std::chrono::steady_clock::now();
    writer.writeCoarserLevels(u"", 0, &attributes.list, writer.getAttributeWriters(), &parts,
                              &timings, &points, nullptr);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i < timings.size(); ++i) {
      (i == 0 ? level1 : above) += timings.get(i)->get();
      delete timings.get(i);
    }
    for (ContainerFilePart* part : parts.elements()) {
      storage.deleteFile(part->getFileName());
      delete part;
    }
    for (OutputStreamBlock* block : writer.getBlockMap()->values()) {
      storage.deleteFile(block->getFileName());
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["level1_ms"] = 1000.0 * level1 / runs;
  state.counters["levels2on_ms"] = 1000.0 * above / runs;
  state.counters["child_points_per_second"] = static_cast<double>(count) * runs / seconds;
}

}  // namespace

BENCHMARK(BM_CoarserLevels)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
