// The tile-size estimate over 10 million synthetic scan points (200000 with KOVRANE_BENCH_SMOKE=1)
// on one core: the floor, ceiling and walls of a 20 x 20 x 5 m room swept line by line, about one
// point per centimetre with millimetre noise, as a scanner delivers them. Counters:
// "points_per_second" and "peak_resident_MB" (the whole process's peak, points generated on the
// fly), and "tile_size" (the estimate's result).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>

#include "halvorn_pointcloud_format_tzv/tile_size_estimate.h"
#include "platform/environment.h"
#include "platform/process_memory.h"

using halvorn_pointcloud_format_tzv::CloudPoint;
using halvorn_pointcloud_format_tzv::TileSizeEstimate;

namespace {

int64_t pointCount() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 200000 : 10000000; }

// xorshift64*: noise that costs next to nothing.
class Noise {
 public:
  // -0.5 to 0.5
  double next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<double>((state_ * 0x2545F4914F6CDD1DULL) >> 11) * 0x1.0p-53 - 0.5;
  }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

// Six faces of the room, each swept row by row at a spacing chosen so that the faces share the
// points by area.
class Room {
 public:
  explicit Room(int64_t count) {
    double area = 2 * 20.0 * 20.0 + 4 * 20.0 * 5.0;
    spacing_ = std::sqrt(area / static_cast<double>(count));
  }

  // Fills the point with the next position; false once every face is swept.
  bool next(CloudPoint* point) {
    for (;;) {
      if (face_ == 6) return false;
      const double w = 20.0;
      const double h = face_ < 2 ? 20.0 : 5.0;
      if (v_ > h) {
        ++face_;
        u_ = v_ = 0.0;
        continue;
      }
      double a = u_ + noise_.next() * 0.002;
      double b = v_ + noise_.next() * 0.002;
      double n = noise_.next() * 0.002;
      switch (face_) {
        case 0: set(point, a, b, n); break;           // floor
        case 1: set(point, a, b, 5.0 + n); break;     // ceiling
        case 2: set(point, a, n, b); break;           // wall y = 0
        case 3: set(point, a, 20.0 + n, b); break;    // wall y = 20
        case 4: set(point, n, a, b); break;           // wall x = 0
        default: set(point, 20.0 + n, a, b); break;   // wall x = 20
      }
      u_ += spacing_;
      if (u_ > w) {
        u_ = 0.0;
        v_ += spacing_;
      }
      return true;
    }
  }

 private:
  static void set(CloudPoint* point, double x, double y, double z) {
    point->setX(x);
    point->setY(y);
    point->setZ(z);
  }

  Noise noise_;
  double spacing_;
  int face_ = 0;
  double u_ = 0.0;
  double v_ = 0.0;
};

void BM_TileSizeEstimate(benchmark::State& state) {
  const int64_t count = pointCount();
  std::unique_ptr<CloudPoint> point(CloudPoint::create(nullptr));
  int64_t points = 0;
  double seconds = 0.0;
  double result = 0.0;
  for (auto _ : state) {
    TileSizeEstimate estimate(1.0, 1.0, 1.0, 0.125);
    Room room(count);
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

BENCHMARK(BM_TileSizeEstimate)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
