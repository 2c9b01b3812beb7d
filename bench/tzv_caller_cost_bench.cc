// What the calling thread spends on each point of the two passes of a TZV export, as the host sees
// it: every point goes through the TZV exporter's addPoint, over the square kilometre of terrain in
// random order of random_terrain.h (10 million points, 200000 with KOVRANE_BENCH_SMOKE=1) with
// colour and intensity, on the threads of the process's pool (KOVRANE_THREADS lowers them). Pass 1
// feeds the tile-size estimate, pass 2 the writer, whose finish (the end of pass 2) is timed apart.
// The points are generated in chunks between the timed calls.
// Counters: "pass1_ns_per_point" and "pass2_ns_per_point" (from the call to the return),
// "finish_s", "threads".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include <kovrane/platform/environment.h>
#include "exporter_kovrane_tzv.h"
#include "test_support/random_terrain.h"
#include "tzv_bench_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_system_runtime::String;

namespace {

using Clock = std::chrono::steady_clock;

int64_t pointCount() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 200000 : 10000000; }

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of one pass spent in `take`, which gets every point: the points are generated in
// chunks, as a host reads them, and only the calls are timed.
template <typename Take>
double pass(Take take) {
  constexpr size_t kChunk = 65536;
  test_support::RandomTerrain terrain(pointCount());
  std::vector<double> xyz(3 * kChunk);
  std::vector<uint8_t> rgb(3 * kChunk);
  std::vector<int16_t> intensity(kChunk);
  double seconds = 0.0;
  for (;;) {
    size_t n = 0;
    while (n < kChunk && terrain.next(&xyz[3 * n], &rgb[3 * n], &intensity[n])) ++n;
    if (n == 0) return seconds;
    const auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) take(&xyz[3 * i], &rgb[3 * i], intensity[i]);
    seconds += since(start);
  }
}

// Seconds of the exporter's pass `number` up to its endStream; false when a call failed.
bool exportPass(ExporterKovraneTZV& exporter, int number, const String& output, double* seconds) {
  exporter.setPass(number);
  if (exporter.startStream(output.c_str()) != 1) return false;
  if (exporter.addCloud(ExporterKovraneTZV::CloudFlagRGB | ExporterKovraneTZV::CloudFlagIntensity,
                        u"cloud", nullptr, 0, 0) != 1) {
    return false;
  }
  int64_t refused = 0;
  *seconds = pass([&](const double* xyz, const uint8_t* rgb, int16_t intensity) {
    refused += exporter.addPoint(xyz, rgb, intensity, nullptr, 0) != 1;
  });
  return refused == 0;
}

void BM_TzvCallerCostPerPoint(benchmark::State& state) {
  const int64_t count = pointCount();
  tzv_bench::Folder folder(u"tzv_caller_cost_bench");
  const String output = folder.file(u"bench.tzv");
  double pass1 = 0.0, pass2 = 0.0, finish = 0.0;
  for (auto _ : state) {
    ExporterKovraneTZV exporter;
    if (!exportPass(exporter, 1, output, &pass1) || exporter.endStream() != 1 ||
        !exportPass(exporter, 2, output, &pass2)) {
      state.SkipWithError("a pass failed");
      return;
    }
    const auto start = Clock::now();
    if (exporter.endStream() != 1) {
      state.SkipWithError("the finish failed");
      return;
    }
    finish = since(start);
    platform::Env::Default()->DeleteFile(output);
  }
  state.counters["pass1_ns_per_point"] = pass1 * 1e9 / static_cast<double>(count);
  state.counters["pass2_ns_per_point"] = pass2 * 1e9 / static_cast<double>(count);
  state.counters["finish_s"] = finish;
  state.counters["threads"] = halvorn_system_runtime::WorkerPool::shared().threads();
}

}  // namespace

BENCHMARK(BM_TzvCallerCostPerPoint)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
