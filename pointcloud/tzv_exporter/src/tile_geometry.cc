/*
 * Turns point coordinates into 16-bit steps within their tile and back. Writing gives each
 * coordinate two bytes below level 1 and its high byte alone from level 1 on, x, y, z point after
 * point; decodeCoordinate must be given the same level, tile index, origin and cell size to undo
 * it.
 */
#include "halvorn_pointcloud_format_tzv/tile_geometry.h"

#include <cstdint>
#include <vector>

#include <kovrane/halvorn_system_io/little_endian.h>

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::Coordinate;
using halvorn_system_io::LittleEndian;
using halvorn_system_runtime::ABuffer;

int quantizeX(double x, const Grid* tileGrid, const GridIndex* tile) {
  return quantize(x, tileGrid->getOrigin()->getX(), tileGrid->getCellSize()->getX(), tile->getX());
}

int quantizeY(double y, const Grid* tileGrid, const GridIndex* tile) {
  return quantize(y, tileGrid->getOrigin()->getY(), tileGrid->getCellSize()->getY(), tile->getY());
}

int quantizeZ(double z, const Grid* tileGrid, const GridIndex* tile) {
  return quantize(z, tileGrid->getOrigin()->getZ(), tileGrid->getCellSize()->getZ(), tile->getZ());
}

double decodeCoordinate(int stored, int level, double p0, double s, int g) {
  // A coarse value stands for 256 steps, so it decodes to their middle: stored 18 gives 18 * 256 +
  // 128 = 4736, at most 128 steps from what was written.
  int q = level < 1 ? stored : stored * 256 + 128;
  return (static_cast<double>(g) * s + p0) + (s * 0.0000152587890625) * q;
}

void writeTileGeometry(OutStream* out, const Grid* tileGrid, const GridIndex* tile,
                       AList<CloudPoint*>* points, int count, int level) {
  const Coordinate* p0 = tileGrid->getOrigin();
  const Coordinate* size = tileGrid->getCellSize();
  const double ox = p0->getX(), oy = p0->getY(), oz = p0->getZ();
  const double sx = size->getX(), sy = size->getY(), sz = size->getZ();
  const int gx = tile->getX(), gy = tile->getY(), gz = tile->getZ();
  const bool wide = level < 1;
  // The points go out in runs through one buffer, each run with one write.
  constexpr int kRun = 4096;
  if (count < 1) return;
  // The loop below indexes the list unchecked, so a count too large has to raise here, before a
  // byte is written.
  if (count > points->size()) points->get(count - 1);  // raises for a count beyond the list
  ABuffer run(6 * (count < kRun ? count : kRun));
  uint8_t* bytes = run.data();
  const std::vector<CloudPoint*>& list = points->elements();
  for (int first = 0; first < count; first += kRun) {
    const int n = count - first < kRun ? count - first : kRun;
    uint8_t* at = bytes;
    for (int i = 0; i < n; ++i) {
      const CloudPoint* point = list[static_cast<size_t>(first + i)];
      const int q[3] = {quantize(point->getX(), ox, sx, gx), quantize(point->getY(), oy, sy, gy),
                        quantize(point->getZ(), oz, sz, gz)};
      for (int v : q) {
        // Low byte first: 0x1234 goes out as 0x34, 0x12, or as 0x12 alone when coarse.
        if (wide) {
          *at++ = static_cast<uint8_t>(v);
          *at++ = static_cast<uint8_t>(v >> 8);
        } else {
          *at++ = static_cast<uint8_t>(v >> 8);
        }
      }
    }
    // Coarse runs fill half the buffer, so the length comes from the cursor: 4096 points take
    // 24576 bytes wide, 12288 coarse.
    out->writeRange(&run, 0, static_cast<int>(at - bytes));
  }
}

}  // namespace halvorn_pointcloud_format_tzv
