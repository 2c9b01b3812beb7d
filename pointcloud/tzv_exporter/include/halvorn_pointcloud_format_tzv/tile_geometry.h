// Tile geometry quantisation: a point is stored relative to the tile that holds it, as one unsigned
// 16-bit value per axis at level 0 and as the high byte of that value at every coarser level.
//
// Per axis, with the tile grid's origin p0 and tile size s and the tile's grid index g:
//   quantised q = (((c - p0) - g x s) x 65536 / s), truncated and held to 0..65535 (NaN gives 0);
//   decoded   c = (g x s + p0) + (s x 2^-16) x q, with q = b x 256 + 128 for a stored byte b.
// Everything is computed in double precision in exactly this order.
#pragma once

#include <kovrane/halvorn_pointcloud_model/grid.h>
#include <kovrane/halvorn_pointcloud_model/points.h>
#include <kovrane/halvorn_system_io/streams.h>

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::CloudPoint;
using halvorn_pointcloud_model::Grid;
using halvorn_pointcloud_model::GridIndex;
using halvorn_system_io::OutStream;
using halvorn_system_runtime::AList;

// The quantised value of coordinate c on one axis of tile g of a grid with origin p0 and tile
// size s. The value is held to 0..65535 before it is converted, so any input (outside the tile,
// infinite, NaN, a tile size of 0) gives a defined value.
inline int quantize(double c, double p0, double s, int g) {
  double d = (c - p0) - static_cast<double>(g) * s;
  double v = d * 65536.0 / s;
  // Held in floating point first: the truncation below then always fits. NaN fails both tests of
  // the first line and gives 0.
  if (!(v > 0.0)) return 0;
  if (v >= 65535.0) return 65535;
  return static_cast<int>(v);
}

int quantizeX(double x, const Grid* tileGrid, const GridIndex* tile);
int quantizeY(double y, const Grid* tileGrid, const GridIndex* tile);
int quantizeZ(double z, const Grid* tileGrid, const GridIndex* tile);

// The coordinate that a stored value decodes to: the 16-bit value itself at level 0, the byte b
// (0 to 255) as b x 256 + 128 above.
double decodeCoordinate(int stored, int level, double p0, double s, int g);

// Appends the first count points of the list to a level's geometry data: x, y and z of each, as
// three unsigned 16-bit little-endian values at level 0 (6 bytes a point) and as their high bytes
// above (3 bytes a point).
void writeTileGeometry(OutStream* out, const Grid* tileGrid, const GridIndex* tile,
                       AList<CloudPoint*>* points, int count, int level);

}  // namespace halvorn_pointcloud_format_tzv
