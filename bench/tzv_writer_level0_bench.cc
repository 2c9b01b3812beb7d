// The TZV writer's intake and level 0 over 10 million synthetic points with colour and intensity
// (200000 with KOVRANE_BENCH_SMOKE=1), on one core, with the block and part files in a
// temporary folder: a 100 x 100 m terrain sampled row by row at about 3 cm with centimetre noise,
// tiles of 1 m. Counters: "points_per_second" (intake, then intake and level 0 together) and
// "peak_resident_MB" (the whole process's peak).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>

#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/process_memory.h>
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "tzv_bench_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_pointcloud_model::AttributeType;
using halvorn_system_runtime::String;
using halvorn_system_runtime::Strings;

namespace {

// Only the variable's presence counts, so KOVRANE_BENCH_SMOKE=0 also selects the small run.
int64_t pointCount() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 200000 : 10000000; }

// A terrain of gentle ridges, swept in rows; colour and intensity change along the rows.
class Terrain {
 public:
  explicit Terrain(int64_t count) : count_(count) {
    // Rounding up keeps the sweep inside the 100 m square: 10000000 points give 3163 columns about
    // 3.2 cm apart, and the last row stays partly filled. The 200000 points of a smoke run give
    // 448 columns about 22 cm apart.
    side_ = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(count))));
    spacing_ = 100.0 / static_cast<double>(side_);
  }

  bool next(CloudPoint* point) {
    // This test comes before the division, so a count of zero ends here although side_ is then 0.
    if (index_ == count_) return false;
    const int64_t row = index_ / side_, column = index_ % side_;
    ++index_;
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift leaves 24 bits, which scale to -0.5 up to just under 0.5. Times 0.01 that is at
    // most 5 mm, and the same value moves both x and z, so x can fall slightly below zero in
    // column 0.
    const double noise = static_cast<double>(state_ >> 40) * 0x1.0p-24 - 0.5;
    const double x = static_cast<double>(column) * spacing_;
    const double y = static_cast<double>(row) * spacing_;
    point->setX(x + noise * 0.01);
    point->setY(y);
    // The height folds along x + y: 1 m where the sum is 0, 0 m at 50 and 1 m again at 100.
    point->setZ(0.02 * std::fabs(std::fmod(x + y, 100.0) - 50.0) + noise * 0.01);
    point->setColor(static_cast<int>((column * 0x010203) & 0xFFFFFF));
    point->setIntensity(static_cast<int>(row & 0xFFFF));
    return true;
  }

 private:
  int64_t count_;
  int64_t side_;
  double spacing_;
  int64_t index_ = 0;
  // The fixed seed gives every Terrain of the same count identical points.
  uint64_t state_ = 0x853C49E6748FEA9BULL;
};

void run(benchmark::State& state, bool level0) {
  const int64_t count = pointCount();
  tzv_bench::Folder folder(u"tzv_writer_bench");
  halvorn_system_storage::CppFS storage;
  // Both attributes are declared outside the loop, so they outlive each writer that is given their
  // addresses.
  PointAttribute color(u"Color", Strings::NULL_STRING, AttributeType::Color, nullptr);
  PointAttribute intensity(u"Intensity", Strings::NULL_STRING, AttributeType::Int2, nullptr);
  AList<PointAttribute*> attributes;
  attributes.add(&color);
  attributes.add(&intensity);
  std::unique_ptr<CloudPoint> point(CloudPoint::create(&attributes));
  double seconds = 0.0;
  int64_t points = 0;
  for (auto _ : state) {
    TZVWriter writer(&storage, folder.file(u"bench.tzv"), Strings::NULL_STRING, u"", false, 1.0);
    writer.addAttribute(&color);
    writer.addAttribute(&intensity);
    Terrain terrain(count);
    // The clock also covers generating the points, since terrain.next runs between the addPoint
    // calls.
    const auto start = std::chrono::steady_clock::now();
    writer.begin(nullptr);
    while (terrain.next(point.get())) writer.addPoint(point.get());
    if (level0) {
      writer.ensureGrids();
      for (OutputStreamBlock* block : writer.getBlockMap()->values()) block->flush();
      CloudPointRecycler pool(100000);
      pool.setAttributes(&attributes);
      // The attribute writers are initialised after the last point is in and before writeLevel0
      // uses them.
      for (EmbeddedAttributeWriter* w : writer.getAttributeWriters()->elements()) w->init();
      AList<ContainerFilePart*> parts;
      writer.writeLevel0(&attributes, writer.getAttributeWriters(), &parts, &pool, nullptr);
      for (ContainerFilePart* part : parts.elements()) {
        // The file goes first because its name comes from the part, which this loop must delete
        // itself.
        storage.deleteFile(part->getFileName());
        delete part;
      }
    } else {
      for (OutputStreamBlock* block : writer.getBlockMap()->values()) {
        // Flushing inside the timed span charges the blocks' remaining output to the intake.
        block->flush();
        storage.deleteFile(block->getFileName());
      }
    }
    // The time includes deleting the files above, but not the writer's destructor, which runs
    // after this at the end of the iteration.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    points += writer.getPointCount().value();
  }
  state.counters["points_per_second"] = static_cast<double>(points) / seconds;
  state.counters["peak_resident_MB"] =
      static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0);
}

void BM_WriterIntake(benchmark::State& state) { run(state, false); }
void BM_WriterIntakeAndLevel0(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_WriterIntake)->Unit(benchmark::kMillisecond)->Iterations(1);
// When both cases run in one process, this one's peak memory can't read lower than that of the
// intake case before it.
BENCHMARK(BM_WriterIntakeAndLevel0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
