// The tile-size estimate over 10 million synthetic points (200000 with KOVRANE_BENCH_SMOKE=1): the
// floor, ceiling and walls of a 20 x 20 x 5 m room swept line by line, about one point per
// centimetre with millimetre noise, as a scanner delivers them; and a terrain of a square kilometre
// whose points arrive in random order. Counters:
// "points_per_second" and "peak_resident_MB" (the whole process's peak, points generated on the
// fly), and "tile_size" (the estimate's result).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>

#include "halvorn_pointcloud_format_tzv/tile_size_estimate.h"
#include "synthetic_room.h"
#include "platform/environment.h"
#include "platform/process_memory.h"

using halvorn_pointcloud_format_tzv::CloudPoint;
using halvorn_pointcloud_format_tzv::TileSizeEstimate;
using bench_room::Room;

namespace {

int64_t pointCount() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 200000 : 10000000; }

// A rolling terrain over 1000 x 1000 m, its points at random places in random order.
class Terrain {
 public:
  explicit Terrain(int64_t count) : left_(count) {}
  bool next(CloudPoint* point) {
    if (left_-- <= 0) return false;
    double x = (noise_.next() + 0.5) * 1000.0;
    double y = (noise_.next() + 0.5) * 1000.0;
    point->setX(x);
    point->setY(y);
    point->setZ(20.0 * std::sin(x * 0.01) * std::cos(y * 0.013) + noise_.next() * 0.05);
    return true;
  }

 private:
  bench_room::Noise noise_;
  int64_t left_;
};

template <typename Source>
void runEstimate(benchmark::State& state) {
  const int64_t count = pointCount();
  std::unique_ptr<CloudPoint> point(CloudPoint::create(nullptr));
  int64_t points = 0;
  double seconds = 0.0;
  double result = 0.0;
  for (auto _ : state) {
    TileSizeEstimate estimate(1.0, 1.0, 1.0, 0.125);
    Source room(count);
    auto start = std::chrono::steady_clock::now();
    estimate.begin(nullptr);
    while (room.next(point.get())) estimate.addPoint(point.get());
    result = estimate.end(nullptr);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    points += estimate.getReadCount();
  }
  state.counters["points_per_second"] = static_cast<double>(points) / seconds;
  state.counters["peak_resident_MB"] =
      static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0);
  state.counters["tile_size"] = result;
}

}  // namespace

void BM_TileSizeEstimate(benchmark::State& state) { runEstimate<Room>(state); }
void BM_TileSizeEstimateRandomTerrain(benchmark::State& state) { runEstimate<Terrain>(state); }

BENCHMARK(BM_TileSizeEstimate)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TileSizeEstimateRandomTerrain)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
