// The TZV reader over a file of 10 million level-0 points (200000 with KOVRANE_BENCH_SMOKE=1) in
// tiles of 10000, with the exporter's attributes (colour, intensity, classification, three normal
// components), on one core: every tile read as a point batch with geometry, colour and intensity
// (mask bits 1, 2 and 4), each point's x, y, z, red and intensity decoded. The file lies in the
// temporary folder (the page cache after the first run). Counters: "points_per_second" and
// "tiles". A second benchmark reads the same tiles as pooled cloud points with every attribute,
// as the coarser-level construction does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <kovrane/halvorn_system_storage/cpp_fs.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/environment.h>
#include "../pointcloud/tzv_exporter/tests/tzv_file_builder.h"
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_pointcloud_model::AttributeType;
using halvorn_pointcloud_model::CloudPointRecycler;
using halvorn_system_storage::CppFS;

namespace {

constexpr int kTilePoints = 10000;

int64_t pointCount() { return platform::GetEnv("KOVRANE_BENCH_SMOKE") ? 200000 : 10000000; }

// The file, written once per process: tiles in a cube of 10 x 10 x 10 (a row of them in smoke
// runs) of one block, points spread evenly over each tile.
class BenchFile {
 public:
  BenchFile() {
    String folder;
    platform::Env::Default()->GetTempFolder(&folder);
    name = folder + u"tzv_bench_reader.tzv";
    attributes_.add(new PointAttribute(u"Color", u"", AttributeType::Color, nullptr));
    attributes_.add(new PointAttribute(u"Intensity", u"", AttributeType::Int2, nullptr));
    attributes_.add(new PointAttribute(u"Classification", u"", AttributeType::Int1, nullptr));
    for (const char16_t* axis : {u"NormalX", u"NormalY", u"NormalZ"}) {
      attributes_.add(new PointAttribute(axis, u"", AttributeType::Float4, nullptr));
    }
    for (int i = 0; i < kTilePoints; ++i) pool_.emplace_back(CloudPoint::create(&attributes_));

    const int tiles = static_cast<int>(pointCount() / kTilePoints);
    tzv_test::BlockLayout block{0, 0, 0, {}};
    for (int t = 0; t < tiles; ++t) block.tiles.push_back({t % 10, t / 10 % 10, t / 100});
    tzv_test::TzvFileBuilder builder(&storage, name, &attributes_, 0.0, 1.0);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    builder.addLevel({block}, [&](size_t, size_t t, AList<CloudPoint*>* list) {
      const tzv_test::TileAt& at = block.tiles[t];
      for (std::unique_ptr<CloudPoint>& p : pool_) {
        p->setX(at.x + unit(random));
        p->setY(at.y + unit(random));
        p->setZ(at.z + unit(random));
        const uint32_t bits = static_cast<uint32_t>(random());
        p->getAttributeValue(0)->setColor(static_cast<int>(bits & 0xFFFFFF));
        p->getAttributeValue(1)->setInt2(static_cast<int>(bits >> 16));
        p->getAttributeValue(2)->setInt1(static_cast<int>(bits & 31));
        for (int a = 3; a < 6; ++a) p->getAttributeValue(a)->setFloat4(0.5f);
        list->add(p.get());
      }
    });
    builder.finish();
  }
  ~BenchFile() {
    storage.deleteFile(name);
    for (PointAttribute* a : attributes_.elements()) delete a;
  }

  CppFS storage;
  String name;

 private:
  AttributeList attributes_;
  std::vector<std::unique_ptr<CloudPoint>> pool_;
};

BenchFile& benchFile() {
  static BenchFile file;
  return file;
}

// Runs a read once collecting, loads, and runs it again.
template <typename Read>
auto twoPhase(ContentLoader* loader, Read read) {
  loader->clear();
  read(loader);
  loader->load();
  return read(loader);
}

// Opens the file and hands every level-0 tile to `use`; returns the tile count.
template <typename Use>
int forEveryTile(BenchFile& file, Use use) {
  std::unique_ptr<TZVReader> reader(TZVReader::open(&file.storage, file.name, true));
  ContentLoader loader(&file.storage, file.name);
  int tiles = 0;
  for (BlockIndex* block : reader->getBlocks(0)->elements()) {
    std::unique_ptr<AList<TileIndex*>> list(
        twoPhase(&loader, [&](ContentLoader* l) { return reader->readTiles(block, l); }));
    for (TileIndex* tile : list->elements()) {
      use(reader.get(), tile, &loader);
      delete tile;
      ++tiles;
    }
  }
  reader->close();
  return tiles;
}

void BM_ReadEveryTileAsBatches(benchmark::State& state) {
  BenchFile& file = benchFile();
  int tiles = 0;
  for (auto _ : state) {
    double sum = 0;
    int64_t channels = 0;
    tiles = forEveryTile(file, [&](TZVReader* reader, TileIndex* tile, ContentLoader* loader) {
      std::unique_ptr<PointData> data(twoPhase(
          loader, [&](ContentLoader* l) { return reader->readTile(tile, 1 | 2 | 4, nullptr, l); }));
      const int n = data->getPointCount();
      for (int i = 0; i < n; ++i) {
        sum += data->getX(i) + data->getY(i) + data->getZ(i);
        channels += data->getRed(i) + data->getIntensity(i);
      }
    });
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(channels);
  }
  state.counters["tiles"] = tiles;
  state.counters["points_per_second"] = benchmark::Counter(
      static_cast<double>(pointCount()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReadEveryTileAsPooledPoints(benchmark::State& state) {
  BenchFile& file = benchFile();
  CloudPointRecycler pool(100000);
  for (auto _ : state) {
    double sum = 0;
    forEveryTile(file, [&](TZVReader* reader, TileIndex* tile, ContentLoader* loader) {
      std::unique_ptr<AttributeMask> mask(AttributeMask::createAll(reader->getFileReader()));
      TileReadBuffer buffers(mask->getAttributes()->size());
      ReadRequest request;
      request.setPointRecycler(&pool);
      std::unique_ptr<AList<CloudPoint*>> points(twoPhase(loader, [&](ContentLoader* l) {
        return TZVReader::readTilePoints(reader->getFileReader(), &request, mask.get(), 0, tile,
                                         ALong(0), tile->getPointCount(), &buffers, l);
      }));
      request.setPointRecycler(nullptr);
      for (CloudPoint* p : points->elements()) {
        sum += p->getX() + p->getColor();
        pool.recycle(p);
      }
    });
    benchmark::DoNotOptimize(sum);
  }
  state.counters["points_per_second"] = benchmark::Counter(
      static_cast<double>(pointCount()), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_ReadEveryTileAsBatches)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ReadEveryTileAsPooledPoints)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK_MAIN();
