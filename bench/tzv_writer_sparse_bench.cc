// The TZV writer over a wide sparse cloud: 2 million points with colour and intensity (200000
// with KOVRANE_BENCH_SMOKE=1), nine of ten in a cube of 1 m, every tenth strewn over 10000 by
// 10000 km around it, tiles of 0.25 m, so that every strewn point has a block and a tile of its
// own on every level; files in a temporary folder, on the shared pool. The intake runs before the
// clock starts. Counters: "finish_ms" (the whole finish: level 0, the coarser levels, the
// assembly), "level0_ms" and "levels1on_ms" (from the writer's times).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/platform/environment.h>
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "tzv_bench_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_system_runtime::Strings;

namespace {

int64_t pointCount() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 200000 : 2000000; }

void BM_SparseCloud(benchmark::State& state) {
  const int64_t count = pointCount();
  tzv_bench::Folder folder(u"tzv_writer_sparse_bench");
  halvorn_system_storage::CppFS storage;
  tzv_bench::ColourAndIntensity attributes;
  std::unique_ptr<CloudPoint> point(CloudPoint::create(&attributes.list));
  double finish = 0.0, level0 = 0.0, above = 0.0;
  for (auto _ : state) {
    TZVWriter writer(&storage, folder.file(u"bench.tzv"), Strings::NULL_STRING, u"", false, 0.25);
    attributes.addTo(&writer);
    writer.begin(nullptr);
    uint64_t random = 0x853C49E6748FEA9BULL;
    auto next = [&random] {
      random = random * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(random >> 11) * 0x1.0p-53;
    };
    for (int64_t i = 0; i < count; ++i) {
      const double spread = i % 10 == 9 ? 1e7 : 1.0;
      point->setX(2600000.0 + (next() - 0.5) * spread);
      point->setY(1200000.0 + (next() - 0.5) * spread);
      point->setZ(450.0 + next());
      point->setColor(static_cast<int>(random & 0xFFFFFF));
      point->setIntensity(static_cast<int>(i & 0xFFFF));
      writer.addPoint(point.get());
    }
    const auto start = std::chrono::steady_clock::now();
    if (writer.finish(nullptr) != u"__null__") state.SkipWithError("the finish failed");
    finish += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    level0 += writer.getLevel0Seconds();
    above += writer.getCoarserLevelsSeconds();
    storage.deleteFile(folder.file(u"bench.tzv"));
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["finish_ms"] = 1000.0 * finish / runs;
  state.counters["level0_ms"] = 1000.0 * level0 / runs;
  state.counters["levels1on_ms"] = 1000.0 * above / runs;
}

}  // namespace

BENCHMARK(BM_SparseCloud)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
