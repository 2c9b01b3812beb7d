/*
 * Checks how PointData turns packed per-point views into coordinates, colours and other
 * attributes. The helpers allocate bounds and buffers that the tests hand over and never delete,
 * while the tile is a local declared before the data that points to it. A query picks a point by
 * its position, reads the raw value from the matching view and, for a coordinate, scales it into
 * the bounds. The expected fractions have power-of-two denominators, so doubles hold them exactly
 * and plain equality works.
 */
#include <gtest/gtest.h>

#include <memory>

#include <kovrane/halvorn_system_io/little_endian.h>
#include "../../runtime/tests/check_failure.h"
#include "halvorn_pointcloud_format_tzv/point_data.h"

using namespace halvorn_pointcloud_model;
using halvorn_system_io::LittleEndian;
using halvorn_system_runtime::ABuffer;

namespace {

// Bounds from (minX, minY, minZ) to (maxX, maxY, maxZ).
Bounds* box(double x0, double y0, double z0, double x1, double y1, double z1) {
  // Fresh bounds must not already contain the origin: after x from 10 to 20, the first test
  // decodes a raw 0 to 10.
  auto* bounds = new Bounds();
  bounds->addXYZ(x0, y0, z0);
  bounds->addXYZ(x1, y1, z1);
  return bounds;
}

// Three 16-bit values per point.
Uint16Buffer* geometry16(std::initializer_list<int> values) {
  // Two bytes per value, while the view's length counts values: six numbers give 12 bytes and a
  // view of 6. The index counts values too, hence the doubled offset in the write.
  auto* bytes = new ABuffer(static_cast<int>(values.size()) * 2);
  int at = 0;
  for (int v : values) LittleEndian::writeUInt16(bytes, 2 * at++, v);
  return new Uint16Buffer(bytes, 0, static_cast<int>(values.size()));
}

// One byte per value, used both for 8-bit geometry (x, y, z per point) and for colours and
// classifications. The view is the only handle returned, so whoever holds it is also responsible
// for the bytes.
Uint8Buffer* bytes8(std::initializer_list<int> values) {
  auto* bytes = new ABuffer(static_cast<int>(values.size()));
  int at = 0;
  for (int v : values) bytes->set(at++, v);
  return Uint8Buffer::wrap(bytes);
}

}  // namespace

TEST(PointDataTest, SixteenBitGeometryDecodesFromTheLowerCorner) {
  TileIndex tile(0, 0, new GridIndex(0, 0, 0), ALong(0), 3);
  // A raw value v decodes to min + size * v / 65536. For point 2, x = 10 + 10 * 32768 / 65536 = 15
  // and y = -4 + 8 * 16384 / 65536 = -2.
  PointData data(&tile, box(10.0, -4.0, 0.0, 20.0, 4.0, 1.0),
                 geometry16({0, 0, 0, 65535, 65535, 65535, 32768, 16384, 49152}), nullptr, nullptr);
  EXPECT_EQ(data.getPointCount(), 3);
  EXPECT_EQ(data.getGeometryX(1), 65535);
  EXPECT_EQ(data.getGeometryY(2), 16384);
  EXPECT_EQ(data.getGeometryZ(2), 49152);
  EXPECT_EQ(data.getX(0), 10.0);
  EXPECT_EQ(data.getY(0), -4.0);
  EXPECT_EQ(data.getZ(0), 0.0);
  // The largest raw value stays one step below the upper bound, since the divisor is 65536 and not
  // 65535.
  EXPECT_EQ(data.getX(1), 20.0 - 10.0 / 65536);
  EXPECT_EQ(data.getY(1), 4.0 - 8.0 / 65536);
  EXPECT_EQ(data.getZ(1), 1.0 - 1.0 / 65536);
  EXPECT_EQ(data.getX(2), 15.0);
  EXPECT_EQ(data.getY(2), -2.0);
  EXPECT_EQ(data.getZ(2), 0.75);
}

TEST(PointDataTest, EightBitGeometryDecodesToTheMiddleOfItsStep) {
  TileIndex tile(2, 5, new GridIndex(1, 1, 1), ALong(40), 2);
  PointData data(&tile, box(0.0, 0.0, 0.0, 10.0, 20.0, 40.0), nullptr,
                 bytes8({0, 0, 0, 255, 128, 1}), nullptr);
  EXPECT_EQ(data.getGeometryX(1), 255);
  // A byte decodes to min + size * (v + 0.5) / 256, so raw 0 gives half a step, 10 / 512, and 255
  // ends half a step below the maximum.
  EXPECT_EQ(data.getX(0), 10.0 / 512);
  EXPECT_EQ(data.getY(0), 20.0 / 512);
  EXPECT_EQ(data.getX(1), 10.0 - 10.0 / 512);
  EXPECT_EQ(data.getY(1), 20.0 * 128.5 / 256);
  EXPECT_EQ(data.getZ(1), 40.0 * 1.5 / 256);
}

TEST(PointDataTest, ValuesOfEveryViewAndZeroForAbsentViews) {
  TileIndex tile(0, 0, new GridIndex(0, 0, 0), ALong(0), 2);
  // Point 1 has the colour 0xC0FFEE: blue EE, green FF, red C0 in that order.
  PointData data(&tile, box(0, 0, 0, 1, 1, 1), nullptr, nullptr,
                 bytes8({1, 2, 3, 0xEE, 0xFF, 0xC0}));
  EXPECT_EQ(data.getRed(1), 0xC0);
  EXPECT_EQ(data.getGreen(1), 0xFF);
  EXPECT_EQ(data.getBlue(1), 0xEE);
  EXPECT_EQ(data.getRed(0), 3);
  EXPECT_EQ(data.getBlue(0), 1);

  // Nothing but colours: the rest answers 0.
  EXPECT_EQ(data.getGeometryX(1), 0);
  EXPECT_EQ(data.getX(1), 0.0);
  EXPECT_EQ(data.getIntensity(1), 0);
  EXPECT_EQ(data.getGPSTime(1), 0.0);
  EXPECT_EQ(data.getClassification(1), 0);

  // Only point 1 is written: its 16-bit value starts at byte 2, and its 8-byte time below starts
  // at byte 8. The value 65000 is above 32767, so it comes back intact only if read as unsigned;
  // the classification 200 tests the same for bytes.
  auto* intensities = new ABuffer(4);
  LittleEndian::writeUInt16(intensities, 2, 65000);
  data.setIntensities(new Uint16Buffer(intensities, 0, 2));
  auto* times = new ABuffer(16);
  LittleEndian::writeFloat64(times, 8, 12345.625);
  data.setGPSTimes(new Float64Buffer(times, 0, 2));
  data.setClassifications(bytes8({7, 200}));
  EXPECT_EQ(data.getIntensity(1), 65000);
  EXPECT_EQ(data.getGPSTime(1), 12345.625);
  EXPECT_EQ(data.getClassification(1), 200);
  // A replaced view is deleted with its bytes (the sanitizer build reports a leak otherwise).
  data.setClassifications(bytes8({9, 9}));
  EXPECT_EQ(data.getClassification(0), 9);

  // A batch without colours.
  PointData plain(&tile, box(0, 0, 0, 1, 1, 1), geometry16({1, 2, 3, 4, 5, 6}), nullptr, nullptr);
  EXPECT_EQ(plain.getRed(0), 0);
  EXPECT_EQ(plain.getGreen(1), 0);
  EXPECT_EQ(plain.getBlue(1), 0);
}

TEST(PointDataTest, APositionOutsideItsViewRaises) {
  TileIndex tile(0, 0, new GridIndex(0, 0, 0), ALong(0), 1);
  PointData data(&tile, box(0, 0, 0, 1, 1, 1), geometry16({1, 2, 3}), nullptr, nullptr);
  // With three values in the view, point 1 would start at value 3, just past the end. The largest
  // int is tried as well because tripling it for the index exceeds 32 bits.
  EXPECT_NE(failure([&] { data.getGeometryX(1); }), "<no error>");
  EXPECT_NE(failure([&] { data.getX(-1); }), "<no error>");
  EXPECT_NE(failure([&] { data.getZ(0x7FFFFFFF); }), "<no error>");
}
