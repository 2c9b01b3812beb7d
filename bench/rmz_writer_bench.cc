// ztioAddPoint through a copy of "RMZWriterR02.dll" into an exporter that does nothing against a
// direct virtual call of IPointCloudExporter::addPoint on an exporter of the same plug-in: 20
// million calls each (200,000 with KOVRANE_BENCH_SMOKE=1), best of seven alternating runs. Two
// plug-ins: QuietExporter (addPoint returns 1 at once) and DefaultExporter (the base default: "No
// Error"). Counters: ns per call of each, and "ratio" = ztio time / direct time (goal: at
// most 1.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <kovrane/exporter_interface/point_cloud_exporter.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/library.h>
#include "writer_scenario.h"

namespace {

int64_t Calls() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 200000 : 20000000; }

template <typename Loop>
double Seconds(Loop&& loop) {
  const auto start = std::chrono::steady_clock::now();
  loop();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ZtioAddPointVsVirtualCall(benchmark::State& state, const char* pluginFile,
                               const char16_t* extension) {
  writer_scenario::Scenario scenario;
  const std::filesystem::path plugin =
      scenario.AddPlugin(writer_scenario::TestExporter(pluginFile), pluginFile);
  const writer_scenario::Ztio& z = scenario.Load();
  if (z.ztioSetExporterByExtension(extension) == nullptr) {
    state.SkipWithError("the exporter was not selected");
    return;
  }
  // The same plug-in (the loader hands back the loaded object): a second exporter of its own.
  auto getModule = reinterpret_cast<GetModuleFunction>(platform::GetProcAddress(
      platform::LoadLibrary(writer_scenario::Scenario::Win(plugin)), kGetModuleEntryName));
  IPointCloudExporter* direct = getModule != nullptr ? getModule()->exporter : nullptr;
  if (direct == nullptr) {
    state.SkipWithError("no exporter from the plug-in");
    return;
  }

  const int64_t calls = Calls();
  const double xyz[3] = {1, 2, 3};
  const uint8_t rgb[3] = {10, 20, 30};
  double ztioSeconds = 1e30, directSeconds = 1e30;
  for (auto _ : state) {
    // The two alternate, so that a busy moment of the machine falls on both alike.
    for (int run = 0; run < 7; ++run) {
      ztioSeconds = std::min(ztioSeconds, Seconds([&] {
                               for (int64_t i = 0; i < calls; ++i)
                                 benchmark::DoNotOptimize(z.ztioAddPoint(xyz, rgb, 7, nullptr, 2));
                             }));
      directSeconds =
          std::min(directSeconds, Seconds([&] {
                     for (int64_t i = 0; i < calls; ++i)
                       benchmark::DoNotOptimize(direct->addPoint(xyz, rgb, 7, nullptr, 2));
                   }));
    }
  }
  state.counters["ztio_ns"] = ztioSeconds * 1e9 / static_cast<double>(calls);
  state.counters["direct_ns"] = directSeconds * 1e9 / static_cast<double>(calls);
  state.counters["ratio"] = ztioSeconds / directSeconds;
  std::printf("%s: ztioAddPoint %.2f ns, direct virtual call %.2f ns, ratio %.2f\n", pluginFile,
              ztioSeconds * 1e9 / static_cast<double>(calls),
              directSeconds * 1e9 / static_cast<double>(calls), ztioSeconds / directSeconds);
}
void BM_QuietExporter(benchmark::State& state) {
  ZtioAddPointVsVirtualCall(state, "QuietExporter.dll", u"zfa");
}
void BM_DefaultExporter(benchmark::State& state) {
  ZtioAddPointVsVirtualCall(state, "DefaultExporter.dll", u"plx");
}
BENCHMARK(BM_QuietExporter)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultExporter)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
