/*
 * Tests how Grid maps points to cells and cells to boxes, how GridIndex finds parents and
 * distances, and how tile and block records are written and read. Cells are numbered by rounding
 * down, so the numbering continues evenly below zero. A record holds only its grid position and
 * counts; the reader passes in the level and index and keeps running sums for the start values, so
 * records must be read in order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <kovrane/halvorn_pointcloud_model/grid.h>
#include <kovrane/halvorn_system_io/streams.h>

#include "buffer_bytes.h"

using namespace halvorn_pointcloud_model;
using halvorn_system_io::ABufferInStream;
using halvorn_system_io::ABufferOutStream;
using halvorn_system_runtime::Numbers;

namespace {

// With the origin at zero, the cell number on each axis is the coordinate divided by size, rounded
// down.
Grid* unitGrid(double size) {
  return new Grid(new Coordinate(0, 0, 0), new Coordinate(size, size, size));
}

}  // namespace

TEST(GridTest, CellOfAPoint) {
  std::unique_ptr<Grid> grid(unitGrid(2));
  // The nines are there to be overwritten, which shows that every axis is set.
  GridIndex cell(9, 9, 9);
  // With cells of size 2, -0.5 / 2 = -0.25 rounds down to -1, and 3.999 / 2 = 1.9995 to 1.
  Coordinate p(-0.5, 0, 3.999);
  grid->getCellIndexInto(&p, &cell);
  EXPECT_EQ(cell.toString(), u"[GridIndex:-1,0,1]");
  // A point on a border belongs to the upper cell: 4 / 2 = 2.
  Coordinate q(4, 4, 4);
  std::unique_ptr<GridIndex> c(grid->getCellIndex(&q));
  EXPECT_EQ(c->toKeyString(), u"{x:2,y:2,z:2}");
  // Neither a quotient beyond the int range nor NaN has a cell number; both come out as INT32_MIN.
  Coordinate far(1e300, std::nan(""), 0);
  grid->getCellIndexInto(&far, &cell);
  EXPECT_EQ(cell.getX(), INT32_MIN);
  EXPECT_EQ(cell.getY(), INT32_MIN);
}

TEST(GridTest, CellGeometry) {
  std::unique_ptr<Grid> grid(unitGrid(1));
  GridIndex origin(0, 0, 0);
  // Touching at the corner (1,1,1) counts as overlap, while a start at 1.01 leaves a gap in x.
  EXPECT_TRUE(grid->overlapsCell(&origin, 1, 1, 1, 2, 2, 2));
  EXPECT_FALSE(grid->overlapsCell(&origin, 1.01, 0, 0, 2, 1, 1));
  // The corners may come in reverse order: this box spans -3 to 0.5 on each axis.
  EXPECT_TRUE(grid->cellIntersectsBox(&origin, 0.5, 0.5, 0.5, -3, -3, -3));
  GridIndex cell(1, -1, 2);
  std::unique_ptr<Bounds> bounds(grid->getCellBounds(&cell));
  EXPECT_EQ(bounds->toString(),
            u"(min:1.000000,-1.000000,2.000000,max:2.000000,0.000000,3.000000)");
  std::unique_ptr<Coordinate> center(grid->getCellCenter(&cell));
  EXPECT_EQ(center->toString(), u"(1.500000,-0.500000,2.500000)");
  // Scaling changes the cell size and keeps the origin; translating below does the opposite.
  std::unique_ptr<Grid> scaled(grid->scaled(2.0));
  EXPECT_EQ(scaled->toString(),
            u"[Grid:p0=(0.000000,0.000000,0.000000),size=(2.000000,2.000000,2.000000)]");
  std::unique_ptr<Grid> moved(grid->translated(1, 0, 0));
  EXPECT_EQ(moved->toString(),
            u"[Grid:p0=(1.000000,0.000000,0.000000),size=(1.000000,1.000000,1.000000)]");
}

TEST(GridIndexTest, ParentsAndFloorDivision) {
  struct Case {
    // The parent is half the index rounded down: -3 gives -1.5 and so -2. Rounding toward zero
    // would put -1, 0 and 1 under the same parent.
    int c, parent;
  } halves[] = {{5, 2}, {4, 2}, {0, 0}, {-1, -1}, {-2, -1}, {-3, -2}, {-4, -2}};
  for (const Case& h : halves) {
    GridIndex g(h.c, 0, 0);
    std::unique_ptr<GridIndex> p(g.getParent());
    EXPECT_EQ(p->getX(), h.parent) << h.c;
  }
  GridIndex g(-1, -2, -3);
  std::unique_ptr<GridIndex> p(g.getParent());
  EXPECT_EQ(p->toKeyString(), u"{x:-1,y:-1,z:-2}");
  struct Div {
    // Exact multiples stay exact, as -32 gives -1, while one step further, -33, already gives -2.
    int a, q;
  } divs[] = {{31, 0}, {32, 1}, {-1, -1}, {-32, -1}, {-33, -2}, {INT32_MIN, -67108864}};
  for (const Div& d : divs) EXPECT_EQ(Numbers::floorDivide(d.a, 32), d.q) << d.a;
  GridIndex a(0, 0, 0), b(3, 4, 0);
  EXPECT_EQ(a.distanceSquared(&b), 25);
  EXPECT_EQ(a.distance(&b), 5.0);
  GridIndex huge(INT32_MIN, 0, 0);
  (void)a.distanceSquared(&huge);  // wraps, no overflow trap
}

TEST(IndexRecordsTest, KeysTextsAndSameness) {
  TileIndex t(0, 5, new GridIndex(-3, 5, 1), ALong(0), 0);
  EXPECT_EQ(t.getKey(), u"L0,T:5");
  EXPECT_EQ(t.toString(), u"T0/-3/5/1");
  // Grid position, point start and count all differ, yet the records are the same, because level
  // and index agree.
  TileIndex other(0, 5, new GridIndex(9, 9, 9), ALong(7), 3);
  EXPECT_TRUE(t.same(&other));
  BlockIndex b(3, 0, new GridIndex(1, 2, 3), 0, 0, ALong(0), ALong(0));
  EXPECT_EQ(b.getKey(), u"L3,B:0");
  EXPECT_EQ(b.toString(), u"B3/1/2/3");
}

TEST(IndexRecordsTest, RecordBytes) {
  ABufferOutStream out(16);
  TileIndex(0, 0, new GridIndex(1, -1, 2), ALong(0), 300).write(&out);
  // Three 32-bit grid numbers are followed by the point count, 300 = 0x012C, low byte first.
  // Level, index and point start are not written.
  EXPECT_EQ(bytesOf(out),
            (std::vector<int>{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0x2C, 0x01, 0, 0}));
  ABufferOutStream blocks(24);
  BlockIndex(0, 0, new GridIndex(0, 0, 0), 0, 2, ALong(0), ALong((1LL << 32) + 1)).write(&blocks);
  std::vector<int> expected(12, 0);
  // After the tile count of 2 comes a 64-bit point count with its low half first, so 2^32 + 1
  // shows as 1 in both halves.
  for (int v : {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}) expected.push_back(v);
  EXPECT_EQ(bytesOf(blocks), expected);
}

TEST(IndexRecordsTest, DirectoryReadsWithRunningSums) {
  ABufferOutStream out(64);
  BlockIndex(0, 0, new GridIndex(1, 1, 1), 0, 3, ALong(0), ALong(10)).write(&out);
  BlockIndex(0, 1, new GridIndex(2, 2, 2), 0, 2, ALong(0), ALong(7)).write(&out);
  // Reads straight from the writer's buffer, so out must stay alive. The size is the end of the
  // range, since the buffer may have spare capacity.
  ABufferInStream in(out.getBuffer(), 0, out.getSize());
  int tile = 0;
  ALong point(0);
  std::vector<std::unique_ptr<BlockIndex>> read;
  for (int i = 0; i < 2; ++i) {
    read.emplace_back(BlockIndex::read(&in, 4, i, tile, point));
    // The sums are advanced after each read, because a block starts where the ones before it end.
    // The first has 3 tiles and 10 points, so the second starts at tile 3 and point 10.
    tile += read.back()->getTileCount();
    point = point.add(read.back()->getPointCount());
  }
  EXPECT_EQ(read[0]->getTileIndex(), 0);
  EXPECT_EQ(read[1]->getTileIndex(), 3);
  EXPECT_EQ(read[1]->getPointIndex().value(), 10);
  EXPECT_EQ(read[1]->getGridIndex()->getZ(), 2);
  EXPECT_EQ(read[1]->getLevel(), 4);

  ABufferOutStream tiles(16);
  TileIndex(0, 0, new GridIndex(7, -8, 9), ALong(0), 42).write(&tiles);
  ABufferInStream tin(tiles.getBuffer(), 0, tiles.getSize());
  TileIndex t(2, 3, new GridIndex(0, 0, 0), ALong(0), 0);
  // Refills an existing record: grid position and count come from the stream, level, index and
  // point start from the arguments.
  t.read(&tin, 2, 3, ALong(100));
  EXPECT_EQ(t.toString(), u"T2/7/-8/9");
  EXPECT_EQ(t.getPointCount(), 42);
  EXPECT_EQ(t.getPointIndex().value(), 100);
}
