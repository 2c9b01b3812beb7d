#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "halvorn_pointcloud_format_tzv/level_records.h"
#include "halvorn_pointcloud_format_tzv/tile_geometry.h"
#include "halvorn_pointcloud_format_tzv/tzv_level0.h"
#include "halvorn_pointcloud_format_tzv/tzv_level0_tiles.h"
#include "memory_storage.h"
#include "pattern_storage.h"
#include "tzv_writer_test_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_pointcloud_model::AttributeType;
using halvorn_system_runtime::Strings;
using testing::HasSubstr;
using tzv_test::Bytes;
using tzv_test::WriterSetup;

namespace {

class Level0Test : public testing::Test {
 protected:
  std::string file(const String& name) {
    auto it = storage_.files.find(name);
    return it == storage_.files.end() ? "<missing>" : it->second;
  }
  // Names of the storage's files, sorted.
  std::vector<String> fileNames() {
    std::vector<String> out;
    for (const auto& entry : storage_.files) out.push_back(entry.first);
    return out;
  }

  tzv_testing::MemoryStorage storage_;
};

// x = i / 2 for i = 0..999: two points in each of the tiles 0..499 of 1 m, in 16 blocks.
void addLine(WriterSetup& s) {
  for (int i = 0; i < 1000; ++i) s.add(0.5 * i, 0, 0, i, 2 * i);
}

TEST_F(Level0Test, LineOfThousandPointsGivesTheLevelParts) {
  WriterSetup s(&storage_, u"out.tzv", 1.0);
  s.writer.begin(nullptr);
  addLine(s);
  s.runLevel0();

  Bytes directory;
  directory.i64(1000).i32(500).i32(16);
  Bytes blocks, tiles, geometry;
  for (int b = 0; b < 16; ++b) {
    const int count = b < 15 ? 32 : 20;
    blocks.i32(b).i32(0).i32(0).i32(count).i64(2 * count);
  }
  for (int t = 0; t < 500; ++t) {
    tiles.i32(t).i32(0).i32(0).i32(2);
    geometry.u16(0).u16(0).u16(0).u16(32768).u16(0).u16(0);
  }
  Bytes definition;
  definition.f64(0).f64(499.5).f64(0).f64(0).f64(0).f64(0);
  definition.f64(0).f64(0).f64(0).f64(1).f64(1).f64(1);
  EXPECT_EQ(file(u"out.tzv.0.directory"), directory.data);
  EXPECT_EQ(file(u"out.tzv.0.block.directory"), blocks.data);
  EXPECT_EQ(file(u"out.tzv.0.tile.directory"), tiles.data);
  EXPECT_EQ(file(u"out.tzv.0.geometry.data"), geometry.data);
  EXPECT_EQ(file(u"out.tzv.0.geometry.definition"), definition.data);

  // Only the part files remain, each registered over its whole file.
  std::vector<String> partFiles;
  for (ContainerFilePart* part : s.parts.elements()) {
    partFiles.push_back(part->getFileName());
    EXPECT_EQ(part->getSize().value(), static_cast<int64_t>(file(part->getFileName()).size()));
    EXPECT_EQ(part->getOffset().value(), 0);
  }
  std::sort(partFiles.begin(), partFiles.end());
  EXPECT_EQ(partFiles, fileNames());
  EXPECT_EQ(s.parts.get(0)->getName(), u"0.block.directory");
  EXPECT_EQ(s.parts.get(1)->getName(), u"0.tile.directory");
  EXPECT_EQ(s.parts.get(2)->getName(), u"0.geometry.data");
  EXPECT_EQ(s.parts.get(s.parts.size() - 2)->getName(), u"0.geometry.definition");
  EXPECT_EQ(s.parts.get(s.parts.size() - 1)->getName(), u"0.directory");
}

TEST_F(Level0Test, LineReadsBackThroughTheReader) {
  WriterSetup s(&storage_, u"out.tzv", 1.0);
  s.attribute(u"Color", AttributeType::Color);
  s.attribute(u"Intensity", AttributeType::Int2);
  s.attribute(u"Classification", AttributeType::Int1, 0);
  s.writer.begin(nullptr);
  for (int i = 0; i < 1000; ++i) {
    CloudPoint* p = s.point(0.5 * i, 0.25, 0.75, 0x010000 * (i % 256), 3 * i);
    p->getAttributeValue(0)->setInt1(i % 7);
    s.writer.addPoint(p);
  }
  s.runLevel0();

  // The level-0 parts with a file record of one level, read as the coarser levels read them.
  auto* copies = new AList<ContainerFilePart*>();
  for (ContainerFilePart* part : s.parts.elements()) copies->add(part->copy());
  auto* container = new ContainerFile(u"", ALong(0), u"", copies);
  auto* record = new FileRecord(0, u"4326", 1, 3, 32, 1.0, ALong(0));
  std::unique_ptr<TZVReader> reader(TZVReader::openParts(&storage_, u"dummy", container, record));
  EXPECT_EQ(reader->getPointCount(0).value(), 1000);
  FileReader* fileReader = reader->getFileReader();
  std::unique_ptr<AList<PointAttribute*>> attributes(fileReader->getAttributes());
  ASSERT_EQ(attributes->size(), 3);
  EXPECT_EQ(attributes->get(1)->getName(), u"Intensity");
  EXPECT_EQ(reader->getMaxValue(attributes->get(1))->getInt2(), 2997);
  EXPECT_EQ(reader->getMaxValue(attributes->get(2))->getInt1(), 6);

  AList<BlockIndex*>* blocks = reader->getBlocks(0);
  ASSERT_EQ(blocks->size(), 16);
  ContentLoader loader(&storage_, u"dummy");
  reader->readTiles(blocks->get(3), &loader);
  loader.load();
  std::unique_ptr<AList<TileIndex*>> tiles(reader->readTiles(blocks->get(3), &loader));
  ASSERT_EQ(tiles->size(), 32);
  TileIndex* tile = tiles->get(5);  // tile 101: points 202 and 203
  EXPECT_EQ(tile->getGridIndex()->getX(), 101);
  EXPECT_EQ(tile->getPointIndex().value(), 202);

  ReadRequest request;
  loader.clear();
  reader->readPoints(tile, &request, &loader);
  loader.load();
  std::unique_ptr<AList<CloudPoint*>> points(reader->readPoints(tile, &request, &loader));
  ASSERT_EQ(points->size(), 2);
  const Grid* grid = s.writer.getTileGrid();
  for (int k = 0; k < 2; ++k) {
    const int i = 202 + k;
    CloudPoint* p = points->get(k);
    EXPECT_EQ(p->getX(),
              decodeCoordinate(quantizeX(0.5 * i, grid, tile->getGridIndex()), 0, 0.0, 1.0, 101));
    EXPECT_EQ(p->getY(), 0.25);  // the grid origin: the first point
    EXPECT_EQ(p->getColor(), 0x010000 * (i % 256));
    EXPECT_EQ(p->getIntensity(), 3 * i);
    EXPECT_EQ(p->getAttributeValue(2)->getInt1(), i % 7);
  }
  for (CloudPoint* p : points->elements()) delete p;
  for (TileIndex* t : tiles->elements()) delete t;
}

TEST_F(Level0Test, DensityFilterKeepsTheFirstPointOfEachCell) {
  // The first point is the grid origin; the second lies in the same 1/64 cell of the tile.
  struct Case {
    bool filter;
    int64_t points;
    std::string geometry;
  } cases[] = {
      {true, 2, Bytes().u16(0).u16(0).u16(0).u16(26214).u16(26214).u16(26214).data},
      {false, 3,
       Bytes().u16(0).u16(0).u16(0).u16(327).u16(0).u16(0).u16(26214).u16(26214).u16(26214).data},
  };
  for (const Case& c : cases) {
    tzv_testing::MemoryStorage storage;
    WriterSetup s(&storage, u"out.tzv", 1.0);
    s.writer.setDensityFilterLevel0(c.filter);
    s.writer.begin(nullptr);
    s.add(0.1, 0.1, 0.1);
    s.add(0.105, 0.1, 0.1);
    s.add(0.5, 0.5, 0.5);
    const std::string log = tzv_test::consoleLog([&] { s.runLevel0(); });
    EXPECT_EQ(storage.files[u"out.tzv.0.geometry.data"], c.geometry);
    EXPECT_EQ(storage.files[u"out.tzv.0.directory"], Bytes().i64(c.points).i32(1).i32(1).data);
    EXPECT_THAT(log, HasSubstr("Density filter? " + std::string(c.filter ? "true" : "false")));
    EXPECT_THAT(log, HasSubstr("Level0 had 3 original points"));
    EXPECT_THAT(log, HasSubstr("Level0 has " + std::to_string(c.points) + " remaining points"));
  }
}

TEST_F(Level0Test, TileFromARoundedOffsetStaysInItsBlock) {
  WriterSetup s(&storage_, u"out.tzv", 1.0);
  s.writer.begin(nullptr);
  s.add(0, 0, 0);
  // Offset 15.999999999 from the block centre rounds to 16 in float: x 32, the next block's
  // first tile, when recomputed.
  s.add(31.999999999, 0.5, 0.5);
  s.runLevel0();
  EXPECT_EQ(file(u"out.tzv.0.tile.directory"),
            Bytes().i32(0).i32(0).i32(0).i32(1).i32(31).i32(0).i32(0).i32(1).data);
  EXPECT_EQ(file(u"out.tzv.0.geometry.data"),
            Bytes().u16(0).u16(0).u16(0).u16(65535).u16(32768).u16(32768).data);
}

TEST_F(Level0Test, WriterWithoutPointsWritesAnEmptyLevel) {
  WriterSetup s(&storage_, u"out.tzv", 1.0);
  s.writer.begin(nullptr);
  s.runLevel0();
  EXPECT_EQ(file(u"out.tzv.0.directory"), Bytes().i64(0).i32(0).i32(0).data);
  EXPECT_EQ(file(u"out.tzv.0.geometry.data"), "");
  EXPECT_EQ(file(u"out.tzv.0.tile.directory"), "");
  EXPECT_EQ(file(u"out.tzv.0.block.directory"), "");
  const Coordinate* size = s.writer.getTileGrid()->getCellSize();
  EXPECT_EQ(size->getX(), 1.0);
  EXPECT_EQ(s.writer.getBlockGrid()->getCellSize()->getZ(), 32.0);
}

TEST_F(Level0Test, BlocksAndTilesGoInKeyOrder) {
  WriterSetup s(&storage_, u"out.tzv", 1.0);
  s.writer.setDensityFilterLevel0(false);
  s.writer.begin(nullptr);
  // Blocks (0, 0, 0), (-1, 0, 0) and (0, 0, -1), tiles added out of order.
  s.add(0, 0, 0);
  s.add(0.5, 1.5, 0.5);
  s.add(-0.5, 0.5, 0.5);
  s.add(1.5, 0.5, 0.5);
  s.add(0.5, 0.5, -0.5);
  s.add(0.25, 1.25, 0.25);
  s.runLevel0();
  Bytes tiles;
  tiles.i32(-1).i32(0).i32(0).i32(1);
  tiles.i32(0).i32(0).i32(-1).i32(1);
  tiles.i32(0).i32(0).i32(0).i32(1).i32(0).i32(1).i32(0).i32(2).i32(1).i32(0).i32(0).i32(1);
  EXPECT_EQ(file(u"out.tzv.0.tile.directory"), tiles.data);
  Bytes blocks;
  blocks.i32(-1).i32(0).i32(0).i32(1).i64(1);
  blocks.i32(0).i32(0).i32(-1).i32(1).i64(1);
  blocks.i32(0).i32(0).i32(0).i32(3).i64(4);
  EXPECT_EQ(file(u"out.tzv.0.block.directory"), blocks.data);
  // Tile (0, 1, 0) keeps its points in the order they were added.
  const std::string geometry = file(u"out.tzv.0.geometry.data");
  EXPECT_EQ(geometry.substr(18, 12),
            Bytes().u16(32768).u16(32768).u16(32768).u16(16384).u16(16384).u16(16384).data);
}

TEST_F(Level0Test, BlockFileShorterThanItsRecordsIsAnError) {
  WriterSetup s(&storage_, u"out.tzv", 1.0);
  s.writer.begin(nullptr);
  s.add(0, 0, 0);
  s.add(1, 1, 1);
  for (OutputStreamBlock* block : s.writer.getBlockMap()->values()) block->flush();
  storage_.files[u"out.tzv.block.0.0.0"].resize(20);
  EXPECT_EQ(failure([&] { s.runLevel0(); }),
            "File 'out.tzv.block.0.0.0' of 20 bytes ends inside its record 2");
}

// A block sorted by several threads, each reading its own range of the file, tells a short file
// as one thread reading it whole does, wherever the file ends.
TEST(Level0SortTest, ShortBlockFileIsTheErrorOfOneThread) {
  struct Case {
    int keep;
    const char* error;
  };
  const Case cases[] = {
      {0, "File 'out.tzv.block.0.0.0' of 0 bytes ends inside its record 1"},
      {20, "File 'out.tzv.block.0.0.0' of 20 bytes ends inside its record 2"},
      {14 * 50000 + 3, "File 'out.tzv.block.0.0.0' of 700003 bytes ends inside its record 50001"},
      {14 * 99999, "File 'out.tzv.block.0.0.0' of 1399986 bytes ends inside its record 100000"},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 3, 8}) {
      tzv_testing::MemoryStorage storage;
      storage.concurrentReads = true;
      halvorn_system_runtime::WorkerPool pool(threads);
      WriterSetup s(&storage, u"out.tzv", 1.0);
      s.attribute(u"Intensity", AttributeType::Int2);
      s.writer.setWorkerPool(&pool);
      s.writer.begin(nullptr);
      for (int i = 0; i < 100000; ++i) s.add(0.5 + i % 300 * 0.1, 0.5 + i % 7, 0.5, 0, i % 100);
      for (OutputStreamBlock* block : s.writer.getBlockMap()->values()) block->flush();
      storage.files[u"out.tzv.block.0.0.0"].resize(static_cast<size_t>(c.keep));
      EXPECT_EQ(failure([&] { s.runLevel0(); }), c.error)
          << c.keep << " bytes kept, " << threads << " threads";
    }
  }
}

// A block of exactly 10,000,000 records, alternating between the tiles (0, 0, 0) and (1, 0, 0),
// through a storage that keeps only the repeating pattern of its files.
TEST(Level0LargeBlockTest, TenMillionRecordsSpillToTileFilesOnce) {
  tzv_testing::PatternStorage storage(96);
  WriterSetup s(&storage, u"big.tzv", 1.0);
  s.writer.begin(nullptr);
  s.add(0, 0, 0);  // fixes the grid: origin (0, 0, 0), tiles of 1
  OutputStreamBlock* block = s.writer.getBlockMap()->values()[0];
  for (int i = 1; i < 10000000; ++i) block->countPoint();
  block->flush();
  // Records of (0, 0, 0) and (1.5, 0.5, 0.5), from the block centre (16, 16, 16).
  Bytes records;
  records.f32(-16).f32(-16).f32(-16).f32(-14.5f).f32(-15.5f).f32(-15.5f);
  storage.put(u"big.tzv.block.0.0.0", records.data, 120000000);
  storage.calls.clear();

  const std::string level0 = tzv_test::consoleLog([&] { s.runLevel0(); });
  EXPECT_THAT(level0, HasSubstr("Streaming 10000000 block tile points to disk"));
  EXPECT_EQ(level0.find("Flushing 2 tile output buffers"), level0.rfind("Flushing "));
  EXPECT_NE(level0.find("Flushing 2 tile output buffers"), std::string::npos);
  EXPECT_THAT(level0, HasSubstr("Largest block has 10000000 points"));
  std::vector<std::string> blockCalls;
  for (const std::string& call : storage.calls) {
    if (call.find(" big.tzv.block.") != std::string::npos) blockCalls.push_back(call);
  }
  EXPECT_EQ(blockCalls, (std::vector<std::string>{
                            "create big.tzv.block.0.0.0.tile.0.0.0",
                            "create big.tzv.block.0.0.0.tile.1.0.0",
                            "delete big.tzv.block.0.0.0.tile.0.0.0",
                            "delete big.tzv.block.0.0.0.tile.1.0.0",
                            "delete big.tzv.block.0.0.0",
                        }));
  for (const auto& entry : storage.files) {
    EXPECT_FALSE(entry.second.broken) << Strings::toUtf8(entry.first);
    EXPECT_NE(Strings::toUtf8(entry.first).rfind("big.tzv.block.", 0), 0u);
  }
  // The density filter keeps one point per tile.
  tzv_testing::PatternStorage::File& directory = storage.files[u"big.tzv.0.directory"];
  EXPECT_EQ(directory.pattern, Bytes().i64(2).i32(2).i32(1).data);
  EXPECT_EQ(storage.files[u"big.tzv.0.block.directory"].pattern,
            Bytes().i32(0).i32(0).i32(0).i32(2).i64(2).data);
}

}  // namespace

namespace {

// The files two runs left are the same, byte for byte.
void expectSameFiles(const std::map<String, std::string>& expected,
                     const std::map<String, std::string>& actual, const std::string& label) {
  ASSERT_EQ(actual.size(), expected.size()) << label;
  for (const auto& entry : expected) {
    auto found = actual.find(entry.first);
    ASSERT_NE(found, actual.end()) << label;
    EXPECT_TRUE(found->second == entry.second) << label << ": " << Strings::toUtf8(entry.first);
  }
}

}  // namespace

// Level 0 spread over several threads writes the bytes of one thread: many tiles per block, some
// with points in a shared cell, more records than one window takes, with and without the filter.
TEST(Level0ThreadsTest, SeveralThreadsGiveTheBytesOfOne) {
  auto write = [](halvorn_system_runtime::WorkerPool* pool, bool filter, bool concurrent) {
    tzv_testing::MemoryStorage storage;
    storage.concurrentReads = concurrent;
    WriterSetup s(&storage, u"out.tzv", 1.0);
    s.attribute(u"Color", AttributeType::Color);
    s.attribute(u"Intensity", AttributeType::Int2);
    s.attribute(u"Classification", AttributeType::Int1, 0);
    s.writer.setDensityFilterLevel0(filter);
    s.writer.setWorkerPool(pool);
    s.writer.begin(nullptr);
    uint32_t state = 12345;
    for (int i = 0; i < 400000; ++i) {
      state = state * 1664525u + 1013904223u;
      // 40 x 40 x 2 m in tiles of 1 m: up to four blocks, one of them larger than a window; a
      // tenth of the points share cells.
      const double x = (state >> 8) % 4000 * 0.01, y = (state >> 4) % 4000 * 0.01;
      const double z = i % 10 == 0 ? 0.5 : (state % 200) * 0.01;
      CloudPoint* p = s.point(x, y, z, static_cast<int>(state & 0xFFFFFF), i % 65536);
      p->getAttributeValue(0)->setInt1(i % 5);
      s.writer.addPoint(p);
    }
    int64_t largest = 0;
    for (OutputStreamBlock* block : s.writer.getBlockMap()->values()) {
      largest = std::max(largest, block->getPointCount().value());
    }
    EXPECT_GT(largest, Level0Writer::kWindowRecords);
    s.runLevel0();
    return storage.files;
  };
  for (bool filter : {true, false}) {
    halvorn_system_runtime::WorkerPool one(1), four(4);
    const auto expected = write(&one, filter, false);
    for (bool concurrent : {false, true}) {
      expectSameFiles(
          expected, write(&four, filter, concurrent),
          "filter " + std::to_string(filter) + ", concurrent reads " + std::to_string(concurrent));
    }
  }
}

// A block whose points all lie in one row of tiles (a corridor along x, points in random order)
// is routed by every thread and still gives the bytes of one thread, for thread counts that do and
// do not divide the row's 32 tiles.
TEST(Level0ThreadsTest, ACorridorBlockGivesTheBytesOfOneOnAnyThreadCount) {
  auto write = [](halvorn_system_runtime::WorkerPool* pool, bool concurrent) {
    tzv_testing::MemoryStorage storage;
    storage.concurrentReads = concurrent;
    WriterSetup s(&storage, u"out.tzv", 1.0);
    s.attribute(u"Color", AttributeType::Color);
    s.attribute(u"Intensity", AttributeType::Int2);
    s.writer.setWorkerPool(pool);
    s.writer.begin(nullptr);
    s.writer.addPoint(s.point(0.5, 0.5, 0.5, 0, 0));
    uint32_t state = 777;
    for (int i = 0; i < 200000; ++i) {
      state = state * 1664525u + 1013904223u;
      // 64 x 0.9 m: one row of tiles in each of two blocks.
      const double x = (state >> 8) % 6400 * 0.01 + 0.001;
      s.writer.addPoint(s.point(x, 0.05 + (state % 90) * 0.01, 0.5,
                                static_cast<int>(state & 0xFFFFFF), i % 65536));
    }
    s.runLevel0();
    return storage.files;
  };
  halvorn_system_runtime::WorkerPool one(1);
  const auto expected = write(&one, false);
  for (int threads : {2, 3, 8}) {
    for (bool concurrent : {false, true}) {
      halvorn_system_runtime::WorkerPool pool(threads);
      expectSameFiles(
          expected, write(&pool, concurrent),
          std::to_string(threads) + " threads, concurrent reads " + std::to_string(concurrent));
    }
  }
}

// A block read in several chunks: the tiles met in the first chunk get their records of the
// later chunks in record order on any thread count, with and without the filter.
TEST(Level0ThreadsTest, ABlockOfSeveralChunksGivesTheBytesOfOne) {
  auto write = [](halvorn_system_runtime::WorkerPool* pool, bool filter, bool concurrent) {
    tzv_testing::MemoryStorage storage;
    storage.concurrentReads = concurrent;
    WriterSetup s(&storage, u"out.tzv", 1.0);
    s.attribute(u"Intensity", AttributeType::Int2);
    s.writer.setDensityFilterLevel0(filter);
    s.writer.setWorkerPool(pool);
    s.writer.begin(nullptr);
    s.add(0.5, 0.5, 0.5);
    uint32_t state = 4242;
    // 14-byte records: a chunk holds 299593 of them, the block 2.3 chunks; 6 x 6 x 2 tiles.
    for (int i = 0; i < 700000; ++i) {
      state = state * 1664525u + 1013904223u;
      const double x = 0.5 + (state >> 8) % 6000 * 0.001, y = 0.5 + (state >> 3) % 6000 * 0.001;
      s.add(x, y, 0.5 + (state % 1999) * 0.001, 0, i % 65536);
    }
    // One block, in more than two chunks.
    EXPECT_EQ(s.writer.getBlockMap()->size(), 1);
    EXPECT_GT(s.writer.getPointCount().value() * s.writer.getRecordLength(),
              2 * int64_t{TileRouter::kBlockReadChunkSize});
    s.runLevel0();
    return storage.files;
  };
  for (bool filter : {false, true}) {
    halvorn_system_runtime::WorkerPool one(1);
    const auto expected = write(&one, filter, false);
    for (int threads : {3, 8}) {
      for (bool concurrent : {false, true}) {
        halvorn_system_runtime::WorkerPool pool(threads);
        expectSameFiles(expected, write(&pool, filter, concurrent),
                        std::to_string(threads) + " threads, filter " + std::to_string(filter) +
                            ", concurrent reads " + std::to_string(concurrent));
      }
    }
  }
}

// The point pool ends level 0 as reading the tiles point by point leaves it (the finish logs its
// counts): each record takes a point, one the filter drops goes back at once, the kept ones when
// their tile is done; the pool keeps at most two.
TEST(Level0PointPoolTest, PoolCountsAreThoseOfReadingPointByPoint) {
  // Points of one tile of 1 m with cells of 1/64 m; the first one fixes the grid.
  const std::vector<std::vector<double>> threePoints = {
      {0.1, 0.1, 0.1}, {0.105, 0.1, 0.1}, {0.5, 0.5, 0.5}};
  // Kept, three dropped, kept, dropped: the second drop reuses the point the first one made.
  const std::vector<std::vector<double>> sixPoints = {{0.1, 0.1, 0.1},   {0.101, 0.1, 0.1},
                                                      {0.102, 0.1, 0.1}, {0.103, 0.1, 0.1},
                                                      {0.5, 0.5, 0.5},   {0.501, 0.5, 0.5}};
  struct Case {
    bool filter;
    std::vector<std::vector<double>> points;
    int recycled;
    int pooled;
  } cases[] = {
      // Kept (made), dropped (made, back), kept (the one back): one reuse, two back at the end.
      {true, threePoints, 1, 2},
      // Three made and held, two of them kept when they come back.
      {false, threePoints, 0, 2},
      // Made and held; made and back; two reuses; the one back taken and held; made and back;
      // of the three then in the pool's hands two stay.
      {true, sixPoints, 3, 2},
      // Both tiles of two blocks: the second one starts with a full pool.
      {true,
       {{0.1, 0.1, 0.1},
        {0.101, 0.1, 0.1},
        {0.5, 0.5, 0.5},
        {40.1, 0.1, 0.1},
        {40.101, 0.1, 0.1},
        {40.102, 0.1, 0.1},
        {40.5, 0.5, 0.5}},
       5,
       2},
  };
  for (const Case& c : cases) {
    tzv_testing::MemoryStorage storage;
    WriterSetup s(&storage, u"out.tzv", 1.0);
    s.attribute(u"Intensity", AttributeType::Int2);
    s.writer.setDensityFilterLevel0(c.filter);
    s.writer.begin(nullptr);
    for (size_t i = 0; i < c.points.size(); ++i) {
      s.add(c.points[i][0], c.points[i][1], c.points[i][2], 0, static_cast<int>(i) + 1);
    }
    s.writer.ensureGrids();
    for (OutputStreamBlock* block : s.writer.getBlockMap()->values()) block->flush();
    halvorn_pointcloud_model::CloudPointRecycler pool(2);
    pool.setAttributes(&s.attributes);
    for (EmbeddedAttributeWriter* w : s.writer.getAttributeWriters()->elements()) w->init();
    s.writer.writeLevel0(&s.attributes, s.writer.getAttributeWriters(), &s.parts, &pool, nullptr);
    EXPECT_EQ(pool.getRecycledCount(), c.recycled)
        << "filter " << c.filter << ", " << c.points.size() << " points";
    EXPECT_EQ(pool.getPoolSize(), c.pooled)
        << "filter " << c.filter << ", " << c.points.size() << " points";
  }
}

// Blocks whose tiles spill to tile files give the bytes of blocks held in memory: spills every
// 1000 records, so that blocks spill several times and some tiles are first met after the last
// spill, with and without the filter, attributes of several widths, and the point pool ends with
// the counts of the tiles read from memory.
TEST(Level0SpillTest, SpilledBlocksGiveTheBytesOfBlocksHeldInMemory) {
  struct Written {
    std::map<String, std::string> files;
    int64_t recycled, pooled;
    std::string log;
  };
  auto write = [](int threads, bool filter, int spillInterval) {
    halvorn_system_runtime::WorkerPool pool(threads);
    tzv_testing::MemoryStorage storage;
    WriterSetup s(&storage, u"out.tzv", 1.0);
    s.attribute(u"Color", AttributeType::Color);
    s.attribute(u"Intensity", AttributeType::Int2);
    s.attribute(u"Classification", AttributeType::Int1, 0);
    s.attribute(u"NormalX", AttributeType::Float4, 1);
    s.attribute(u"Time", AttributeType::Float8, 2);
    s.writer.setDensityFilterLevel0(filter);
    s.writer.setWorkerPool(&pool);
    s.writer.setTileSpillInterval(spillInterval);
    s.writer.begin(nullptr);
    uint32_t state = 99;
    for (int i = 0; i < 30000; ++i) {
      state = state * 1664525u + 1013904223u;
      // 36 x 8 x 3 m in tiles of 1 m: two blocks; a few points late in the stream open tiles of
      // their own, above the others.
      const bool late = i > 29000 && i % 50 == 0;
      const double x = late ? 33.5 + i % 3 : (state >> 8) % 3600 * 0.01;
      const double y = (state >> 4) % 800 * 0.01, z = late ? 5.5 : (state % 300) * 0.01;
      CloudPoint* p = s.point(x, y, z, static_cast<int>(state & 0xFFFFFF), i % 65536);
      p->getAttributeValue(0)->setInt1(i % 9);
      p->getAttributeValue(1)->setFloat4(0.25f * (i % 13));
      p->getAttributeValue(2)->setFloat8(1.0 / (1 + i % 17));
      s.writer.addPoint(p);
    }
    s.writer.ensureGrids();
    for (OutputStreamBlock* block : s.writer.getBlockMap()->values()) block->flush();
    halvorn_pointcloud_model::CloudPointRecycler points(100);
    points.setAttributes(&s.attributes);
    for (EmbeddedAttributeWriter* w : s.writer.getAttributeWriters()->elements()) w->init();
    Written written;
    written.log = tzv_test::consoleLog([&] {
      s.writer.writeLevel0(&s.attributes, s.writer.getAttributeWriters(), &s.parts, &points,
                           nullptr);
    });
    written.files = storage.files;
    written.recycled = points.getRecycledCount();
    written.pooled = points.getPoolSize();
    return written;
  };
  for (bool filter : {true, false}) {
    const Written held = write(1, filter, TZVWriter::kTileSpillInterval);
    // 1000: the three blocks spill; 5000: two spill and the one of fewer points is sorted in
    // memory beside them, on several threads.
    for (const auto& [threads, spillInterval] :
         {std::pair{1, 1000}, std::pair{4, 1000}, std::pair{4, 5000}}) {
      const std::string label = "filter " + std::to_string(filter) + ", " +
                                std::to_string(threads) + " threads, spilling from " +
                                std::to_string(spillInterval);
      const Written spilled = write(threads, filter, spillInterval);
      size_t streamed = 0;
      for (size_t at = 0; (at = spilled.log.find("Streaming ", at)) != std::string::npos; ++at) {
        ++streamed;
      }
      EXPECT_EQ(streamed, spillInterval == 1000 ? 3u : 2u) << label;
      EXPECT_THAT(spilled.log, HasSubstr(" tile output buffers")) << label;
      expectSameFiles(held.files, spilled.files, label);
      EXPECT_EQ(spilled.recycled, held.recycled) << label;
      EXPECT_EQ(spilled.pooled, held.pooled) << label;
    }
  }
}

// A block sorted on several threads holds each tile's records together in record order, the
// tiles ascending by key; a tile is found by its key and count, and a key or count the block does
// not have is refused.
TEST(Level0SortTest, SortedBlockFindsEachTileByItsKey) {
  tzv_testing::MemoryStorage storage;
  halvorn_system_runtime::WorkerPool pool(3);
  const Grid tileGrid(new Coordinate(0, 0, 0), new Coordinate(1, 1, 1));
  std::unique_ptr<Grid> blockGrid(tileGrid.scaled(32.0));
  OutputStreamBlock block(&storage, u"out.tzv.block.0.0.0", blockGrid.get(),
                          new GridIndex(0, 0, 0));
  // 40000 records (two ranges) of 16 bytes: offsets from the block centre (16, 16, 16), then the
  // record's number, in tiles of x 0..9, y 0..1, z 0..2.
  std::map<int, std::vector<int>> expected;
  uint32_t state = 5;
  for (int i = 0; i < 40000; ++i) {
    state = state * 1664525u + 1013904223u;
    const int tx = static_cast<int>(state >> 20) % 10, ty = (state >> 8) % 2, tz = state % 3;
    Bytes record;
    record.f32(tx + 0.5f - 16).f32(ty + 0.5f - 16).f32(tz + 0.5f - 16).i32(i);
    block.getOutputStream()->append(reinterpret_cast<const uint8_t*>(record.data.data()), 16);
    block.countPoint();
    expected[(tx * 32 + ty) * 32 + tz].push_back(i);
  }
  block.flush();
  BlockSorter sorter(&storage, &pool, 16);
  const TileKeys keys(&block, &tileGrid);
  const SortedBlock& sorted = sorter.sort(&block, keys);
  ASSERT_EQ(sorted.tiles().size(), expected.size());
  auto want = expected.begin();
  for (const SortedBlock::Tile& tile : sorted.tiles()) {
    ASSERT_EQ(tile.key, want->first);
    ASSERT_EQ(tile.count, static_cast<int64_t>(want->second.size()));
    std::unique_ptr<GridIndex> index(keys.tileOf(tile.key));
    EXPECT_EQ(keys.keyOfTile(index.get()), tile.key);
    const uint8_t* records = sorted.recordsOf(tile.key, tile.count);
    for (int64_t r = 0; r < tile.count; ++r) {
      int32_t number;
      std::memcpy(&number, records + 16 * r + 12, 4);
      ASSERT_EQ(number, want->second[static_cast<size_t>(r)]) << tile.key;
    }
    ++want;
  }
  const SortedBlock::Tile first = sorted.tiles()[0];
  EXPECT_EQ(
      failure([&] { sorted.recordsOf(first.key, first.count + 1); }),
      "The sorted block has no tile of key 0 with " + std::to_string(first.count + 1) + " records");
  EXPECT_THAT(failure([&] { sorted.recordsOf(31, 1); }), HasSubstr("no tile of key 31"));
}
