// What the calling thread spends on each point of the two passes of a TZV export, over the
// square kilometre of terrain in random order of random_terrain.h (10 million points, 200000 with
// KOVRANE_BENCH_SMOKE=1) with colour and intensity, on the threads of the process's pool
// (KOVRANE_THREADS lowers them): pass 1 feeds the tile-size estimate, pass 2 the writer, whose
// finish is timed apart. The points are generated once more on their own, and that time is taken
// off each pass. Counters: "pass1_ns_per_point" and "pass2_ns_per_point" (from the call to the
// return, as the host sees it), "finish_s", "threads".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "halvorn_pointcloud_format_tzv/tile_size_estimate.h"
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "halvorn_system_runtime/worker_pool.h"
#include "halvorn_system_storage/cpp_fs.h"
#include "platform/env.h"
#include "platform/environment.h"
#include "random_terrain.h"
#include "tzv_bench_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_system_runtime::String;
using halvorn_system_runtime::Strings;

namespace {

using Clock = std::chrono::steady_clock;

int64_t pointCount() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 200000 : 10000000; }

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of one pass that hands every point to `take`.
template <typename Take>
double pass(CloudPoint* point, Take take) {
  bench_terrain::RandomTerrain terrain(pointCount());
  const auto start = Clock::now();
  while (terrain.next(point)) take(point);
  return since(start);
}

void BM_TzvCallerCostPerPoint(benchmark::State& state) {
  const int64_t count = pointCount();
  tzv_bench::Folder folder(u"tzv_caller_cost_bench");
  const String output = folder.file(u"bench.tzv");
  tzv_bench::ColourAndIntensity attributes;
  std::unique_ptr<CloudPoint> point(CloudPoint::create(&attributes.list));
  double pass1 = 0.0, pass2 = 0.0, finish = 0.0;
  for (auto _ : state) {
    double sum = 0.0;
    const double generate = pass(point.get(), [&sum](const CloudPoint* p) { sum += p->getX(); });
    benchmark::DoNotOptimize(sum);
    // The exporter's base tile.
    TileSizeEstimate estimate(1.0, 1.0, 1.0, 0.125);
    estimate.begin(nullptr);
    pass1 = pass(point.get(), [&estimate](const CloudPoint* p) { estimate.addPoint(p); }) - generate;
    const double cellSize = estimate.end(nullptr);
    halvorn_system_storage::CppFS storage;
    TZVWriter writer(&storage, output, Strings::NULL_STRING, u"2056", false,
                     cellSize > 0.0 ? cellSize : 16.0);
    writer.addAttribute(&attributes.color);
    writer.addAttribute(&attributes.intensity);
    writer.begin(nullptr);
    pass2 = pass(point.get(), [&writer](const CloudPoint* p) { writer.addPoint(p); }) - generate;
    const auto start = Clock::now();
    if (!Strings::isNull(writer.finish(nullptr))) {
      state.SkipWithError("finish failed");
      return;
    }
    finish = since(start);
    storage.closeAll();
    storage.deleteFile(output);
  }
  state.counters["pass1_ns_per_point"] = pass1 * 1e9 / static_cast<double>(count);
  state.counters["pass2_ns_per_point"] = pass2 * 1e9 / static_cast<double>(count);
  state.counters["finish_s"] = finish;
  state.counters["threads"] = halvorn_system_runtime::WorkerPool::shared().threads();
}

}  // namespace

BENCHMARK(BM_TzvCallerCostPerPoint)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
