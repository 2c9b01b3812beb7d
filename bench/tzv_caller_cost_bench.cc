// What the calling thread spends on each point of the two passes of a TZV export, and what each
// stage of the export takes, over the square kilometre of terrain in random order of
// random_terrain.h with colour and intensity.
// - BM_TzvCallerCostPerPoint: every point goes through the TZV exporter's addPoint, as the host
//   sees it (10 million points, 200000 with KOVRANE_BENCH_SMOKE=1), on the threads of the
//   process's pool (KOVRANE_THREADS lowers them). Pass 1 feeds the tile-size estimate, pass 2 the
//   writer, whose finish (the end of pass 2) is timed apart. The points are generated in chunks
//   between the timed calls. Counters: "pass1_ns_per_point" and "pass2_ns_per_point" (from the
//   call to the return), "finish_s", "threads".
// - BM_TzvExportStages/<threads>: the stages of one export on a pool of 1, 3 and 6 threads, the
//   estimate and the writer driven as the exporter drives them (the estimate's take, the writer's
//   addPoint of record values) over points generated once into memory beforehand, so that a pass
//   is the time of its calls and its end: 10 million points, 40 million with
//   KOVRANE_BENCH_LARGE=1, 200000 with KOVRANE_BENCH_SMOKE=1. Counters: the calling thread's
//   "pass1_ns_per_point" and "pass2_ns_per_point" (its calls, waits included), and the seconds
//   of "pass1_s" (calls and end), "pass2_s" (calls and the intake's last points), "level0_s",
//   "levels_s" (every coarser level), "assembly_s" and "whole_s" (both passes and the finish).
//   After the runs the stages are printed as a table, with the speed-up from 1 to 6 threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/platform/environment.h>
#include "exporter_kovrane_tzv.h"
#include "halvorn_pointcloud_format_tzv/tile_size_estimate.h"
#include "test_support/random_terrain.h"
#include "tzv_bench_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_system_runtime::String;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::WorkerPool;

namespace {

using Clock = std::chrono::steady_clock;

bool smoke() { return platform::GetEnv("KOVRANE_BENCH_SMOKE").has_value(); }

int64_t pointCount() { return smoke() ? 200000 : 10000000; }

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
  state.counters["threads"] = WorkerPool::shared().threads();
}

// ---- The stages

int64_t stagePointCount() {
  if (smoke()) return 200000;
  return platform::GetEnv("KOVRANE_BENCH_LARGE") ? 40000000 : 10000000;
}

// A point as the host hands it over.
struct HostPoint {
  double xyz[3];
  uint8_t rgb[3];
  int16_t intensity;
};

// The terrain's points, generated at the first call.
const std::vector<HostPoint>& hostPoints() {
  static const std::vector<HostPoint> points = [] {
    std::vector<HostPoint> all(static_cast<size_t>(stagePointCount()));
    test_support::RandomTerrain terrain(stagePointCount());
    for (HostPoint& p : all) terrain.next(p.xyz, p.rgb, &p.intensity);
    return all;
  }();
  return points;
}

struct Stages {
  double pass1, pass2, level0, levels, assembly, whole;
};
// By the pool's threads, for the table.
std::map<int, Stages>& measured() {
  static std::map<int, Stages> stages;
  return stages;
}

void BM_TzvExportStages(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::vector<HostPoint>& points = hostPoints();
  const double count = static_cast<double>(points.size());
  WorkerPool pool(threads);
  tzv_bench::Folder folder(u"tzv_export_stages_bench");
  const String output = folder.file(u"stages.tzv");
  Stages s{};
  double calls1 = 0.0, calls2 = 0.0;
  for (auto _ : state) {
    // Pass 1, as the exporter feeds the estimate.
    auto start = Clock::now();
    TileSizeEstimate estimate(1.0, 1.0, 1.0, ExporterKovraneTZV::kBaseTileSize,
                              VoxelCounter::kCapacity, &pool);
    estimate.begin(nullptr);
    for (const HostPoint& p : points) estimate.take(p.xyz[0], p.xyz[1], p.xyz[2]);
    calls1 = since(start);
    double cellSize = estimate.end(nullptr);
    s.pass1 = since(start);
    if (cellSize == 0.0) cellSize = ExporterKovraneTZV::kDefaultCellSize;

    // Pass 2, as the exporter hands the writer each point's record values.
    halvorn_system_storage::CppFS storage(platform::Env::Default());
    tzv_bench::ColourAndIntensity attributes;
    {
      TZVWriter writer(&storage, output, Strings::NULL_STRING, u"2056", false, cellSize);
      writer.setDensityFilterLevel0(true);
      attributes.addTo(&writer);
      writer.setWorkerPool(&pool);
      writer.setLevelWork(&pool, int64_t{1} << 23);
      writer.begin(nullptr);
      start = Clock::now();
      uint8_t values[8] = {};
      for (const HostPoint& p : points) {
        // The colour in three bytes (blue first), the intensity moved to 0..65535 in two.
        values[0] = p.rgb[2];
        values[1] = p.rgb[1];
        values[2] = p.rgb[0];
        const int intensity = p.intensity + 32768;
        values[3] = static_cast<uint8_t>(intensity);
        values[4] = static_cast<uint8_t>(intensity >> 8);
        writer.addPoint(p.xyz, values);
      }
      calls2 = since(start);
      writer.settle();
      s.pass2 = since(start);
      start = Clock::now();
      if (!Strings::equals(writer.finish(nullptr), Strings::NULL_STRING)) {
        state.SkipWithError("the finish failed");
        return;
      }
      const double finish = since(start);
      s.level0 = writer.getLevel0Seconds();
      s.levels = writer.getCoarserLevelsSeconds();
      s.assembly = writer.getAssemblySeconds();
      s.whole = s.pass1 + s.pass2 + finish;
    }
    storage.closeAll();
    platform::Env::Default()->DeleteFile(output);
  }
  state.counters["pass1_ns_per_point"] = calls1 * 1e9 / count;
  state.counters["pass2_ns_per_point"] = calls2 * 1e9 / count;
  state.counters["pass1_s"] = s.pass1;
  state.counters["pass2_s"] = s.pass2;
  state.counters["level0_s"] = s.level0;
  state.counters["levels_s"] = s.levels;
  state.counters["assembly_s"] = s.assembly;
  state.counters["whole_s"] = s.whole;
  measured()[threads] = s;
}

void printStageTable() {
  const std::map<int, Stages>& stages = measured();
  if (stages.empty()) return;
  std::printf("\n| work (%lld random points) |", static_cast<long long>(stagePointCount()));
  for (const auto& [threads, s] : stages)
    std::printf(" %d thread%s |", threads, threads == 1 ? "" : "s");
  const bool speedUp = stages.count(1) != 0 && stages.size() > 1;
  std::printf("%s\n|---|", speedUp ? " speed-up |" : "");
  for (size_t i = 0; i < stages.size() + (speedUp ? 1 : 0); ++i) std::printf("---|");
  std::printf("\n");
  const struct {
    const char* name;
    double Stages::*seconds;
  } rows[] = {{"pass 1 (estimate)", &Stages::pass1}, {"pass 2 (intake)", &Stages::pass2},
              {"level 0", &Stages::level0},          {"levels 1-9", &Stages::levels},
              {"assembly", &Stages::assembly},       {"whole export", &Stages::whole}};
  for (const auto& row : rows) {
    std::printf("| %s |", row.name);
    for (const auto& [threads, s] : stages) std::printf(" %.2f s |", s.*row.seconds);
    if (speedUp) {
      const double most = stages.rbegin()->second.*row.seconds;
      std::printf(" %.1fx |", most > 0.0 ? stages.at(1).*row.seconds / most : 0.0);
    }
    std::printf("\n");
  }
}

}  // namespace

BENCHMARK(BM_TzvCallerCostPerPoint)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TzvExportStages)
    ->Arg(1)
    ->Arg(3)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printStageTable();
  return 0;
}
