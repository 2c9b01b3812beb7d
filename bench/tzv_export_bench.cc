// The whole two-pass TZV export through the ztio functions of a copy of "RMZWriterR02.dll" with the
// built plug-in "PointCloudExporterKovraneTZVR02.dll" beside it, points with colour and intensity
// generated on the fly (random_terrain.h), on the threads of the plug-in's worker pool
// (KOVRANE_THREADS=1 for one core):
// - BM_TzvExportTwoPasses: 10 million points of a 100 x 100 m terrain swept line by line;
// - BM_TzvExportRandomOrder: 10 million points of a square kilometre of terrain in random order;
// - BM_TzvExportRandomOrder40M: the same with 40 million points, only with KOVRANE_BENCH_LARGE=1.
// KOVRANE_BENCH_SMOKE=1 shrinks every case to 200000 points. Counters: "points_per_second" (points
// of one pass over the time of both passes and the build), "peak_resident_MB" (the whole process's
// peak: run one case per process, --benchmark_filter, for its own figure), "file_MB", "threads".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/process_memory.h>
#include "test_support/random_terrain.h"
#include "writer_scenario.h"

namespace {

bool smoke() { return platform::GetEnv("KOVRANE_BENCH_SMOKE").has_value(); }

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// One pass over a terrain.
template <typename Terrain>
void pass(const writer_scenario::Ztio& z, int number, const std::u16string& path, int64_t count) {
  check(z.ztioSetPass(number), "setPass");
  check(z.ztioStartStream(path.c_str()) == 1, "startStream");
  check(z.ztioAddCloud(4 | 8, u"terrain", nullptr, 0, 0) == 1, "addCloud");
  Terrain terrain(count);
  double xyz[3];
  uint8_t rgb[3];
  int16_t intensity;
  while (terrain.next(xyz, rgb, &intensity)) {
    check(z.ztioAddPoint(xyz, rgb, intensity, nullptr, 0) == 1, "addPoint");
  }
  check(z.ztioEndStream() == 1, "endStream");
}

template <typename Terrain>
void exportTwoPasses(benchmark::State& state, int64_t count) {
  if (smoke()) count = 200000;
  writer_scenario::Scenario scenario;
  const std::filesystem::path built = std::filesystem::path(KOVRANE_SCENARIO_WRITER).parent_path() /
                                      "PointCloudExporters" / "PointCloudExporterKovraneTZVR02.dll";
  scenario.AddPlugin(built, "PointCloudExporterKovraneTZVR02.dll");
  const writer_scenario::Ztio& z = scenario.Load();
  const std::filesystem::path out = scenario.Folder() / "terrain.tzv";
  const std::u16string path = writer_scenario::Scenario::Win(out);
  double seconds = 0.0;
  int64_t points = 0;
  for (auto _ : state) {
    check(z.ztioSetExporterByExtension(u"tzv") != nullptr, "the plug-in is not loaded");
    const auto start = std::chrono::steady_clock::now();
    pass<Terrain>(z, 1, path, count);
    pass<Terrain>(z, 2, path, count);
    check(z.ztioBuildRMZFile() == 1, "buildRMZFile");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    points += count;
  }
  state.counters["points_per_second"] = static_cast<double>(points) / seconds;
  state.counters["peak_resident_MB"] =
      static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0);
  state.counters["file_MB"] =
      static_cast<double>(std::filesystem::file_size(out)) / (1024.0 * 1024.0);
  // The plug-in's pool reads the same setting as this process's.
  state.counters["threads"] = halvorn_system_runtime::WorkerPool::shared().threads();
}

void BM_TzvExportTwoPasses(benchmark::State& state) {
  exportTwoPasses<test_support::SweptTerrain>(state, 10000000);
}

void BM_TzvExportRandomOrder(benchmark::State& state) {
  exportTwoPasses<test_support::RandomTerrain>(state, 10000000);
}

void BM_TzvExportRandomOrder40M(benchmark::State& state) {
  exportTwoPasses<test_support::RandomTerrain>(state, 40000000);
}

}  // namespace

BENCHMARK(BM_TzvExportTwoPasses)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TzvExportRandomOrder)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (platform::GetEnv("KOVRANE_BENCH_LARGE")) {
    benchmark::RegisterBenchmark("BM_TzvExportRandomOrder40M", BM_TzvExportRandomOrder40M)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
