/*
 * Checks the stored bytes of a level's records and the readers that turn them back into blocks,
 * tiles and points. The plain tests compare written records with bytes put together by hand, then
 * parse good and damaged bytes. The fixture tests join named parts into one container in memory
 * and run a reader over it in two passes: the first announces byte ranges to a ContentLoader, the
 * second, after load(), decodes them. Readers take raw pointers to the fixture's container and
 * file record, so they are made after the container is assembled.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "halvorn_pointcloud_format_tzv/container_file_writer.h"
#include "halvorn_pointcloud_format_tzv/directory_reader.h"
#include "halvorn_pointcloud_format_tzv/geometry_reader.h"
#include "memory_storage.h"
#include "tzv_test_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_pointcloud_model::Coordinate;
using halvorn_pointcloud_model::GridIndex;
using halvorn_system_io::ABufferOutStream;
using halvorn_system_runtime::Strings;
using tzv_test::Bytes;

namespace {

// The length comes from getSize() and not from the buffer, whose capacity may exceed the bytes
// written. The 16 is just the starting capacity; a geometry record of 96 bytes goes through the
// same stream.
template <typename Record>
std::string bytesOf(const Record& record) {
  ABufferOutStream out(16);
  record.write(&out);
  return std::string(reinterpret_cast<const char*>(out.getBuffer()->data()),
                     static_cast<size_t>(out.getSize()));
}

// Each axis gets its own origin and size, so a record that mixed up the axes would not match: p0 =
// 10 and size = 0.5 give the origin (10, 11, 12) and the tile size (0.5, 1, 2). The bounds grow
// from two opposite corners.
std::unique_ptr<GeometryRecord> geometry(double minX, double maxX, double minY, double maxY,
                                         double minZ, double maxZ, double p0, double size) {
  auto* bounds = new Bounds();
  bounds->addXYZ(minX, minY, minZ);
  bounds->addXYZ(maxX, maxY, maxZ);
  return std::make_unique<GeometryRecord>(
      bounds,
      new Grid(new Coordinate(p0, p0 + 1, p0 + 2), new Coordinate(size, size * 2, size * 4)));
}

TEST(FileRecordTest, BytesAndSizes) {
  const FileRecord record(kFileRecordVersion, u"EPSG:2056", 3, 2, kBlockSize, 0.25, ALong(0));
  Bytes expected;
  expected.i32(0).str(u"EPSG:2056").i32(3).i32(2).i32(32).f64(0.25).i64(0);
  EXPECT_EQ(bytesOf(record), expected.data);
  // The fixed fields take 4 + 4 + 4 + 4 + 4 + 8 + 8 = 36 bytes, one of the fours being the text
  // length. Each of the nine UTF-16 units adds two more, which makes 54.
  EXPECT_EQ(expected.size(), 36u + 2 * 9);
  // The empty text and the null string both take 36 bytes.
  EXPECT_EQ(bytesOf(FileRecord(0, u"", 1, 0, 32, 1.0, ALong(0))),
            Bytes().i32(0).str(u"").i32(1).i32(0).i32(32).f64(1.0).i64(0).data);
  EXPECT_EQ(bytesOf(FileRecord(0, Strings::NULL_STRING, 1, 0, 32, 1.0, ALong(0))),
            Bytes().i32(0).nullStr().i32(1).i32(0).i32(32).f64(1.0).i64(0).data);

  for (const String& crs : {String(u"EPSG:2056"), String(u""), Strings::NULL_STRING}) {
    // Version 7 and level count -3 come back unchanged: parse() does not hold these numbers to a
    // range, so a caller that needs a valid level count has to check it.
    const std::string bytes = bytesOf(FileRecord(7, crs, -3, 4, 16, 0.5, ALong(9)));
    std::unique_ptr<FileRecord> back(FileRecord::parse(tzv_test::bufferOf(bytes).get()));
    EXPECT_EQ(back->getVersion(), 7);
    EXPECT_EQ(back->getCRS(), crs);
    EXPECT_EQ(back->getLevelCount(), -3);  // taken as stored
    EXPECT_EQ(back->getAttributeCount(), 4);
    EXPECT_EQ(back->getBlockSize(), 16);
    EXPECT_EQ(back->getMetricCellSize(), 0.5);
    EXPECT_EQ(back->getReserved().value(), 9);
  }
}

TEST(FileRecordTest, TooShortOrOverlongTextIsRefused) {
  const std::string good = bytesOf(FileRecord(0, u"ab", 1, 0, 32, 1.0, ALong(0)));
  std::string longText = good;
  // Byte 4 is the low byte of the little-endian text length, right after the 4-byte version. Three
  // units would need 36 + 6 = 42 bytes, but the record has 40.
  longText[4] = 3;  // three units where the bytes hold two
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {good.substr(0, good.size() - 1), "Invalid file record of 39 bytes"},
      {std::string(35, '\0'), "Invalid file record of 35 bytes"},
      {longText, "Invalid file record of 40 bytes"},
      {Bytes().i32(0).i32(0x7FFFFFFF).raw(std::string(32, '\0')).data,
       "Invalid file record of 40 bytes"},
  };
  // The last case claims 0x7FFFFFFF units. In 32-bit arithmetic 36 + 2 x 0x7FFFFFFF wraps to 34,
  // which would seem to fit into the 40 bytes, so the length check has to be computed wider than
  // that.
  for (const Case& c : cases) {
    // The caller owns what parse() returns; the delete frees the record if parsing succeeds where
    // it should have thrown.
    EXPECT_EQ(failure([&] { delete FileRecord::parse(tzv_test::bufferOf(c.bytes).get()); }),
              c.message);
  }
}

TEST(DirectoryAndGeometryRecordTest, BytesAndParsing) {
  // Five thousand million does not fit into 32 bits, so a point count narrowed to an int would
  // change these bytes. The record takes 8 + 4 + 4 = 16 bytes, one more than the text refused
  // below.
  EXPECT_EQ(bytesOf(DirectoryRecord(ALong(5000000000LL), 12, 3)),
            Bytes().i64(5000000000LL).i32(12).i32(3).data);
  std::unique_ptr<DirectoryRecord> directory(
      DirectoryRecord::parse(tzv_test::bufferOf(Bytes().i64(7).i32(2).i32(1).data).get()));
  EXPECT_EQ(directory->getPointCount().value(), 7);
  EXPECT_EQ(directory->getTileCount(), 2);
  EXPECT_EQ(directory->getBlockCount(), 1);
  EXPECT_EQ(
      failure([&] { delete DirectoryRecord::parse(tzv_test::bufferOf("123456789012345").get()); }),
      "Invalid directory record of 15 bytes");

  // Bounds per axis (min, max), then origin and tile size.
  auto record = geometry(1, 2, 3, 4, 5, 6, 10, 0.5);
  Bytes expected;
  for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 10.0, 11.0, 12.0, 0.5, 1.0, 2.0}) expected.f64(v);
  EXPECT_EQ(bytesOf(*record), expected.data);
  EXPECT_EQ(expected.size(), 96u);
  // The cell size is the Z tile size, here also the largest of the three, divided by 64. The
  // second record confirms it with 64.0 / 64 = 1.0.
  EXPECT_EQ(record->getCellSize(), 2.0 / 64);

  // A stored minimum above its maximum reads back as valid bounds in order.
  Bytes swapped;
  for (double v : {9.0, -1.0, 3.0, 4.0, 5.0, 5.0, 0.0, 0.0, 0.0, 8.0, 8.0, 64.0}) swapped.f64(v);
  std::unique_ptr<GeometryRecord> back(
      GeometryRecord::parse(tzv_test::bufferOf(swapped.data).get()));
  EXPECT_TRUE(back->getBounds()->isValid());
  EXPECT_EQ(back->getBounds()->getMinX(), -1.0);
  EXPECT_EQ(back->getBounds()->getMaxX(), 9.0);
  EXPECT_EQ(back->getTileGrid()->getCellSize()->getZ(), 64.0);
  EXPECT_EQ(back->getCellSize(), 1.0);
  // The block grid is made once, with the first block size asked for.
  Grid* blocks = back->getBlockGrid(32);
  // A block spans 32 tiles per axis, so a tile size of 8 gives 8 x 32 = 256.
  EXPECT_EQ(blocks->getCellSize()->getX(), 256.0);
  // A new grid for 16 would have cells of 128. Getting the same pointer back shows that the
  // argument counts on the first call and is ignored afterwards.
  EXPECT_EQ(back->getBlockGrid(16), blocks);
  EXPECT_EQ(failure([&] {
              delete GeometryRecord::parse(tzv_test::bufferOf(std::string(95, 'x')).get());
            }),
            "Invalid geometry definition of 95 bytes");
}

// A level's parts assembled into a container over an in-memory storage, so that the parts lie at
// offsets other than 0.
class LevelFixture : public testing::Test {
 protected:
  // One block: x is its column in the block grid, and each entry of tilePoints is the point count
  // of one tile. An empty vector makes a block without tiles.
  struct BlockSpec {
    int x;
    std::vector<int> tilePoints;
  };

  // Level 2 with the given blocks; the directory record may announce other totals.
  void build(const std::vector<BlockSpec>& blocks, int64_t announcedPoints = -1,
             int announcedTiles = -1, const std::string& geometryData = "") {
    ABufferOutStream blockDir(16), tileDir(16);
    int64_t points = 0;
    int tiles = 0;
    for (const BlockSpec& b : blocks) {
      int64_t blockPoints = 0;
      for (size_t t = 0; t < b.tilePoints.size(); ++t) {
        // A stored tile takes 16 bytes: three ints of grid index and the point count. The tile
        // index and point index passed as 0 here are not part of the entry; the reader has to
        // rebuild them as running sums. Tile t of block x lies in column x x 32 + t.
        TileIndex(2, 0, new GridIndex(b.x * 32 + static_cast<int>(t), 1, 2), ALong(0),
                  b.tilePoints[t])
            .write(&tileDir);
        blockPoints += b.tilePoints[t];
      }
      // A stored block takes 24 bytes: three ints of grid index, the tile count and a 64-bit point
      // count. Its first tile and first point are likewise left to the reader.
      BlockIndex(2, 0, new GridIndex(b.x, 0, 0), 0, static_cast<int>(b.tilePoints.size()), ALong(0),
                 ALong(blockPoints))
          .write(&blockDir);
      points += blockPoints;
      tiles += static_cast<int>(b.tilePoints.size());
    }
    // A negative announcement selects the real total, so a record with a negative count cannot be
    // made through these parameters; tests that need one replace the whole part.
    const DirectoryRecord directory(ALong(announcedPoints < 0 ? points : announcedPoints),
                                    announcedTiles < 0 ? tiles : announcedTiles,
                                    static_cast<int>(blocks.size()));
    // The order matters to DamagedDirectoriesAreRefused, which takes the block and tile
    // directories from positions 2 and 3.
    parts_ = {{u"file", bytesOf(FileRecord(0, u"", 3, 0, 32, 1.0, ALong(0)))},
              {u"2.directory", bytesOf(directory)},
              {u"2.block.directory", textOf(blockDir)},
              {u"2.tile.directory", textOf(tileDir)},
              {u"2.geometry.definition", bytesOf(*geometry(0, 1, 0, 1, 0, 1, 0, 10))},
              {u"2.geometry.data", geometryData}};
    assemble();
  }

  // Stores each part as a file of its own, then joins them under their names; the two lists must
  // stay in step. Tests may change parts_ and call this again. That replaces container_ and
  // record_, so a reader made earlier would be left with dangling pointers.
  void assemble() {
    AList<String> files, names;
    for (const auto& [name, bytes] : parts_) {
      storage_.files[u"part." + name] = bytes;
      files.add(u"part." + name);
      names.add(name);
    }
    ContainerFileWriter::write(&storage_, &files, &names, true, u"level.tzv", u"TZV3", nullptr);
    container_.reset(ContainerFile::read(&storage_, u"level.tzv", u"TZV3"));
    ASSERT_NE(container_, nullptr);
    // The record is found through the offset and size of its part, since in the container it need
    // not start at byte 0.
    record_.reset(FileRecord::read(&storage_, u"level.tzv",
                                   container_->findPart(u"file")->getOffset(),
                                   container_->findPart(u"file")->getSize()));
  }

  static std::string textOf(const ABufferOutStream& out) {
    return std::string(reinterpret_cast<const char*>(out.getBuffer()->data()),
                       static_cast<size_t>(out.getSize()));
  }

  // Runs `step` once while a new loader collects and once after it has loaded.
  template <typename Step>
  auto twoPhase(Step step) {
    // Returns the result of the second pass. While the loader collects there are no bytes to
    // decode, so the step must return null in the first pass. Steps without a result of their own
    // return a null void pointer to fit this comparison.
    ContentLoader loader(&storage_, Strings::NULL_STRING);
    auto collected = step(&loader);
    EXPECT_EQ(collected, nullptr);
    loader.load();
    return step(&loader);
  }

  tzv_testing::MemoryStorage storage_;
  std::vector<std::pair<String, std::string>> parts_;
  std::unique_ptr<ContainerFile> container_;
  std::unique_ptr<FileRecord> record_;
};

TEST_F(LevelFixture, BlocksAndTilesGetTheirRunningSums) {
  build({{0, {1, 2, 3, 4, 5}}, {1, {}}, {2, {10, 20, 30, 40, 50, 60, 70}}});
  DirectoryReader reader(container_.get(), record_.get(), 2);
  EXPECT_EQ(reader.getDirectoryRecord(), nullptr);
  EXPECT_EQ(reader.getBlocks()->size(), 0);
  twoPhase([&](ContentLoader* loader) {
    reader.readDirectory(true, loader);
    // While collecting, this hands the record to the null check in twoPhase(), which shows that no
    // record exists before the load. After the load it returns null because the reader keeps the
    // record itself.
    return loader->hasLoaded() ? nullptr : reader.getDirectoryRecord();
  });
  ASSERT_NE(reader.getDirectoryRecord(), nullptr);
  EXPECT_EQ(reader.getDirectoryRecord()->getTileCount(), 12);
  EXPECT_EQ(reader.getDirectoryRecord()->getBlockCount(), 3);
  AList<BlockIndex*>* blocks = reader.getBlocks();
  ASSERT_EQ(blocks->size(), 3);
  // Block 0 has 5 tiles with 1 + 2 + 3 + 4 + 5 = 15 points. Block 1 adds nothing, so block 2
  // starts at the same tile 5 and the same point 15.
  const int firstTiles[] = {0, 5, 5};
  const int64_t firstPoints[] = {0, 15, 15};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(blocks->get(i)->getIndex(), i);
    EXPECT_EQ(blocks->get(i)->getLevel(), 2);
    EXPECT_EQ(blocks->get(i)->getTileIndex(), firstTiles[i]);
    EXPECT_EQ(blocks->get(i)->getPointIndex().value(), firstPoints[i]);
    EXPECT_EQ(blocks->get(i)->getGridIndex()->getX(), i);
  }

  // The third block's tiles come from 16 x 5 bytes into the tile directory.
  std::unique_ptr<AList<TileIndex*>> tiles(twoPhase(
      [&](ContentLoader* loader) { return reader.readBlockTiles(blocks->get(2), loader); }));
  ASSERT_EQ(tiles->size(), 7);
  // The point index runs over the whole level and not per block: the tiles of block 2 start at
  // points 15, 25, 45 and so on.
  int64_t pointIndex = 15;
  for (int i = 0; i < 7; ++i) {
    TileIndex* tile = tiles->get(i);
    EXPECT_EQ(tile->getIndex(), 5 + i);
    EXPECT_EQ(tile->getLevel(), 2);
    EXPECT_EQ(tile->getKey(), u"L2,T:" + Strings::fromInt(5 + i));
    EXPECT_EQ(tile->getGridIndex()->getX(), 64 + i);
    EXPECT_EQ(tile->getPointCount(), 10 * (i + 1));
    EXPECT_EQ(tile->getPointIndex().value(), pointIndex);
    pointIndex += tile->getPointCount();
  }
  // The list does not own the tiles it points to, so the caller deletes them one by one before the
  // list goes.
  for (TileIndex* tile : tiles->elements()) delete tile;

  std::unique_ptr<AList<TileIndex*>> empty(twoPhase(
      [&](ContentLoader* loader) { return reader.readBlockTiles(blocks->get(1), loader); }));
  EXPECT_EQ(empty->size(), 0);

  std::unique_ptr<AList<TileIndex*>> all(
      twoPhase([&](ContentLoader* loader) { return reader.readAllTiles(loader); }));
  ASSERT_EQ(all->size(), 12);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(all->get(i)->getIndex(), i);
  // The last tile starts after the 15 points of block 0 and the first six tiles of block 2, at
  // point 225.
  EXPECT_EQ(all->get(11)->getPointIndex().value(), 15 + 10 + 20 + 30 + 40 + 50 + 60);
  for (TileIndex* tile : all->elements()) delete tile;
}

TEST_F(LevelFixture, TilesFromTheWholeTileDirectoryAreThoseOfTheBlockReads) {
  build({{0, {1, 2, 3, 4, 5}}, {1, {}}, {2, {10, 20, 30, 40, 50, 60, 70}}});
  DirectoryReader reader(container_.get(), record_.get(), 2);
  twoPhase([&](ContentLoader* loader) {
    reader.readDirectory(true, loader);
    return loader->hasLoaded() ? nullptr : reader.getDirectoryRecord();
  });
  EXPECT_EQ(reader.getTileDirectorySize(), 16 * 12);
  std::unique_ptr<ABuffer> whole(
      twoPhase([&](ContentLoader* loader) { return reader.loadTileDirectory(loader); }));
  ASSERT_EQ(whole->size(), 16 * 12);

  // Both overloads of readBlockTiles() must agree: one asks the loader for the block's own range,
  // the other cuts the block out of a buffer with the whole directory. The empty block 1 is
  // included and gives two empty lists.
  for (BlockIndex* block : reader.getBlocks()->elements()) {
    std::unique_ptr<AList<TileIndex*>> byRange(
        twoPhase([&](ContentLoader* loader) { return reader.readBlockTiles(block, loader); }));
    std::unique_ptr<AList<TileIndex*>> fromWhole(reader.readBlockTiles(block, whole.get()));
    ASSERT_EQ(fromWhole->size(), byRange->size()) << "block " << block->getIndex();
    for (int i = 0; i < byRange->size(); ++i) {
      EXPECT_EQ(fromWhole->get(i)->getKey(), byRange->get(i)->getKey());
      EXPECT_EQ(fromWhole->get(i)->getPointCount(), byRange->get(i)->getPointCount());
      EXPECT_EQ(fromWhole->get(i)->getPointIndex().value(),
                byRange->get(i)->getPointIndex().value());
      EXPECT_EQ(fromWhole->get(i)->getGridIndex()->getX(), byRange->get(i)->getGridIndex()->getX());
    }
    for (TileIndex* tile : byRange->elements()) delete tile;
    for (TileIndex* tile : fromWhole->elements()) delete tile;
  }

  // Bytes short of the last block's tiles are refused, not read past.
  ABuffer shorter(16 * 11);
  // The block needs tiles 5 to 11, bytes 80 to 192, but 176 bytes hold only 11 tiles.
  EXPECT_EQ(failure([&] { reader.readBlockTiles(reader.getBlocks()->get(2), &shorter); }),
            "The tile directory of level 2 holds 176 bytes, not the 7 tiles from tile 5");
}

TEST_F(LevelFixture, TotalsThatDisagreeWithTheRecordFail) {
  struct Case {
    int64_t points;
    int tiles;
    std::string message;
  } cases[] = {
      {-1, 13, "Expected 13 tiles, not 12"},
      {1000, -1, "Expected 1000 points, not 999"},
  };
  for (const Case& c : cases) {
    // The blocks hold 2 + 10 = 12 tiles and 500 + 499 = 999 points. Each case raises one total by
    // a single unit and leaves the other right, so the message shows which of the two was
    // compared.
    build({{0, {500, 499}}, {1, std::vector<int>(10, 0)}}, c.points, c.tiles);
    DirectoryReader reader(container_.get(), record_.get(), 2);
    EXPECT_EQ(failure([&] {
                twoPhase([&](ContentLoader* loader) {
                  reader.readDirectory(true, loader);
                  return static_cast<void*>(nullptr);
                });
              }),
              c.message);
    // The list holds every block read.
    EXPECT_EQ(reader.getBlocks()->size(), 2);
  }
}

TEST_F(LevelFixture, DamagedDirectoriesAreRefused) {
  build({{0, {5}}, {1, {6}}});
  const std::vector<std::pair<String, std::string>> good = parts_;
  // Starts from the good parts each time, so that the damage of one case does not carry over into
  // the next.
  auto damage = [&](const String& name, const std::string& bytes) {
    parts_ = good;
    for (auto& part : parts_) {
      if (part.first == name) part.second = bytes;
    }
    assemble();
  };
  // Builds its own reader and goes through both steps, so a case may fail while the directory is
  // read or only when the tiles are.
  auto readAll = [&] {
    DirectoryReader reader(container_.get(), record_.get(), 2);
    twoPhase([&](ContentLoader* loader) {
      reader.readDirectory(true, loader);
      return static_cast<void*>(nullptr);
    });
    std::unique_ptr<AList<TileIndex*>> tiles(
        twoPhase([&](ContentLoader* loader) { return reader.readAllTiles(loader); }));
    for (TileIndex* tile : tiles->elements()) delete tile;
  };
  const std::string blockDir = good[2].second;
  // The replaced directory records keep the true 11 points and 2 tiles, so the block count alone
  // is wrong. With 0x7FFFFFFF blocks of 24 bytes the needed size overflows 32 bits. The cut at
  // byte 36 keeps block 0 and the grid index of block 1, which then gets a tile count of -1.
  // Twenty bytes of tile directory are one whole tile and a quarter of the second.
  struct Case {
    String part;
    std::string bytes;
    std::string message;
  } cases[] = {
      // A block directory shorter than its blocks.
      {u"2.block.directory", blockDir.substr(0, 47),
       "The block directory of level 2 holds 47 bytes, not 2 blocks"},
      {u"2.directory", bytesOf(DirectoryRecord(ALong(11), 2, -1)),
       "The block directory of level 2 holds 48 bytes, not -1 blocks"},
      {u"2.directory", bytesOf(DirectoryRecord(ALong(11), 2, 0x7FFFFFFF)),
       "The block directory of level 2 holds 48 bytes, not 2147483647 blocks"},
      {u"2.directory", "short", "Invalid directory record of 5 bytes"},
      // A negative tile count in a block.
      {u"2.block.directory", Bytes().raw(blockDir.substr(0, 36)).i32(-1).i64(6).data,
       "Invalid block 1 of level 2 (-1 tiles, 6 points)"},
      // A tile directory shorter than the tiles.
      {u"2.tile.directory", good[3].second.substr(0, 20), "Range extent"},
      {u"2.tile.directory", Bytes().i32(0).i32(0).i32(0).i32(-5).i32(0).i32(0).i32(0).i32(6).data,
       "Invalid tile 0 of level 2 (-5 points)"},
  };
  for (const Case& c : cases) {
    damage(c.part, c.bytes);
    const std::string message = failure(readAll);
    // For this case only the start of the message is compared; the rest is shown if the test
    // fails.
    if (c.message.rfind("Range extent", 0) == 0) {
      EXPECT_EQ(message.rfind("Range extent", 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }

  // Parts the container lacks.
  for (const String& missing :
       {String(u"2.directory"), String(u"2.block.directory"), String(u"2.tile.directory")}) {
    parts_ = good;
    std::erase_if(parts_, [&](const auto& part) { return part.first == missing; });
    assemble();
    EXPECT_EQ(failure(readAll),
              "Container file 'level.tzv' has no part '" + Strings::toUtf8(missing) + "'");
  }
}

TEST_F(LevelFixture, GeometryRangesAndDecoding) {
  // Level 2 (3 bytes a point): byte i of the data part is i % 251, so the bytes read show where
  // they came from.
  std::string data;
  for (int i = 0; i < 400; ++i) data.push_back(static_cast<char>(i % 251));
  // The three tiles have 133 points, which take 399 of the 400 bytes at three bytes a point.
  build({{0, {95, 10, 28}}}, -1, -1, data);
  GeometryReader reader(container_.get(), 2);
  twoPhase([&](ContentLoader* loader) {
    reader.readDefinition(loader);
    return loader->hasLoaded() ? nullptr : reader.getGeometryRecord();
  });
  ASSERT_NE(reader.getGeometryRecord(), nullptr);
  EXPECT_EQ(reader.getGeometryRecord()->getTileGrid()->getCellSize()->getX(), 10.0);

  // 10 points from point 5 of a tile whose point index is 100: 30 bytes from (100 + 5) x 3.
  TileIndex tile(2, 2, new GridIndex(2, 0, 0), ALong(100), 28);
  TileReadBuffer buffers(0);
  ReadRequest request;
  twoPhase([&](ContentLoader* loader) {
    reader.readTileGeometry(&tile, ALong(5), 10, &buffers, &request, loader);
    return static_cast<void*>(nullptr);
  });
  ASSERT_NE(buffers.getGeometryBuffer(), nullptr);
  EXPECT_EQ(buffers.getGeometryBuffer()->size(), 30);
  EXPECT_EQ(buffers.getGeometryBuffer()->get(0), 315 % 251);
  // The step ran in both passes, yet the request counts one read of 30 bytes: the collecting pass
  // and the decoding pass must not both be counted.
  EXPECT_EQ(request.getReadCount(), 1);
  EXPECT_EQ(request.getBytesRead(), 30);

  // Point 1 of the run holds the bytes 318, 319, 320 (mod 251): q = b x 256 + 128 per axis.
  halvorn_pointcloud_model::CloudPoint point;
  reader.decodePoint(&tile, &buffers, 1, &point);
  // The factor 0.0000152587890625 is 1 / 65536, so q is a fraction of the tile. For X, q = 67 x
  // 256 + 128 = 17280, which gives 20 + 10 x 17280 / 65536 = 22.63671875. The 128 puts the point
  // in the middle of its step of 256.
  EXPECT_EQ(point.getX(), (2 * 10.0 + 0) + (10 * 0.0000152587890625) * (67 * 256 + 128));
  EXPECT_EQ(point.getY(), (0 * 20.0 + 1) + (20 * 0.0000152587890625) * (68 * 256 + 128));
  EXPECT_EQ(point.getZ(), (0 * 40.0 + 2) + (40 * 0.0000152587890625) * (69 * 256 + 128));

  // A range past the part's end, or a negative count, is refused before anything is asked.
  ContentLoader loader(&storage_, Strings::NULL_STRING);
  // The range would run from byte 315 to (100 + 5 + 95) x 3 = 600, past the 400 bytes of the part.
  EXPECT_EQ(failure([&] {
              reader.readTileGeometry(&tile, ALong(5), 95, &buffers, &request, &loader);
            }).rfind("Range extent", 0),
            0u);
  EXPECT_EQ(
      failure([&] { reader.readTileGeometry(&tile, ALong(0), -1, &buffers, &request, &loader); }),
      "Range size -3 is negative");
  EXPECT_EQ(loader.getRequestCount(), 0);
}

TEST_F(LevelFixture, GeometryBufferViewsPerLevel) {
  // Level 0 stores three 16-bit values a point, the levels above three bytes.
  std::string data;
  for (int i = 0; i < 64; ++i) data.push_back(static_cast<char>(i));
  for (int level : {0, 1}) {
    // Only the file record and the geometry parts are present; reading tile geometry does not need
    // the directories.
    parts_ = {{u"file", bytesOf(FileRecord(0, u"", 2, 0, 32, 1.0, ALong(0)))},
              {Strings::fromInt(level) + u".geometry.definition",
               bytesOf(*geometry(0, 1, 0, 1, 0, 1, 0, 10))},
              {Strings::fromInt(level) + u".geometry.data", data}};
    assemble();
    GeometryReader reader(container_.get(), level);
    EXPECT_EQ(reader.bytesPerPoint(), level == 0 ? 6 : 3);
    // With point index 1 the tile starts one point into the data, at byte 6 on level 0 and at byte
    // 3 on level 1, so a read from the start of the part would show.
    TileIndex tile(level, 0, new GridIndex(0, 0, 0), ALong(1), 2);
    TileReadBuffer buffers(0);
    ReadRequest request;
    twoPhase([&](ContentLoader* loader) {
      reader.readTileGeometry(&tile, ALong(0), 2, &buffers, &request, loader);
      return static_cast<void*>(nullptr);
    });
    halvorn_pointcloud_model::PointData points(&tile, new Bounds(), nullptr, nullptr, nullptr);
    reader.createGeometryBuffer(&tile, &buffers, &points);
    // The bytes have moved on to the point data, and the read buffer is left empty. That is why
    // the second call further down finds too few bytes.
    EXPECT_EQ(buffers.getGeometryBuffer(), nullptr);
    if (level == 0) {
      ASSERT_NE(points.getGeometry16(), nullptr);
      EXPECT_EQ(points.getGeometry16()->size(), 6);
      // The 16-bit values are little-endian. Z of point 1 lies at 6 + 6 + 4 = 16 on level 0, and
      // at 3 + 3 + 2 = 8 on level 1.
      EXPECT_EQ(points.getGeometryX(0), 6 | (7 << 8));
      EXPECT_EQ(points.getGeometryZ(1), 16 | (17 << 8));
    } else {
      ASSERT_NE(points.getGeometry8(), nullptr);
      EXPECT_EQ(points.getGeometry8()->size(), 6);
      EXPECT_EQ(points.getGeometryX(0), 3);
      EXPECT_EQ(points.getGeometryZ(1), 8);
    }
    // Without bytes there is nothing to view.
    EXPECT_EQ(failure([&] { reader.createGeometryBuffer(&tile, &buffers, &points); }),
              "The geometry bytes of tile 0 of level " + std::to_string(level) +
                  " are fewer than its 2 points need");
  }
}

}  // namespace
