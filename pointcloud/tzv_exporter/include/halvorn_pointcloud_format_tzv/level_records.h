// The records of a TZV file's parts (all little-endian, strings in the codec's form):
//
//   "file"                 FileRecord: int32 format version (0), string coordinate reference
//                          system, int32 level count, int32 attribute count, int32 block size,
//                          float64 level-0 metric cell size, int64 reserved (0); 36 + 2n bytes
//   L.directory            DirectoryRecord: int64 points, int32 tiles, int32 blocks; 16 bytes
//   L.block.directory      one 24-byte BlockIndex record per block (x, y, z, tiles, int64 points)
//   L.tile.directory       one 16-byte TileIndex record per tile (x, y, z, points)
//   L.geometry.definition  GeometryRecord: twelve float64, bounds per axis (min, max), then the
//                          tile grid's origin and tile size; 96 bytes
//
// Parsing refuses a part too short for its record with a runtime error; it checks nothing else
// (counts are taken as stored and checked where they are used).
#pragma once

#include <kovrane/halvorn_pointcloud_model/grid.h>
#include <kovrane/halvorn_system_io/streams.h>
#include "halvorn_pointcloud_format_tzv/tzv_parts.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::Bounds;
using halvorn_pointcloud_model::Grid;
using halvorn_system_io::OutStream;

// The format version of the file record (not the container's version byte, not the "TZV3" tag).
inline constexpr int kFileRecordVersion = 0;
// Tiles per block along each axis.
inline constexpr int kBlockSize = 32;

class FileRecord {
 public:
  FileRecord(int version, const String& crs, int levelCount, int attributeCount, int blockSize,
             double metricCellSize, ALong reserved);
  FileRecord(const FileRecord&) = delete;
  FileRecord& operator=(const FileRecord&) = delete;
  virtual ~FileRecord();
  virtual int getVersion() const { return version_; }
  virtual String getCRS() const { return crs_; }
  virtual int getLevelCount() const { return levelCount_; }
  virtual int getAttributeCount() const { return attributeCount_; }
  virtual int getBlockSize() const { return blockSize_; }
  virtual double getMetricCellSize() const { return metricCellSize_; }
  virtual ALong getReserved() const { return reserved_; }
  virtual void write(OutStream* out) const;

  // Reads the byte range (one storage read) and parses it.
  static FileRecord* read(FileStorage* storage, const String& fileName, ALong offset, ALong size);
  // Raises "Invalid file record of <n> bytes" when the bytes cannot hold the record.
  static FileRecord* parse(const ABuffer* bytes);

 private:
  int version_;
  String crs_;
  int levelCount_;
  int attributeCount_;
  int blockSize_;
  double metricCellSize_;
  ALong reserved_;
};

class DirectoryRecord {
 public:
  DirectoryRecord(ALong pointCount, int tileCount, int blockCount);
  DirectoryRecord(const DirectoryRecord&) = delete;
  DirectoryRecord& operator=(const DirectoryRecord&) = delete;
  virtual ~DirectoryRecord();
  virtual ALong getPointCount() const { return pointCount_; }
  virtual int getTileCount() const { return tileCount_; }
  virtual int getBlockCount() const { return blockCount_; }
  virtual void write(OutStream* out) const;

  // Two-phase over the loader: null while it collects, the new record once it has loaded.
  static DirectoryRecord* read(const String& fileName, ALong offset, ALong size,
                               ContentLoader* loader);
  // Raises "Invalid directory record of <n> bytes" for fewer than 16 bytes.
  static DirectoryRecord* parse(const ABuffer* bytes);

 private:
  ALong pointCount_;
  int tileCount_;
  int blockCount_;
};

class GeometryRecord {
 public:
  // Takes both over.
  GeometryRecord(Bounds* bounds, Grid* tileGrid);
  GeometryRecord(const GeometryRecord&) = delete;
  GeometryRecord& operator=(const GeometryRecord&) = delete;
  virtual ~GeometryRecord();
  virtual Bounds* getBounds() const { return bounds_; }
  virtual Grid* getTileGrid() const { return tileGrid_; }
  // The tile grid scaled by the block size, made on the first call and kept: later calls return
  // it whatever block size they pass.
  virtual Grid* getBlockGrid(int blockSize);
  // The tile size along z / 64: the z edge of one thinning cell.
  virtual double getCellSize() const;
  virtual void write(OutStream* out) const;

  // Two-phase over the loader: null while it collects, the new record once it has loaded.
  static GeometryRecord* read(const String& fileName, ALong offset, ALong size,
                              ContentLoader* loader);
  // Both stored corners go through Bounds::addXYZ. Raises "Invalid geometry definition of <n>
  // bytes" for fewer than 96 bytes.
  static GeometryRecord* parse(const ABuffer* bytes);

 private:
  Bounds* bounds_;
  Grid* tileGrid_;
  Grid* blockGrid_ = nullptr;
};

}  // namespace halvorn_pointcloud_format_tzv
