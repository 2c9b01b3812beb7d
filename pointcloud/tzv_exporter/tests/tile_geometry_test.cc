#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <kovrane/halvorn_system_io/streams.h>
#include "halvorn_pointcloud_format_tzv/tile_geometry.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_pointcloud_model::CloudPoint;
using halvorn_spatial_geom::Coordinate;
using halvorn_system_io::ABufferOutStream;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Points {
  ~Points() {
    for (CloudPoint* p : list.elements()) delete p;
  }
  void add(double x, double y, double z) {
    auto* p = CloudPoint::create(nullptr);
    p->setX(x);
    p->setY(y);
    p->setZ(z);
    list.add(p);
  }
  AList<CloudPoint*> list;
};

std::vector<int> bytesOf(const ABufferOutStream& out) {
  std::vector<int> bytes;
  for (int i = 0; i < out.getSize(); ++i) bytes.push_back(out.getBuffer()->get(i));
  return bytes;
}

}  // namespace

TEST(TileGeometryTest, QuantisationOnOneAxis) {
  // Tile 2 of a grid with origin 0 and tile size 10 spans 20 to 30.
  struct Case {
    double c;
    int q;
  } const cases[] = {
      {20.0, 0},
      {25.0, 32768},
      {29.9999, 65535},  // v = 65535.34464, truncated
      {30.0, 65535},     // v = 65536, held
      {19.0, 0},
      {-1e300, 0},
      {1e300, 65535},
      {kInf, 65535},
      {-kInf, 0},
      {std::nan(""), 0},
      {20.0 + 10.0 / 65536 * 0.999, 0},
      {20.0 + 10.0 / 65536, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(quantize(c.c, 0.0, 10.0, 2), c.q) << c.c;
  // A tile size of 0 or NaN, and tile indexes far from the point, stay defined.
  EXPECT_EQ(quantize(25.0, 0.0, 0.0, 2), 65535);
  EXPECT_EQ(quantize(-25.0, 0.0, 0.0, 2), 0);
  EXPECT_EQ(quantize(0.0, 0.0, 0.0, 2), 0);  // 0 / 0
  EXPECT_EQ(quantize(25.0, 0.0, std::nan(""), 2), 0);
  EXPECT_EQ(quantize(25.0, 0.0, 10.0, -2147483647 - 1), 65535);
  EXPECT_EQ(quantize(25.0, 0.0, 10.0, 2147483647), 0);
}

TEST(TileGeometryTest, AxesUseTheirOwnOriginSizeAndIndex) {
  Grid grid(new Coordinate(1.0, -100.0, 0.5), new Coordinate(2.0, 8.0, 0.25));
  GridIndex tile(3, -1, 4);
  // x: tile 3 spans 7 to 9; y: tile -1 spans -108 to -100; z: tile 4 spans 1.5 to 1.75.
  EXPECT_EQ(quantizeX(8.0, &grid, &tile), 32768);
  EXPECT_EQ(quantizeY(-106.0, &grid, &tile), 16384);
  EXPECT_EQ(quantizeZ(1.6875, &grid, &tile), 49152);
}

TEST(TileGeometryTest, Decoding) {
  // Level 0: the value itself; 65535 lies just below the tile's upper edge.
  EXPECT_EQ(decodeCoordinate(0, 0, 0.0, 10.0, 2), 20.0);
  EXPECT_EQ(decodeCoordinate(32768, 0, 0.0, 10.0, 2), 25.0);
  EXPECT_EQ(decodeCoordinate(65535, 0, 0.0, 10.0, 2), 20.0 + 10.0 * 65535 / 65536);
  EXPECT_LT(decodeCoordinate(65535, 0, 0.0, 10.0, 2), 30.0);
  // Coarser levels: the middle of the 256 values sharing the byte.
  EXPECT_EQ(decodeCoordinate(128, 1, 0.0, 10.0, 2), 25.01953125);
  EXPECT_EQ(decodeCoordinate(0, 3, 0.0, 10.0, 2), 20.0 + 10.0 * 128 / 65536);
  EXPECT_EQ(decodeCoordinate(255, 1, 0.0, 10.0, 2), 20.0 + 10.0 * 65408 / 65536);
  // Origin and negative index: (g x s + p0) first.
  EXPECT_EQ(decodeCoordinate(16384, 0, -100.0, 8.0, -1), -106.0);
  // Round trip at level 0: the decoded value lies below the written one by less than s / 65536.
  for (double c : {20.0, 21.234567, 25.5, 29.99999}) {
    double back = decodeCoordinate(quantize(c, 0.0, 10.0, 2), 0, 0.0, 10.0, 2);
    EXPECT_LE(back, c);
    EXPECT_LT(c - back, 10.0 / 65536);
  }
}

TEST(TileGeometryTest, WriteSixBytesAtLevelZeroAndThreeAbove) {
  Grid grid(new Coordinate(0.0, 0.0, 0.0), new Coordinate(10.0, 10.0, 10.0));
  GridIndex tile(2, 0, 1);
  Points points;
  points.add(25.0, 0.0, 9.0);      // 32768, 0, 0 (z below the tile)
  points.add(29.9999, 2.5, 17.5);  // 65535, 16384, 49152
  points.add(0.0, 0.0, 0.0);       // beyond the count: not written

  ABufferOutStream level0(1);
  writeTileGeometry(&level0, &grid, &tile, &points.list, 2, 0);
  EXPECT_EQ(bytesOf(level0),
            (std::vector<int>{0x00, 0x80, 0, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x40, 0x00, 0xC0}));

  ABufferOutStream level2(1);
  writeTileGeometry(&level2, &grid, &tile, &points.list, 2, 2);
  EXPECT_EQ(bytesOf(level2), (std::vector<int>{0x80, 0, 0, 0xFF, 0x40, 0xC0}));

  ABufferOutStream none(1);
  writeTileGeometry(&none, &grid, &tile, &points.list, 0, 0);
  EXPECT_EQ(none.getSize(), 0);
}

// Tiles of more points than one output run hold every point, in order.
TEST(TileGeometryTest, LargeTilesAreWrittenWhole) {
  Grid grid(new Coordinate(0.0, 0.0, 0.0), new Coordinate(1.0, 1.0, 1.0));
  GridIndex tile(0, 0, 0);
  Points points;
  const int count = 9000;
  for (int i = 0; i < count; ++i) points.add(i / 65536.0, (count - i) / 65536.0, 0.5);
  for (int level : {0, 1}) {
    ABufferOutStream out(1);
    writeTileGeometry(&out, &grid, &tile, &points.list, count, level);
    const int width = level == 0 ? 2 : 1;
    ASSERT_EQ(out.getSize(), 3 * width * count) << level;
    for (int i = 0; i < count; i += 997) {
      const int at = 3 * width * i;
      const int x = level == 0 ? out.getBuffer()->get(at) | (out.getBuffer()->get(at + 1) << 8)
                               : out.getBuffer()->get(at);
      const int y = level == 0 ? out.getBuffer()->get(at + 2) | (out.getBuffer()->get(at + 3) << 8)
                               : out.getBuffer()->get(at + 1);
      EXPECT_EQ(x, level == 0 ? i : i >> 8) << level << " " << i;
      EXPECT_EQ(y, level == 0 ? count - i : (count - i) >> 8) << level << " " << i;
    }
  }
}
