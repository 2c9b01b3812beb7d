// The whole two-pass TZV export of 10 million synthetic points with colour and intensity (200000
// with KOVRANE_BENCH_SMOKE=1) through the ztio functions of a copy of "RMZWriterR02.dll" with the
// built plug-in "PointCloudExporterKovraneTZVR02.dll" beside it, on one core: a 100 x 100 m
// terrain swept line by line with centimetre noise, colour and intensity from height and place,
// generated on the fly. Counters: "points_per_second" (points of one pass over the time of both
// passes and the build), "peak_resident_MB" (the whole process's peak), "file_MB".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "platform/environment.h"
#include "platform/process_memory.h"
#include "writer_scenario.h"

namespace {

int64_t pointCount() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 200000 : 10000000; }

// A terrain of gentle waves, swept in rows.
class Terrain {
 public:
  explicit Terrain(int64_t count) : count_(count), side_(static_cast<int64_t>(std::sqrt(count)) + 1) {}

  bool next(double xyz[3], uint8_t rgb[3], int16_t* intensity) {
    if (done_ == count_) return false;
    const int64_t row = done_ / side_;
    const int64_t column = done_ % side_;
    ++done_;
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    const double jitter = static_cast<double>(state_ >> 40) / 16777216.0 - 0.5;  // -0.5..0.5
    const double step = 100.0 / static_cast<double>(side_);
    xyz[0] = 2600000.0 + column * step + jitter * 0.01;
    xyz[1] = 1200000.0 + row * step - jitter * 0.01;
    xyz[2] = 450.0 + 2.0 * std::sin(column * step / 7.0) + std::cos(row * step / 5.0) + jitter * 0.01;
    const int height = static_cast<int>((xyz[2] - 447.0) * 40.0);
    rgb[0] = static_cast<uint8_t>(height);
    rgb[1] = static_cast<uint8_t>(column);
    rgb[2] = static_cast<uint8_t>(row);
    *intensity = static_cast<int16_t>((column * 37 + row * 11) % 65536 - 32768);
    return true;
  }

 private:
  int64_t count_;
  int64_t side_;
  int64_t done_ = 0;
  uint64_t state_ = 0x853C49E6748FEA9BULL;
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// One pass over the terrain.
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

void BM_TzvExportTwoPasses(benchmark::State& state) {
  const int64_t count = pointCount();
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
    pass(z, 1, path, count);
    pass(z, 2, path, count);
    check(z.ztioBuildRMZFile() == 1, "buildRMZFile");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    points += count;
  }
  state.counters["points_per_second"] = static_cast<double>(points) / seconds;
  state.counters["peak_resident_MB"] =
      static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(out)) / (1024.0 * 1024.0);
}

}  // namespace

BENCHMARK(BM_TzvExportTwoPasses)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
