// Grid cells and the tile and block identities of a level, with their directory records:
// a tile record is 16 bytes (x, y, z, point count: int32 each), a block record 24 bytes (x, y, z,
// tile count: int32 each; point count: int64), all little-endian.
#pragma once

#include <kovrane/halvorn_spatial_geom/geometry.h>
#include <kovrane/halvorn_system_io/streams.h>
#include <kovrane/halvorn_system_runtime/containers.h>
#include <kovrane/halvorn_system_runtime/numbers.h>

namespace halvorn_pointcloud_model {

using halvorn_spatial_geom::Bounds;
using halvorn_spatial_geom::Coordinate;
using halvorn_system_io::InStream;
using halvorn_system_io::OutStream;
using halvorn_system_runtime::ALong;
using halvorn_system_runtime::String;

class GridIndex {
 public:
  GridIndex(int x, int y, int z);
  GridIndex(const GridIndex&) = delete;
  GridIndex& operator=(const GridIndex&) = delete;
  virtual ~GridIndex();

  // dx² + dy² + dz² of other minus this, wrapping in 32 bits.
  virtual int distanceSquared(const GridIndex* other) const;
  virtual double distance(const GridIndex* other) const;
  // Out gets the cell one level coarser: each coordinate floor-divided by 2.
  virtual void getParentInto(GridIndex* out) const;
  virtual bool same(const GridIndex* other) const;
  virtual GridIndex* copy() const;
  // "{x:1,y:-2,z:3}"
  virtual String toKeyString() const;
  // "[GridIndex:1,-2,3]"
  virtual String toString() const;

  GridIndex* getParent() const;

  int getX() const { return x_; }
  int getY() const { return y_; }
  int getZ() const { return z_; }
  void set(int x, int y, int z) {
    x_ = x;
    y_ = y;
    z_ = z;
  }

 private:
  int x_;
  int y_;
  int z_;
};

// A regular grid: cell (i, j, k) spans p0 + i·size to p0 + (i + 1)·size per axis.
class Grid {
 public:
  // Takes ownership of both coordinates.
  Grid(Coordinate* p0, Coordinate* size);
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;
  virtual ~Grid();

  virtual double getCellX(double x) const;
  virtual double getCellY(double y) const;
  virtual double getCellZ(double z) const;
  // Out holds the cell of the point: floor of (point - p0) / size per axis.
  virtual GridIndex* getCellIndexInto(const Coordinate* point, GridIndex* out) const;
  virtual GridIndex* getCellIndex(const Coordinate* point) const;
  virtual Coordinate* getCellCenter(const GridIndex* cell) const;
  virtual Bounds* getCellBounds(const GridIndex* cell) const;
  virtual void getCellBoundsInto(const GridIndex* cell, Bounds* out) const;
  // The box of two opposite corners (any order) overlaps the cell; touching counts.
  virtual bool overlapsCell(const GridIndex* cell, double x1, double y1, double z1, double x2,
                            double y2, double z2) const;
  virtual Grid* scaled(double factor) const;
  virtual Grid* translated(double dx, double dy, double dz) const;
  virtual Grid* copy() const;
  // "[Grid:p0=(..),size=(..)]"
  virtual String toString() const;

  bool cellIntersectsBox(const GridIndex* cell, double x1, double y1, double z1, double x2,
                         double y2, double z2) const {
    return overlapsCell(cell, x1, y1, z1, x2, y2, z2);
  }

  const Coordinate* getOrigin() const { return p0_; }
  const Coordinate* getCellSize() const { return size_; }

 private:
  // The lower corner of a cell, per axis.
  double lowerX(const GridIndex* cell) const;
  double lowerY(const GridIndex* cell) const;
  double lowerZ(const GridIndex* cell) const;

  Coordinate* p0_;
  Coordinate* size_;
};

class TileIndex {
 public:
  // Takes ownership of the grid index; the key is "L<level>,T:<index>".
  TileIndex(int level, int index, GridIndex* gridIndex, ALong pointIndex, int pointCount);
  TileIndex(const TileIndex&) = delete;
  TileIndex& operator=(const TileIndex&) = delete;
  virtual ~TileIndex();
  // Equal level and index (the cell is not compared).
  virtual bool same(const TileIndex* other) const;
  // "T<level>/<x>/<y>/<z>"
  virtual String toString() const;

  // Writes the 16-byte directory record.
  void write(OutStream* out) const;
  // Fills this tile from the next record; level, index and point index come from the arguments
  // (the key is not rebuilt).
  void read(InStream* in, int level, int index, ALong pointIndex);

  int getLevel() const { return level_; }
  int getIndex() const { return index_; }
  const String& getKey() const { return key_; }
  GridIndex* getGridIndex() const { return gridIndex_; }
  ALong getPointIndex() const { return pointIndex_; }
  void setPointIndex(ALong pointIndex) { pointIndex_ = pointIndex; }
  int getPointCount() const { return pointCount_; }
  void setPointCount(int pointCount) { pointCount_ = pointCount; }

 private:
  int level_;
  int index_;
  String key_;
  GridIndex* gridIndex_;
  ALong pointIndex_;
  int pointCount_;
  halvorn_system_runtime::AList<void*>* list_ = nullptr;
};

class BlockIndex {
 public:
  // Takes ownership of the grid index; the key is "L<level>,B:<index>".
  BlockIndex(int level, int index, GridIndex* gridIndex, int tileIndex, int tileCount,
             ALong pointIndex, ALong pointCount);
  BlockIndex(const BlockIndex&) = delete;
  BlockIndex& operator=(const BlockIndex&) = delete;
  virtual ~BlockIndex();
  virtual bool same(const BlockIndex* other) const;
  // "B<level>/<x>/<y>/<z>"
  virtual String toString() const;

  // Writes the 24-byte directory record.
  void write(OutStream* out) const;
  // A new block from the next record.
  static BlockIndex* read(InStream* in, int level, int index, int tileIndex, ALong pointIndex);

  int getLevel() const { return level_; }
  int getIndex() const { return index_; }
  const String& getKey() const { return key_; }
  GridIndex* getGridIndex() const { return gridIndex_; }
  int getTileIndex() const { return tileIndex_; }
  int getTileCount() const { return tileCount_; }
  ALong getPointIndex() const { return pointIndex_; }
  ALong getPointCount() const { return pointCount_; }

 private:
  int level_;
  int index_;
  String key_;
  GridIndex* gridIndex_;
  int tileIndex_;
  int tileCount_;
  ALong pointIndex_;
  ALong pointCount_;
  int64_t reserved_ = 0;
};

}  // namespace halvorn_pointcloud_model
