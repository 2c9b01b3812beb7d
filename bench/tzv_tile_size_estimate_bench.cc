// The tile-size estimate over 10 million synthetic points (200000 with KOVRANE_BENCH_SMOKE=1), on
// the threads of the worker pool (KOVRANE_THREADS=1 for one core):
// - BM_TileSizeEstimate: the floor, ceiling and walls of a 20 x 20 x 5 m room swept line by line,
//   about one point per centimetre with millimetre noise, as a scanner delivers them;
// - BM_TileSizeEstimateRandomOrder: a square kilometre of terrain whose points arrive in random
//   order (random_terrain.h);
// - BM_TileSizeEstimateSweptTerrain: 100 x 100 m of terrain swept in rows (random_terrain.h), the
//   export comparison's "sweep".
// Counters: "points_per_second" and "peak_resident_MB" (the whole process's peak, points generated
// on the fly: run one case per process for its own figure), "tile_size" (the estimate's result),
// "threads".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>

#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/process_memory.h>
#include "halvorn_pointcloud_format_tzv/tile_size_estimate.h"
#include "synthetic_room.h"
#include "test_support/random_terrain.h"

using bench_room::Room;
using halvorn_pointcloud_format_tzv::CloudPoint;
using halvorn_pointcloud_format_tzv::TileSizeEstimate;

namespace {

int64_t pointCount() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 200000 : 10000000; }

template <typename Source>
void estimateOver(benchmark::State& state) {
  const int64_t count = pointCount();
  std::unique_ptr<CloudPoint> point(CloudPoint::create(nullptr));
  int64_t points = 0;
  double seconds = 0.0;
  double result = 0.0;
  for (auto _ : state) {
    TileSizeEstimate estimate(1.0, 1.0, 1.0, 0.125);
    Source source(count);
    auto start = std::chrono::steady_clock::now();
    estimate.begin(nullptr);
    while (source.next(point.get())) estimate.addPoint(point.get());
    result = estimate.end(nullptr);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    points += estimate.getReadCount();
  }
  state.counters["points_per_second"] = static_cast<double>(points) / seconds;
  state.counters["peak_resident_MB"] =
      static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0);
  state.counters["tile_size"] = result;
  state.counters["threads"] = halvorn_system_runtime::WorkerPool::shared().threads();
}

// The swept terrain's positions into a cloud point.
class Swept {
 public:
  explicit Swept(int64_t count) : terrain_(count) {}
  bool next(CloudPoint* point) {
    double xyz[3];
    uint8_t rgb[3];
    int16_t intensity;
    if (!terrain_.next(xyz, rgb, &intensity)) return false;
    point->setX(xyz[0]);
    point->setY(xyz[1]);
    point->setZ(xyz[2]);
    return true;
  }

 private:
  test_support::SweptTerrain terrain_;
};

void BM_TileSizeEstimate(benchmark::State& state) { estimateOver<Room>(state); }

void BM_TileSizeEstimateRandomOrder(benchmark::State& state) {
  estimateOver<test_support::RandomTerrain>(state);
}

void BM_TileSizeEstimateSweptTerrain(benchmark::State& state) { estimateOver<Swept>(state); }

}  // namespace

BENCHMARK(BM_TileSizeEstimate)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TileSizeEstimateRandomOrder)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TileSizeEstimateSweptTerrain)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
