// The TZV writer's intake alone: points made beforehand, with colour and intensity, go into a
// writer until every one is in its block (no flush, no finish), on a pool of the benchmark's
// threads. The clouds, in random order: a square kilometre in tiles of 8 m (16 blocks), and a
// corridor of 4 km by 4 m in tiles of 1 m (125 blocks). Two million points (200000 with
// KOVRANE_BENCH_SMOKE=1). Counters: "ns_per_point", the whole intake as the caller waits for
// it; "caller_cpu_ns_per_point", the calling thread's processor time in addPoint, which the
// load of a shared machine changes less than the wall time.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/platform/env.h>
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "tzv_bench_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_system_runtime::String;
using halvorn_system_runtime::Strings;

namespace {

int64_t pointCount() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 200000 : 2000000; }

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Cloud {
  double cellSize;
  std::vector<double> xyz;
  std::vector<int> colour;
};

// Uniform points over width x depth x 10 m.
Cloud makeCloud(double width, double depth, double cellSize) {
  Cloud cloud{cellSize, {}, {}};
  const int64_t count = pointCount();
  cloud.xyz.reserve(static_cast<size_t>(count) * 3);
  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
  };
  for (int64_t i = 0; i < count; ++i) {
    cloud.xyz.push_back(next() * width);
    cloud.xyz.push_back(next() * depth);
    cloud.xyz.push_back(next() * 10.0);
    cloud.colour.push_back(static_cast<int>(state & 0xFFFFFF));
  }
  return cloud;
}

void intake(benchmark::State& state, const Cloud& cloud) {
  halvorn_system_runtime::WorkerPool pool(static_cast<int>(state.range(0)));
  tzv_bench::Folder folder(u"tzv_intake_bench");
  tzv_bench::ColourAndIntensity attributes;
  std::unique_ptr<CloudPoint> point(CloudPoint::create(&attributes.list));
  const size_t count = cloud.colour.size();
  // The fastest of the iterations.
  double wall = 1e30, caller = 1e30;
  for (auto _ : state) {
    halvorn_system_storage::CppFS storage;
    TZVWriter writer(&storage, folder.file(u"bench.tzv"), Strings::NULL_STRING, u"2056", false,
                     cloud.cellSize);
    attributes.addTo(&writer);
    writer.setWorkerPool(&pool);
    writer.begin(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const double cpu = threadSeconds();
    for (size_t i = 0; i < count; ++i) {
      point->setX(cloud.xyz[3 * i]);
      point->setY(cloud.xyz[3 * i + 1]);
      point->setZ(cloud.xyz[3 * i + 2]);
      point->setColor(cloud.colour[i]);
      point->setIntensity(static_cast<int>(i & 0xFFFF));
      writer.addPoint(point.get());
    }
    caller = std::min(caller, threadSeconds() - cpu);
    benchmark::DoNotOptimize(writer.getBlockMap()->size());
    wall = std::min(
        wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["ns_per_point"] = wall * 1e9 / static_cast<double>(count);
  state.counters["caller_cpu_ns_per_point"] = caller * 1e9 / static_cast<double>(count);
}

void BM_TzvIntakeSquare(benchmark::State& state) {
  static const Cloud cloud = makeCloud(1000.0, 1000.0, 8.0);
  intake(state, cloud);
}

void BM_TzvIntakeCorridor(benchmark::State& state) {
  static const Cloud cloud = makeCloud(4000.0, 4.0, 1.0);
  intake(state, cloud);
}

}  // namespace

BENCHMARK(BM_TzvIntakeSquare)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TzvIntakeCorridor)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
