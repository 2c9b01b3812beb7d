/*
 * Builds small TZV files in a memory storage with TzvFileBuilder, opens them with TZVReader and
 * compares headers, value ranges, blocks, tiles, points, log lines and error messages with the
 * numbers that went in. Reads that need a loader run twice: the first pass only collects what is
 * wanted and gives null, then the loader fetches it in one batch, and the second pass returns the
 * result. The fixture holds the attributes, the storage and the tile entries, so these outlive the
 * readers a test opens. Later tests patch bytes of a finished file to see which read fails and
 * with what message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "memory_storage.h"
#include "tzv_file_builder.h"
#include "tzv_test_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_pointcloud_model::AttributeType;
using halvorn_pointcloud_model::AttributeValue;
using halvorn_pointcloud_model::CloudPointRecycler;
using halvorn_system_runtime::Strings;
using tzv_test::BlockSpec;
using tzv_test::TileSpec;
using tzv_test::TzvFileBuilder;

namespace {

// The coordinate a level-0 value decodes to: just below (less than s / 65536) the written one.
double level0(double c, double p0, double s, int g) {
  // Taking the expected value through the same rounding as the file lets the tests compare doubles
  // for equality instead of within a tolerance.
  return decodeCoordinate(quantize(c, p0, s, g), 0, p0, s, g);
}

// Holds what the builder and the readers only borrow. The storage belongs to one test, so each
// test writes its own cloud.tzv before opening it.
class ReaderTest : public testing::Test {
 protected:
  // The order here fixes the attribute numbers 0 to 4 that point() fills and the tests read back.
  // Only Classification is given a default of its own, 1, which matters for the value ranges:
  // values equal to the default do not enter them.
  void SetUp() override {
    attributes_.add(new PointAttribute(u"Color", u"rgb", AttributeType::Color, nullptr));
    attributes_.add(new PointAttribute(u"Intensity", u"", AttributeType::Int2, nullptr));
    attributes_.add(new PointAttribute(u"GPSTime", u"", AttributeType::Float8, nullptr));
    attributes_.add(new PointAttribute(u"Classification", u"", AttributeType::Int1,
                                       AttributeValue::createInt1(1)));
    attributes_.add(new PointAttribute(u"Flag", u"", AttributeType::Boolean, nullptr));
  }
  // The list holds plain pointers and the builder does not own them, so they are deleted here,
  // after the test body and its builder have ended.
  void TearDown() override {
    for (PointAttribute* a : attributes_.elements()) delete a;
  }

  // Sets the five values by attribute number, so it fits only the list made in SetUp. The flag
  // follows from the intensity: 65535 is odd and gives true, 100 is even and gives false. The
  // point stays owned by the builder and must not be used after it.
  CloudPoint* point(TzvFileBuilder& b, double x, double y, double z, int rgb, int intensity,
                    double time, int classification) {
    CloudPoint* p = b.point(x, y, z);
    p->getAttributeValue(0)->setColor(rgb);
    p->getAttributeValue(1)->setInt2(intensity);
    p->getAttributeValue(2)->setFloat8(time);
    p->getAttributeValue(3)->setInt1(classification);
    p->getAttributeValue(4)->setBoolean(intensity % 2 == 1);
    return p;
  }

  // Level 0: two blocks, three tiles, 5 points; level 1: one block with one tile of 2 points.
  void writeTwoLevels() {
    // The tile numbers must match the coordinates, since the builder does not work them out. With
    // tiles of 10, x = 325 lies in tile 32, and with 32 tiles to a block that is the first tile of
    // block 1.
    TzvFileBuilder b(&storage_, u"cloud.tzv", &attributes_, 0.0, 10.0);
    b.addLevel(
        {{0,
          0,
          0,
          {{0,
            0,
            0,
            {point(b, 1.5, 2.5, 3.5, 0x102030, 100, 0.5, 2),
             point(b, 9.99, 0.01, 5, 0xFFFFFF, 65535, 1.5, 1)}},
           {1, 0, 0, {point(b, 12, 3, 4, 0x0000FF, 7, 2.5, 1)}}}},
         {1,
          0,
          0,
          {{32,
            0,
            0,
            {point(b, 325, 1, 1, 0x00FF00, 3, 3.5, 9), point(b, 329, 9, 9, 0, 0, 4.5, 0)}}}}});
    // Tiles are twice as wide at level 1, 20 instead of 10, so x = 1.5 and x = 12 now share tile 0
    // although they lie in different tiles at level 0.
    b.addLevel({{0,
                 0,
                 0,
                 {{0,
                   0,
                   0,
                   {point(b, 1.5, 2.5, 3.5, 0x102030, 100, 0.5, 2),
                    point(b, 12, 3, 4, 0x0000FF, 7, 2.5, 1)}}}}});
    b.finish();
  }

  // Hands the raw pointer to an owner. It can be null, because a file that is missing or no
  // container is answered with null and not with an exception.
  std::unique_ptr<TZVReader> open(bool lazy = true) {
    return std::unique_ptr<TZVReader>(TZVReader::open(&storage_, u"cloud.tzv", lazy));
  }

  // Runs `read` once while a loader collects and once after it has loaded.
  template <typename Read>
  auto twoPhase(Read read) {
    // `read` is called twice with the same loader, so it must ask for the same data both times and
    // have no other effect. The data must not be held already: the first call would then return it
    // and fail the null check.
    ContentLoader loader(&storage_, u"cloud.tzv");
    EXPECT_EQ(read(&loader), nullptr);
    // Taken after the collecting pass, so the check below counts what load() does: one batch,
    // however many ranges were collected.
    const int batches = storage_.batchedReads;
    loader.load();
    EXPECT_EQ(storage_.batchedReads, batches + 1);
    return read(&loader);
  }

  // Lists the tiles of a level in file order, block after block. The pointers stay good until the
  // fixture ends, because owned_ takes them over; the block list stays the reader's and is not
  // deleted.
  std::vector<TileIndex*> tilesOf(TZVReader* reader, int level) {
    std::vector<TileIndex*> tiles;
    // Held after the open, or read on demand.
    AList<BlockIndex*>* blocks = reader->getBlocks(level);
    // An empty list means the directory of this level has not been read yet. Asking twoPhase for a
    // list that is already held would break its rule that the first pass gives null.
    if (blocks->size() == 0)
      blocks = twoPhase([&](ContentLoader* l) { return reader->readBlocks(level, l); });
    for (BlockIndex* block : blocks->elements()) {
      // Only the list is deleted at the end of each round; its entries live on in owned_.
      std::unique_ptr<AList<TileIndex*>> list(
          twoPhase([&](ContentLoader* l) { return reader->readTiles(block, l); }));
      for (TileIndex* tile : list->elements()) {
        tiles.push_back(tile);
        owned_.push_back(std::unique_ptr<TileIndex>(tile));
      }
    }
    return tiles;
  }

  // Owned through plain pointers and emptied of its objects in TearDown. A test may swap the
  // contents, as long as it deletes the old entries and leaves valid ones.
  AList<PointAttribute*> attributes_;
  // Keeps files as byte strings by name, which lets tests damage them, and counts batched reads,
  // which lets tests check how often the storage is asked.
  tzv_testing::MemoryStorage storage_;
  // Owns the tiles that tilesOf() hands out as plain pointers.
  std::vector<std::unique_ptr<TileIndex>> owned_;
};

TEST_F(ReaderTest, HeadersAndAttributes) {
  writeTwoLevels();
  std::unique_ptr<TZVReader> reader = open();
  ASSERT_NE(reader, nullptr);
  // One read of the header, one of the file record, one batch for everything else.
  EXPECT_EQ(storage_.batchedReads, 1);
  EXPECT_EQ(reader->getLevelCount(), 2);
  EXPECT_EQ(reader->getCRS(), u"EPSG:2056");
  EXPECT_EQ(reader->getFileName(), u"cloud.tzv");
  EXPECT_EQ(reader->getFileStorage(), &storage_);
  EXPECT_EQ(reader->getBlockSize(), 32);
  EXPECT_EQ(reader->getPointCount(0).value(), 5);
  EXPECT_EQ(reader->getPointCount(1).value(), 2);
  // The bounds come from the coordinates as given, before they are rounded to the tile's steps, so
  // whole numbers can be compared exactly: 329 at level 0 and 12 at level 1.
  EXPECT_EQ(reader->getBounds()->getMaxX(), 329);
  EXPECT_EQ(reader->getLevelBounds(1)->getMaxX(), 12);
  // The level-0 tile size of 10 doubles once for level 1. A block spans 32 tiles, so at level 0 it
  // measures 32 * 10 = 320.
  EXPECT_EQ(reader->getTileGrid(1)->getCellSize()->getX(), 20.0);
  EXPECT_EQ(reader->getBlockGrid(0)->getCellSize()->getY(), 320.0);
  EXPECT_EQ(reader->getCellSize(0), 10.0 / 64);
  // Property names are matched without regard to case. The returned coordinate belongs to the
  // caller, and an unknown name gives null.
  for (const String name : {u"metricCellSize", u"METRICCELLSIZE"}) {
    std::unique_ptr<Coordinate> cell(reader->getProperty(name));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->getX(), 0.125);
  }
  EXPECT_EQ(reader->getProperty(u"cellSize"), nullptr);

  std::unique_ptr<AList<PointAttribute*>> attributes(reader->getAttributes());
  ASSERT_EQ(attributes->size(), 5);
  EXPECT_EQ(attributes->get(0)->getName(), u"Color");
  EXPECT_EQ(attributes->get(0)->getDescription(), u"rgb");
  EXPECT_TRUE(attributes->get(0)->isStandard());
  EXPECT_TRUE(attributes->get(1)->isStandard());
  EXPECT_FALSE(attributes->get(2)->isStandard());
  EXPECT_EQ(attributes->get(3)->getDefaultValue()->getInt1(), 1);
  // Ranges of level 0 (values equal to the default stay out: classification 1).
  EXPECT_EQ(reader->getMinValue(attributes->get(1))->getInt2(), 3);
  // The intensities of level 0 are 100, 65535, 7, 3 and 0. The 0 equals this attribute's default
  // and stays out, which makes 3 the minimum.
  EXPECT_EQ(reader->getMaxValue(attributes->get(1))->getInt2(), 65535);
  EXPECT_EQ(reader->getMinValue(attributes->get(3))->getInt1(), 0);
  EXPECT_EQ(reader->getMaxValue(attributes->get(3))->getInt1(), 9);
  EXPECT_EQ(reader->getMinValue(attributes->get(2))->getFloat8(), 0.5);
  EXPECT_EQ(reader->getMaxValue(attributes->get(0))->getColor(), 0xFFFFFF);
  EXPECT_EQ(reader->getMinValue(attributes->get(0))->getColor(), 0);
  EXPECT_TRUE(reader->getMaxValue(attributes->get(4))->getBoolean());
  // A range is looked up by the attribute's name, ignoring case, not by the object: a new
  // attribute called "intensity" finds the values of "Intensity". An unknown name and a null
  // attribute both give null.
  PointAttribute other(u"intensity", u"", AttributeType::Int2, nullptr);
  EXPECT_EQ(reader->getMaxValue(&other)->getInt2(), 65535);
  PointAttribute unknown(u"Normal", u"", AttributeType::Int2, nullptr);
  EXPECT_EQ(reader->getMinValue(&unknown), nullptr);
  EXPECT_EQ(reader->getMinValue(nullptr), nullptr);
}

TEST_F(ReaderTest, PointsReadBackExactly) {
  writeTwoLevels();
  std::unique_ptr<TZVReader> reader = open(false);
  std::vector<TileIndex*> tiles = tilesOf(reader.get(), 0);
  ASSERT_EQ(tiles.size(), 3u);
  // The tiles before this one hold 2 and 1 points, so its first point has number 3 within the
  // level.
  EXPECT_EQ(tiles[2]->getPointIndex().value(), 3);
  EXPECT_EQ(tiles[2]->getGridIndex()->getX(), 32);

  ReadRequest request;  // everything
  std::unique_ptr<AList<CloudPoint*>> points(
      twoPhase([&](ContentLoader* l) { return reader->readPoints(tiles[2], &request, l); }));
  ASSERT_EQ(points->size(), 2);
  CloudPoint* p = points->get(0);
  EXPECT_EQ(p->getIndex().value(), 3);
  EXPECT_EQ(p->getX(), level0(325, 0, 10, 32));
  EXPECT_LE(325 - p->getX(), 10.0 / 65536);
  EXPECT_EQ(p->getY(), level0(1, 0, 10, 0));
  EXPECT_EQ(p->getColor(), 0x00FF00);
  EXPECT_EQ(p->getIntensity(), 3);
  EXPECT_EQ(p->getAttributeValue(2)->getFloat8(), 3.5);
  EXPECT_EQ(p->getAttributeValue(3)->getInt1(), 9);
  EXPECT_TRUE(p->getAttributeValue(4)->getBoolean());
  EXPECT_FALSE(points->get(1)->getAttributeValue(4)->getBoolean());
  EXPECT_EQ(points->get(1)->getIndex().value(), 4);
  // The request keeps the points' attribute list alive.
  EXPECT_EQ(p->getAttribute(1)->getName(), u"Intensity");
  // Six reads are the geometry and the five attributes. A point takes 6 bytes of geometry plus 3,
  // 2, 8, 1 and 1 for its values, 21 in all, so two points make 42. The totals count each range
  // once although the read ran twice.
  EXPECT_EQ(request.getReadCount(), 6);
  EXPECT_EQ(request.getBytesRead(), 2 * (6 + 3 + 2 + 8 + 1 + 1));
  for (CloudPoint* q : points->elements()) delete q;

  // Level 1 decodes to the middle of the byte's 256 values.
  std::vector<TileIndex*> coarse = tilesOf(reader.get(), 1);
  ASSERT_EQ(coarse.size(), 1u);
  // The arguments ask for colour, for intensity and for a step between points; with neither flag
  // set and no names added, the points carry no attributes.
  std::unique_ptr<ReadRequest> plain(ReadRequest::create(false, false, 0));
  std::unique_ptr<AList<CloudPoint*>> level1(
      twoPhase([&](ContentLoader* l) { return reader->readPoints(coarse[0], plain.get(), l); }));
  ASSERT_EQ(level1->size(), 2);
  // With a tile of 20, x = 12 becomes 39321 of 65536, and level 1 keeps only the high byte, 153.
  // Decoding it gives about 11.99, so the expected value has to lose the low byte in the same way.
  EXPECT_EQ(level1->get(1)->getX(), decodeCoordinate(quantize(12, 0, 20, 0) >> 8, 1, 0, 20, 0));
  EXPECT_EQ(level1->get(1)->getAttributeCount(), 0);
  for (CloudPoint* q : level1->elements()) delete q;
}

TEST_F(ReaderTest, TileBatchesAndTheDefaultColour) {
  writeTwoLevels();
  std::unique_ptr<TZVReader> reader = open();
  std::vector<TileIndex*> tiles = tilesOf(reader.get(), 0);
  // The number is a set of bits that picks the arrays to fill; here five bits bring geometry,
  // colour, intensity, GPS time and classification.
  std::unique_ptr<PointData> data(twoPhase([&](ContentLoader* l) {
    return reader->readTile(tiles[0], 1 | 2 | 4 | 8 | 16, nullptr, l);
  }));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->getPointCount(), 2);
  EXPECT_EQ(data->getRed(0), 0x10);
  EXPECT_EQ(data->getGreen(0), 0x20);
  EXPECT_EQ(data->getBlue(0), 0x30);
  EXPECT_EQ(data->getIntensity(1), 65535);
  EXPECT_EQ(data->getGPSTime(1), 1.5);
  EXPECT_EQ(data->getClassification(0), 2);
  // The batch holds the stored 16-bit value beside the decoded coordinate: 1.5 in a tile of 10 is
  // stored as 9830.
  EXPECT_EQ(data->getGeometryX(0), quantize(1.5, 0, 10, 0));
  EXPECT_NEAR(data->getX(0), 1.5, 10.0 / 65536);

  // Without a Color attribute, bit 2 gives every point red 230, green 198, blue 13.
  for (PointAttribute* a : attributes_.elements()) delete a;
  while (attributes_.size() > 0) attributes_.removeAt(0);
  // The fixture's list is refilled rather than replaced by a local one, so TearDown deletes the
  // new attribute too.
  attributes_.add(new PointAttribute(u"Intensity", u"", AttributeType::Int2, nullptr));
  storage_.files.clear();
  TzvFileBuilder b(&storage_, u"cloud.tzv", &attributes_, 0.0, 10.0);
  b.addLevel({{0, 0, 0, {{0, 0, 0, {b.point(1, 1, 1), b.point(2, 2, 2), b.point(3, 3, 3)}}}}});
  b.finish();
  reader = open();
  tiles = tilesOf(reader.get(), 0);
  data.reset(twoPhase(
      [&](ContentLoader* l) { return reader->readTile(tiles[0], 2 | 8 | 16, nullptr, l); }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(data->getRed(i), 230);
    EXPECT_EQ(data->getGreen(i), 198);
    EXPECT_EQ(data->getBlue(i), 13);
  }
  // Geometry is part of the file, so its null comes from the bits asked for. GPS time and
  // classification have no attribute in this file.
  EXPECT_EQ(data->getGeometry16(), nullptr);
  EXPECT_EQ(data->getGPSTimes(), nullptr);
  EXPECT_EQ(data->getClassifications(), nullptr);
}

TEST_F(ReaderTest, RunsStepsMasksAndPools) {
  // One tile of 12 points at level 0.
  TzvFileBuilder b(&storage_, u"cloud.tzv", &attributes_, 0.0, 10.0);
  TileSpec tile{0, 0, 0, {}};
  // Intensity, colour and time equal the point's position, so a value read back tells which point
  // it came from. The largest x is 5.5, which keeps the twelve points inside the one tile of 10.
  for (int i = 0; i < 12; ++i) tile.points.push_back(point(b, i * 0.5, 1, 1, i, i, i, i));
  b.addLevel({{0, 0, 0, {tile}}});
  b.finish();
  std::unique_ptr<TZVReader> reader = open();
  std::vector<TileIndex*> tiles = tilesOf(reader.get(), 0);
  FileReader* file = reader->getFileReader();

  // Every third point of a run of 10 from position 2: positions 0, 3, 6 and 9 of the run.
  std::unique_ptr<ReadRequest> stepped(ReadRequest::create(false, true, 3));
  // The mask holds the attributes a request selects from the file. It is passed to the read beside
  // the request, and the buffers are sized by its attribute count.
  std::unique_ptr<AttributeMask> mask(TZVReader::makeAttributeMask(file, stepped.get()));
  ASSERT_EQ(mask->getAttributes()->size(), 1);
  EXPECT_EQ(mask->getAttributes()->get(0)->getName(), u"Intensity");
  TileReadBuffer buffers(mask->getAttributes()->size());
  std::unique_ptr<AList<CloudPoint*>> run(twoPhase([&](ContentLoader* l) {
    return TZVReader::readTilePoints(file, stepped.get(), mask.get(), 0, tiles[0], ALong(2), 10,
                                     &buffers, l);
  }));
  ASSERT_EQ(run->size(), 4);
  for (int k = 0; k < 4; ++k) {
    // The step counts from the start of the run, not of the tile: a run from 2 with step 3 gives
    // points 2, 5, 8 and 11. Ten points divided by three, rounded up, make four.
    EXPECT_EQ(run->get(k)->getIndex().value(), 2 + 3 * k);
    EXPECT_EQ(run->get(k)->getIntensity(), 2 + 3 * k);
  }
  for (CloudPoint* q : run->elements()) delete q;

  // Names pick attributes; Color and Intensity by name only when not asked for by flag.
  std::unique_ptr<ReadRequest> named(ReadRequest::create(true, false, 0));
  // Names match without regard to case, and one the file lacks is skipped without an error. Color
  // is asked for by flag and by name yet appears once, and the result follows the file's order,
  // not the order of the names.
  named->addAttributeName(u"flag");
  named->addAttributeName(u"color");
  named->addAttributeName(u"Missing");
  mask.reset(TZVReader::makeAttributeMask(file, named.get()));
  ASSERT_EQ(mask->getAttributes()->size(), 2);
  EXPECT_EQ(mask->getAttributes()->get(0)->getName(), u"Color");
  EXPECT_EQ(mask->getAttributes()->get(1)->getName(), u"Flag");
  // "*" reads every attribute whatever the flags.
  std::unique_ptr<ReadRequest> all(ReadRequest::createDefault());
  all->addAttributeName(u"*");
  mask.reset(TZVReader::makeAttributeMask(file, all.get()));
  EXPECT_EQ(mask->getAttributes()->size(), 5);

  // Points from a pool: the pool's points come back.
  mask.reset(AttributeMask::createAll(file));
  CloudPointRecycler pool(0);
  // The pool's points are built for the same attributes as the mask, so the values that are read
  // have matching places to go to.
  pool.setAttributes(mask->getAttributes());
  CloudPoint* reused = pool.getPoint();
  pool.recycle(reused);
  ReadRequest pooled;
  pooled.setPointRecycler(&pool);
  TileReadBuffer allBuffers(5);
  std::unique_ptr<AList<CloudPoint*>> fromPool(twoPhase([&](ContentLoader* l) {
    // Position 11 with a length of 1 is the last point of the tile, so a wrong offset would show
    // in the index, the colour or the time.
    return TZVReader::readTilePoints(file, &pooled, mask.get(), 0, tiles[0], ALong(11), 1,
                                     &allBuffers, l);
  }));
  pooled.setPointRecycler(nullptr);
  ASSERT_EQ(fromPool->size(), 1);
  EXPECT_EQ(fromPool->get(0), reused);
  EXPECT_EQ(reused->getIndex().value(), 11);
  EXPECT_EQ(reused->getColor(), 11);
  EXPECT_EQ(reused->getAttributeValue(2)->getFloat8(), 11.0);
  // A point taken from the pool belongs to the caller once it is handed out, like a newly made
  // one.
  delete reused;
}

TEST_F(ReaderTest, LevelRangesShareTheFileReader) {
  TzvFileBuilder b(&storage_, u"cloud.tzv", &attributes_, 0.0, 10.0);
  for (int level = 0; level < 6; ++level)
    b.addLevel({{0, 0, 0, {{0, 0, 0, {point(b, 1, 1, 1, 0, level, 0, 0)}}}}});
  b.finish();
  std::unique_ptr<TZVReader> reader = open();
  struct Case {
    int offset, count;
    std::string message;
  } cases[] = {
      {-1, 1, "Invalid level offset -1"},
      {0, 0, "Invalid level count 0"},
      {2, 5, "Level range 2+5 not possible in 6 levels"},
  };
  for (const Case& c : cases) {
    // A range that is refused throws before there is anything to delete; the delete only frees the
    // reader if the call succeeds against expectation.
    EXPECT_EQ(failure([&] { delete reader->getLevelRange(c.offset, c.count); }), c.message);
  }
  std::unique_ptr<PointCloudReader> range(reader->getLevelRange(1, 5));
  auto* tzvRange = static_cast<TZVReader*>(range.get());
  EXPECT_EQ(tzvRange->getLevelOffset(), 1);
  EXPECT_EQ(tzvRange->getFileReader(), reader->getFileReader());
  // The offset and count are checked against the range's own 5 levels: 1 + 5 = 6 is too many here,
  // though the same numbers suit the whole file.
  EXPECT_EQ(failure([&] { delete range->getLevelRange(1, 5); }),
            "Level range 1+5 not possible in 5 levels");
  // Offsets of nested ranges add up: level 4 of a range that starts at 1 is level 5 of the file.
  std::unique_ptr<PointCloudReader> inner(range->getLevelRange(4, 1));
  // The opener goes first; the ranges still read.
  reader.reset();
  range.reset();
  // A range still takes level numbers of the whole file and reports its full level count, 6, so
  // the single level of `inner` is asked for as 5. The shared file reader must live as long as any
  // range uses it.
  EXPECT_EQ(inner->getPointCount(5).value(), 1);
  EXPECT_EQ(inner->getLevelCount(), 6);
}

TEST_F(ReaderTest, IntersectionsTouchingCount) {
  writeTwoLevels();
  std::unique_ptr<TZVReader> reader = open();
  std::vector<TileIndex*> tiles = tilesOf(reader.get(), 0);
  // Tile (1, 0, 0) spans x 10..20, y and z 0..10.
  EXPECT_TRUE(reader->intersectsTile(tiles[1], 20, 10, 10, 25, 15, 15));
  // The two corners may come in either order; this is the box of the line above with its corners
  // exchanged.
  EXPECT_TRUE(reader->intersectsTile(tiles[1], 25, 15, 15, 20, 10, 10));
  EXPECT_FALSE(reader->intersectsTile(tiles[1], 20.001, 5, 5, 25, 6, 6));
  AList<BlockIndex*>* blocks = reader->getBlocks(0);
  ASSERT_EQ(blocks->size(), 2);
  // Block 1 starts at x = 320, and even a box shrunk to a single point on that face counts as
  // touching. A box that ends at 319 misses it.
  EXPECT_TRUE(reader->intersectsBlock(blocks->get(1), 320, 0, 0, 320, 0, 0));
  EXPECT_FALSE(reader->intersectsBlock(blocks->get(1), 0, 0, 0, 319, 1, 1));
  // The base reader answers its defaults.
  PointCloudReader base;
  EXPECT_FALSE(base.intersectsTile(tiles[1], 0, 0, 0, 1, 1, 1));
  EXPECT_EQ(base.getBlockSize(), 1);
  EXPECT_EQ(base.getLevelCount(), 0);
  EXPECT_EQ(base.getFileName(), u"");
  EXPECT_EQ(base.readTile(tiles[1], 1, nullptr, nullptr), nullptr);
}

TEST_F(ReaderTest, OpenLogAndPrefetch) {
  TzvFileBuilder b(&storage_, u"cloud.tzv", &attributes_, 0.0, 10.0);
  for (int level = 0; level < 10; ++level)
    b.addLevel({{0, 0, 0, {{0, 0, 0, {point(b, 1, 1, 1, 0, level, 0, 0)}}}}});
  b.finish();
  std::unique_ptr<TZVReader> reader;
  // The log is searched for each line on its own, so neither their order nor extra lines matter.
  // The part count is 20 for each of the 10 levels, plus the file record and 5 attribute
  // definitions: 206. The voxel size of level 3 is 10 / 64 * 8 = 1.25.
  const std::string log = tzv_test::consoleLog([&] { reader = open(true); });
  for (const std::string& line :
       {std::string("FileReader : Opening TZV with 10 levels (crs EPSG:2056, lazy? true)"),
        std::string("FileReader : Container has 206 parts"),
        std::string("FileReader : Loading 10 levels and 5 attributes"),
        std::string("FileReader : Prefetching from level 4"),
        std::string("FileReader : TZV level0 tile size is (10.000000,10.000000,10.000000)"),
        std::string("FileReader : Level 3 has 1 points, 1 tiles, 1 blocks, voxel size 1.250000"),
        std::string("FileReader : Pointcloud has 10 points, 10 tiles, 10 blocks"),
        std::string("FileReader : Pointcloud has 5 static attributes:"),
        std::string(
            "FileReader : Attribute 1: [PointAttribute:name='Intensity',type=int2,"
            "default=[AttributeValue:type=int2,value=0]] min: "
            "[AttributeValue:type=int2,value=0] max: [AttributeValue:type=int2,value=0]\n")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // A lazy open left the block directories of levels 0 to 3 unread.
  EXPECT_EQ(reader->getBlocks(3)->size(), 0);
  EXPECT_EQ(reader->getBlocks(4)->size(), 1);
  // Reading on demand makes the reader keep the directory, so the next call returns the same list
  // and can do without a loader.
  AList<BlockIndex*>* blocks = twoPhase([&](ContentLoader* l) { return reader->readBlocks(0, l); });
  EXPECT_EQ(blocks->size(), 1);
  EXPECT_EQ(reader->readBlocks(0, nullptr), blocks);  // held: no loader needed
  // With 4 levels a lazy open prefetches from level 0; a full open always.
  const std::string full = tzv_test::consoleLog([&] { reader = open(false); });
  EXPECT_NE(full.find("Prefetching from level 0\n"), std::string::npos);
  EXPECT_EQ(reader->getBlocks(0)->size(), 1);
}

TEST_F(ReaderTest, DamagedFilesAreRefused) {
  writeTwoLevels();
  const std::string good = storage_.files[u"cloud.tzv"];
  // The container is read once from the good file. Patches overwrite bytes in place and never
  // change the length, so its part offsets fit each damaged copy.
  std::unique_ptr<ContainerFile> container(ContainerFile::read(&storage_, u"cloud.tzv", u"TZV3"));
  auto offsetOf = [&](const String& name) {
    return static_cast<size_t>(container->findPart(name)->getOffset().value());
  };
  auto withInt32 = [&](const String& part, size_t at, int32_t value,
                       const std::string* from = nullptr) {
    // Starts from the good bytes, or from `from` when a second patch is to be added to an earlier
    // one. The value is written as four bytes, lowest first.
    std::string bytes = from != nullptr ? *from : good;
    for (int i = 0; i < 4; ++i)
      bytes[offsetOf(part) + at + i] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
    return bytes;
  };
  // Size of the stored text: a 4-byte length and two bytes for each of 9 characters, 22 in all.
  // After the 4-byte version this puts the level count at 4 + 22 = 26 and the attribute count at
  // 30. Offset 4 alone is the text's length, and 1000 there runs past the 54-byte record.
  const size_t crs = 4 + 2 * 9;  // "EPSG:2056"
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {withInt32(u"file", 4 + crs, 0x7FFFFFFF),
       "The file record of 'cloud.tzv' announces 2147483647 levels and 5 attributes, more than its "
       "46 parts hold"},
      {withInt32(u"file", 8 + crs, -1),
       "The file record of 'cloud.tzv' announces 2 levels and -1 attributes, more than its 46 "
       "parts hold"},
      // The parts these would need (about 1.4e19) overflow a 64-bit count.
      {[&] {
         const std::string levels = withInt32(u"file", 4 + crs, 0x7FFFFFFF);
         return withInt32(u"file", 8 + crs, 0x7FFFFFFF, &levels);
       }(),
       "The file record of 'cloud.tzv' announces 2147483647 levels and 2147483647 attributes, more "
       "than its 46 parts hold"},
      {withInt32(u"file", 8 + crs, 0x7FFFFFFF),
       "The file record of 'cloud.tzv' announces 2 levels and 2147483647 attributes, more than its "
       "46 parts hold"},
      {withInt32(u"file", 4, 1000), "Invalid file record of 54 bytes"},
      // An attribute type the codec does not know.
      {withInt32(u"attribute.1.definition", 4 + 18 + 4, 12), "Cannot read attribute value type 12"},
      {withInt32(u"0.directory", 8, 4), "Expected 4 tiles, not 3"},
  };
  for (const Case& c : cases) {
    storage_.files[u"cloud.tzv"] = c.bytes;
    EXPECT_EQ(failure([&] { open(false); }), c.message);
  }
  // A file that is no container gives none.
  storage_.files[u"cloud.tzv"] = good.substr(0, 30);
  EXPECT_EQ(open(), nullptr);
  storage_.files.erase(u"cloud.tzv");
  EXPECT_EQ(open(), nullptr);
}

TEST_F(ReaderTest, MissingPartsStopTheReadThatNeedsThem) {
  writeTwoLevels();
  const std::string good = storage_.files[u"cloud.tzv"];
  // Renaming a part in the table hides it (same length, other last letter).
  auto without = [&](const std::string& name) {
    // Part names are stored with two bytes a character, the second one zero for these names, so
    // the search text is widened first. The first match is changed, so a name must not occur
    // earlier inside another one.
    std::string bytes = good;
    std::string wide;
    for (char c : name) wide += std::string{c, '\0'};
    const size_t at = bytes.find(wide);
    EXPECT_NE(at, std::string::npos) << name;
    // Two bytes from the end is the low byte of the last character: "file" turns into "fil#", and
    // no offset or length in the table moves.
    bytes[at + wide.size() - 2] = '#';
    return bytes;
  };
  storage_.files[u"cloud.tzv"] = without("file");
  EXPECT_EQ(failure([&] { open(); }), "Container file 'cloud.tzv' has no part 'file'");
  storage_.files[u"cloud.tzv"] = without("attribute.2.definition");
  EXPECT_EQ(failure([&] { open(); }),
            "Container file 'cloud.tzv' has no part 'attribute.2.definition'");
  storage_.files[u"cloud.tzv"] = without("1.geometry.definition");
  EXPECT_EQ(failure([&] { open(); }),
            "Container file 'cloud.tzv' has no part '1.geometry.definition'");
  // The point data of a level is needed only when that level's values are read.
  storage_.files[u"cloud.tzv"] = without("0.attribute.3.pointdata");
  std::unique_ptr<TZVReader> reader = open();
  ASSERT_NE(reader, nullptr);
  std::vector<TileIndex*> tiles = tilesOf(reader.get(), 0);
  ReadRequest request;
  ContentLoader loader(&storage_, u"cloud.tzv");
  // The failure already comes in the collecting pass, before load() is called. The default request
  // wants each attribute, so it needs the hidden part, while opening the file and listing its
  // tiles did not.
  EXPECT_EQ(failure([&] { reader->readPoints(tiles[0], &request, &loader); }),
            "Container file 'cloud.tzv' has no part '0.attribute.3.pointdata'");
}

}  // namespace
