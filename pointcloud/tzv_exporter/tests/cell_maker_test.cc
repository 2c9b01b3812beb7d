#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "halvorn_pointcloud_format_tzv/cell_maker.h"
#include "memory_storage.h"
#include "tzv_file_builder.h"
#include "tzv_test_support.h"

using namespace halvorn_pointcloud_format_tzv;
using tzv_test::TzvFileBuilder;

namespace {

// A tile grid whose quantised values equal the coordinates: origin 0, tile size 65536.
std::unique_ptr<Grid> unitGrid() {
  return std::make_unique<Grid>(new Coordinate(0, 0, 0), new Coordinate(65536, 65536, 65536));
}

TEST(CellMakerTest, CellNumbers) {
  CellMaker maker(64);
  auto grid = unitGrid();
  GridIndex tile(0, 0, 0);
  maker.reset(grid.get(), &tile);
  struct Case {
    double x, y, z;
    int cell;
  } cases[] = {
      {0, 0, 0, 0},
      {65535, 65535, 65535, 262143},
      {1023, 0, 0, 0},
      {1024, 0, 0, 1},
      {0, 1024, 0, 64},
      {0, 0, 1024, 4096},
      // Outside the tile: clamped into a border cell, never refused for it.
      {-5, 70000, 1e300, (64 * 63 + 63) * 64 + 0},
  };
  for (const Case& c : cases) {
    CloudPoint p;
    p.setX(c.x);
    p.setY(c.y);
    p.setZ(c.z);
    EXPECT_EQ(maker.cellOf(&p), c.cell) << c.x << "," << c.y << "," << c.z;
  }
  for (int bad : {0, 3, 2048, -64}) {
    EXPECT_EQ(failure([&] { CellMaker m(bad); }), "Invalid cell count " + std::to_string(bad));
  }
}

TEST(CellMakerTest, FirstPointOfACellStays) {
  CellMaker maker(64);
  auto grid = unitGrid();
  GridIndex tile(0, 0, 0);
  maker.reset(grid.get(), &tile);
  CloudPoint a, b, c;
  a.setX(10);
  b.setX(20);  // the same cell as a
  c.setX(1030);
  EXPECT_TRUE(maker.addPoint(&a));
  EXPECT_FALSE(maker.addPoint(&b));
  EXPECT_TRUE(maker.addPoint(&c));
  AList<CloudPoint*> kept;
  maker.appendKeptPoints(&kept);
  maker.appendKeptPoints(&kept);
  ASSERT_EQ(kept.size(), 4);
  EXPECT_EQ(kept.get(0), &a);
  EXPECT_EQ(kept.get(1), &c);
  EXPECT_EQ(kept.get(2), &a);
  // After a reset the same place is free again and nothing earlier is reported.
  maker.reset(grid.get(), &tile);
  EXPECT_TRUE(maker.addPoint(&b));
  AList<CloudPoint*> after;
  maker.appendKeptPoints(&after);
  ASSERT_EQ(after.size(), 1);
  EXPECT_EQ(after.get(0), &b);
}

TEST(CellMakerTest, ResetFreesEveryCellTaken) {
  // 4 x 4 x 4 cells of 16384 quantised units: a few cells taken, or all of them.
  auto grid = unitGrid();
  GridIndex tile(0, 0, 0);
  for (int taken : {3, 64}) {
    CellMaker maker(4);
    std::vector<CloudPoint> points(static_cast<size_t>(taken));
    for (int round = 0; round < 2; ++round) {
      maker.reset(grid.get(), &tile);
      for (int c = 0; c < taken; ++c) {
        CloudPoint& p = points[static_cast<size_t>(c)];
        p.setX(16384.0 * (c % 4));
        p.setY(16384.0 * (c / 4 % 4));
        p.setZ(16384.0 * (c / 16));
        EXPECT_TRUE(maker.addPoint(&p)) << taken << " " << round << " " << c;
        EXPECT_FALSE(maker.addPoint(&p));
      }
    }
  }
}

class CellMakerTileTest : public testing::Test {
 protected:
  // One level-0 tile per entry: the count of points, all at one spot but for a few.
  void write(const std::vector<int>& counts) {
    TzvFileBuilder b(&storage_, u"c.tzv", &attributes_, 0.0, 64.0);
    std::vector<tzv_test::TileSpec> tiles;
    for (size_t t = 0; t < counts.size(); ++t) {
      tzv_test::TileSpec tile{static_cast<int>(t), 0, 0, {}};
      for (int i = 0; i < counts[t]; ++i) {
        // Cells are 1 unit wide here: points 0 to 2 land in cells 0, 1 and 2, the rest in 0.
        const double x = static_cast<double>(t) * 64 + (i < 3 ? i + 0.5 : 0.25);
        tile.points.push_back(b.point(x, 0.5, 0.5));
      }
      tiles.push_back(tile);
    }
    b.addLevel({{0, 0, 0, tiles}});
    b.finish();
    reader_.reset(TZVReader::open(&storage_, u"c.tzv", false));
    ASSERT_NE(reader_, nullptr);
    ContentLoader loader(&storage_, u"c.tzv");
    reader_->readTiles(reader_->getBlocks(0)->get(0), &loader);
    loader.load();
    tiles_.reset(reader_->readTiles(reader_->getBlocks(0)->get(0), &loader));
  }
  void TearDown() override {
    if (tiles_ != nullptr) {
      for (TileIndex* t : tiles_->elements()) delete t;
    }
  }

  AList<PointAttribute*> attributes_;
  tzv_testing::MemoryStorage storage_;
  std::unique_ptr<TZVReader> reader_;
  std::unique_ptr<AList<TileIndex*>> tiles_;
};

TEST_F(CellMakerTileTest, TilesAreReadInChunksAndRefusedPointsRecycled) {
  write({2 * 100000 + 1, 100000, 0, 3});
  CellMaker maker(64);
  std::unique_ptr<AttributeMask> mask(AttributeMask::createAll(reader_->getFileReader()));
  TileReadBuffer buffers(0);
  CloudPointRecycler pool(0);
  struct Case {
    int tile;
    int chunks;
    int kept;
  } cases[] = {{0, 3, 3}, {1, 1, 3}, {2, 0, 0}, {3, 1, 3}};
  for (const Case& c : cases) {
    std::unique_ptr<Grid> grid(reader_->getTileGrid(0)->copy());
    maker.reset(grid.get(), tiles_->get(c.tile)->getGridIndex());
    const int reads = storage_.batchedReads;
    const int pooled = pool.getPoolSize();
    maker.addTilePoints(reader_->getFileReader(), mask.get(), 7, tiles_->get(c.tile), &buffers,
                        &pool);
    EXPECT_EQ(storage_.batchedReads - reads, c.chunks) << c.tile;
    AList<CloudPoint*> kept;
    maker.appendKeptPoints(&kept);
    ASSERT_EQ(kept.size(), c.kept) << c.tile;
    const int total = tiles_->get(c.tile)->getPointCount();
    // Every point not kept went back to the pool (a pooled point is taken again by the next
    // chunk, so the pool never holds more than it got).
    EXPECT_LE(pool.getPoolSize() - pooled, total - c.kept);
    if (c.kept > 0) {
      EXPECT_EQ(kept.get(0)->getIndex().value(), tiles_->get(c.tile)->getPointIndex().value());
      EXPECT_EQ(kept.get(2)->getIndex().value(), tiles_->get(c.tile)->getPointIndex().value() + 2);
    }
    for (CloudPoint* p : kept.elements()) pool.recycle(p);
  }
}

}  // namespace
