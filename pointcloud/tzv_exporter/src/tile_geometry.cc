#include "halvorn_pointcloud_format_tzv/tile_geometry.h"

#include "halvorn_system_io/little_endian.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_io::LittleEndian;

int quantize(double c, double p0, double s, int g) {
  double d = (c - p0) - static_cast<double>(g) * s;
  double v = d * 65536.0 / s;
  // Held in floating point first: the truncation below then always fits. NaN fails both tests of
  // the first line and gives 0.
  if (!(v > 0.0)) return 0;
  if (v >= 65535.0) return 65535;
  return static_cast<int>(v);
}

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
  int q = level < 1 ? stored : stored * 256 + 128;
  return (static_cast<double>(g) * s + p0) + (s * 0.0000152587890625) * q;
}

void writeTileGeometry(OutStream* out, const Grid* tileGrid, const GridIndex* tile,
                       AList<CloudPoint*>* points, int count, int level) {
  for (int i = 0; i < count; ++i) {
    CloudPoint* point = points->get(i);
    int qx = quantizeX(point->getX(), tileGrid, tile);
    int qy = quantizeY(point->getY(), tileGrid, tile);
    int qz = quantizeZ(point->getZ(), tileGrid, tile);
    if (level < 1) {
      LittleEndian::writeUInt16(out, qx);
      LittleEndian::writeUInt16(out, qy);
      LittleEndian::writeUInt16(out, qz);
    } else {
      LittleEndian::writeUInt8(out, qx >> 8);
      LittleEndian::writeUInt8(out, qy >> 8);
      LittleEndian::writeUInt8(out, qz >> 8);
    }
  }
}

}  // namespace halvorn_pointcloud_format_tzv
