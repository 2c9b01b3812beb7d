// The whole road of a scan into a TZV file, on one core: a generated RMZ scan of 10 million
// points with colour and intensity (200000 with KOVRANE_BENCH_SMOKE=1) read through the stand-in
// SDK by the RMZ reader of "RMZFormatsR02.dll", driven through both passes of the TZV plug-in by
// a combined import batch, against the exporter's own road: the same points handed straight to
// the ztio functions of the writer library, pass by pass, as the exporter benchmark does. Both
// use one copy of "RMZWriterR02.dll" with the built plug-in beside it. Counters:
// "points_per_second" (points of one pass over the time of both passes and the build),
// "peak_resident_MB"; at the end the ratio of the whole road to the exporter's is printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <kovrane/platform/environment.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/process_memory.h>
#include <kovrane/rmz_formats/conversion.h>
#include <kovrane/rmz_formats/import_batch.h>
#include <kovrane/rmz_formats/rmz_handler.h>
#include "fastest_run_reporter.h"
#include "rmz_scans_testing/scan_files.h"
#include "writer_scenario.h"
#include "zelkor_api/rmz_scan.h"

namespace {

namespace fs = std::filesystem;
using writer_scenario::Scenario;

uint32_t PointCount() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 200000 : 10000000; }

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// A terrain-sized plane of random points (about 100 x 100 m, 1 m of height) with colour and
// intensity, written once.
struct Road {
  Road() {
    const fs::path plugin = fs::path(KOVRANE_SCENARIO_WRITER).parent_path() /
                            "PointCloudExporters" / "PointCloudExporterKovraneTZVR02.dll";
    Check(fs::exists(plugin), "the TZV plug-in is not built");
    scenario.AddPlugin(plugin, plugin.filename().string());
    ztio = &scenario.Load();
    Check(zt_formats::Initialize() == zt_formats::ResultSuccess, "Initialize");
    Check(zt_formats::LoadZelkorAPI(platform::FromHostPath(ZELKOR_SDK).c_str()) ==
              zt_formats::ResultSuccess,
          "LoadZelkorAPI");
    rmz_scan::RandomRule rule;
    rule.seed = 7;
    rule.low[0] = 2600000.0;
    rule.low[1] = 1200000.0;
    rule.low[2] = 450.0;
    rule.high[0] = 2600100.0;
    rule.high[1] = 1200100.0;
    rule.high[2] = 451.0;
    scan = rmz_scan::RandomScan(1 | 2, PointCount(), rule);
    scanFile = Scenario::Win(scenario.Folder() / "terrain.rmz");
    Check(rmz_scans_testing::WriteScanFile(scanFile, scan), "the scan cannot be written");
  }

  Scenario scenario;
  const writer_scenario::Ztio* ztio = nullptr;
  rmz_scan::Scan scan;
  std::u16string scanFile;
};

// The road, set up at the first call; null (the benchmark skipped with the reason) when it
// cannot be.
Road* TheRoad(benchmark::State& state) {
  try {
    static Road road;
    return &road;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

void Report(benchmark::State& state, double seconds, int64_t points, const fs::path& out) {
  state.counters["points_per_second"] = static_cast<double>(points) / seconds;
  state.counters["peak_resident_MB"] =
      static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(out)) / (1024.0 * 1024.0);
}

// The exporter's road: the scan's points straight into the ztio functions.
void BM_ExporterRoad(benchmark::State& state) {
  Road* set = TheRoad(state);
  if (set == nullptr) return;
  Road& road = *set;
  const writer_scenario::Ztio& z = *road.ztio;
  const fs::path out = road.scenario.Folder() / "direct.tzv";
  const std::u16string path = Scenario::Win(out);
  constexpr uint32_t kBlock = 500000;
  const auto xyz = std::make_unique<double[]>(3 * kBlock);
  const auto rgb = std::make_unique<uint8_t[]>(3 * kBlock);
  const auto intensity = std::make_unique<int16_t[]>(kBlock);
  double seconds = 0.0;
  int64_t points = 0;
  for (auto _ : state) {
    Check(z.ztioSetExporterByExtension(u"tzv") != nullptr, "the plug-in is not loaded");
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 1; pass <= 2; ++pass) {
      Check(z.ztioSetPass(pass), "setPass");
      Check(z.ztioStartStreamW(path.c_str()) == 1, "startStream");
      Check(z.ztioAddCloudW(4 | 8, u"terrain", nullptr, 0, 0) == 1, "addCloud");
      for (uint32_t first = 0; first < road.scan.count; first += kBlock) {
        const uint32_t n = std::min(kBlock, road.scan.count - first);
        rmz_scan::Fill(road.scan, first, n, xyz.get(), rgb.get(), intensity.get(), nullptr);
        for (uint32_t i = 0; i < n; ++i) {
          z.ztioAddPoint(&xyz[3 * size_t{i}], &rgb[3 * size_t{i}], intensity[i], nullptr, 0);
        }
      }
      Check(z.ztioEndStream() == 1, "endStream");
    }
    Check(z.ztioBuildRMZFile() == 1, "buildRMZFile");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    points += road.scan.count;
  }
  Report(state, seconds, points, out);
}

// The whole road: an import batch of the scan file converted by RMZFormatsR02.
void BM_WholeRoad(benchmark::State& state) {
  Road* set = TheRoad(state);
  if (set == nullptr) return;
  Road& road = *set;
  const fs::path out = road.scenario.Folder() / "batch.tzv";
  double seconds = 0.0;
  int64_t points = 0;
  for (auto _ : state) {
    zt_formats::ImportBatch batch(u"bench");
    batch.setOutputFilename(Scenario::Win(out).c_str());
    batch.addImportFile(road.scanFile.c_str());
    const auto start = std::chrono::steady_clock::now();
    Check(zt_formats::ConvertBatchToRMZ(&batch) == zt_formats::ResultSuccess, "ConvertBatchToRMZ");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    points += road.scan.count;
  }
  Report(state, seconds, points, out);
}

}  // namespace

BENCHMARK(BM_ExporterRoad)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WholeRoad)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FastestRunReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double exporter = reporter.fastest("BM_ExporterRoad");
  const double whole = reporter.fastest("BM_WholeRoad");
  if (exporter > 0 && whole > 0) {
    std::printf("whole road / exporter road speed: %.2f (at least 0.8 wanted)\n", exporter / whole);
  }
  benchmark::Shutdown();
  return 0;
}
