// GeometryReader: the geometry of one level of an opened TZV file: its definition (bounds and
// tile grid) and the quantised coordinates of its points, read in two phases over a
// ContentLoader. The geometry data part holds 6 bytes a point at level 0 (three unsigned 16-bit
// values) and 3 bytes above (their high bytes), tile after tile in tile-directory order.
#pragma once

#include "halvorn_pointcloud_format_tzv/level_records.h"
#include "halvorn_pointcloud_format_tzv/point_data.h"
#include "halvorn_pointcloud_format_tzv/read_request.h"
#include "halvorn_pointcloud_format_tzv/tile_read_buffer.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::CloudPoint;
using halvorn_pointcloud_model::PointData;
using halvorn_pointcloud_model::ReadRequest;
using halvorn_pointcloud_model::TileIndex;

class GeometryReader {
 public:
  // The container is not owned.
  GeometryReader(ContainerFile* container, int level);
  GeometryReader(const GeometryReader&) = delete;
  GeometryReader& operator=(const GeometryReader&) = delete;
  // Deletes the geometry record.
  virtual ~GeometryReader();
  // Reads the level's geometry definition (kept; null while collecting). Returns the reader.
  virtual GeometryReader* readDefinition(ContentLoader* loader);
  // Null before the definition is read.
  virtual GeometryRecord* getGeometryRecord() const { return record_; }
  // The coordinates of count points of the tile from its point `first` on: registers the range
  // while collecting; once loaded counts the read in the request and hands the bytes to the
  // buffers. Raises the part's range error when the range leaves the geometry data.
  virtual void readTileGeometry(const TileIndex* tile, ALong first, int count,
                                TileReadBuffer* buffers, ReadRequest* request,
                                ContentLoader* loader);
  // The part that holds count points of the tile from its point `first` on, with the offset of
  // their bytes in its file; raises as readTileGeometry does.
  const ContainerFilePart* tileGeometryRange(const TileIndex* tile, ALong first, int count,
                                             ALong* offset) const;
  // Decodes point i of the bytes the buffers hold (i counts from the first point read) into the
  // point's x, y and z.
  virtual void decodePoint(const TileIndex* tile, const TileReadBuffer* buffers, int i,
                           CloudPoint* point) const;
  // Takes the geometry bytes out of the buffers and gives the point data a view of 3 values per
  // point of the tile over them (16-bit at level 0, 8-bit above), owned by the point data. Raises
  // when the bytes are fewer than the tile's points need.
  virtual void createGeometryBuffer(const TileIndex* tile, TileReadBuffer* buffers,
                                    PointData* data);

  int getLevel() const { return level_; }
  // Bytes a point takes in the level's geometry data.
  int bytesPerPoint() const { return level_ < 1 ? 6 : 3; }

 private:
  const GeometryRecord* requireRecord() const;

  ContainerFile* container_;
  int level_;
  ContainerFilePart* data_;
  GeometryRecord* record_ = nullptr;
};

}  // namespace halvorn_pointcloud_format_tzv
