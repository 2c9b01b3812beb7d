// PointCloudReader: the point-cloud reader interface, with a default answer for every operation.
// Reads that take a ContentLoader are two-phase: they register their ranges and answer null while
// the loader collects, and give the result once it has loaded. Results that are new objects
// (property values, attribute lists, point lists, point batches, level-range readers) belong to
// the caller; the others stay with the reader.
#pragma once

#include <kovrane/halvorn_pointcloud_model/grid.h>
#include <kovrane/halvorn_pointcloud_model/points.h>
#include <kovrane/halvorn_system_storage/content_loader.h>
#include "halvorn_pointcloud_format_tzv/point_data.h"
#include "halvorn_pointcloud_format_tzv/read_request.h"

namespace halvorn_pointcloud_model {

using halvorn_system_storage::ContentLoader;
using halvorn_system_storage::FileStorage;

class PointCloudReader {
 public:
  PointCloudReader() = default;
  PointCloudReader(const PointCloudReader&) = delete;
  PointCloudReader& operator=(const PointCloudReader&) = delete;
  virtual ~PointCloudReader() = default;

  virtual void close() {}
  virtual Coordinate* getProperty(const String& name) const;
  virtual FileStorage* getFileStorage() const { return nullptr; }
  virtual String getFileName() const { return String(); }
  virtual String getCRS() const { return String(); }
  virtual Bounds* getBounds() const { return nullptr; }
  virtual AList<PointAttribute*>* getAttributes() const { return nullptr; }
  virtual AttributeValue* getMinValue(const PointAttribute* attribute) const;
  virtual AttributeValue* getMaxValue(const PointAttribute* attribute) const;
  virtual int getLevelCount() const { return 0; }
  virtual ALong getPointCount(int level) const;
  virtual Bounds* getLevelBounds(int level) const;
  virtual Grid* getBlockGrid(int level) const;
  // The block's cell in the block grid of its level meets the box of two corners (any order);
  // touching counts.
  virtual bool intersectsBlock(const BlockIndex* block, double x1, double y1, double z1, double x2,
                               double y2, double z2) const;
  virtual int getBlockSize() const { return 1; }
  virtual Grid* getTileGrid(int level) const;
  // The tile's cell in the tile grid of its level meets the box; touching counts.
  virtual bool intersectsTile(const TileIndex* tile, double x1, double y1, double z1, double x2,
                              double y2, double z2) const;
  virtual AList<BlockIndex*>* getBlocks(int level) const;
  virtual AList<BlockIndex*>* readBlocks(int level, ContentLoader* loader);
  virtual AList<TileIndex*>* readTiles(const BlockIndex* block, ContentLoader* loader);
  virtual AList<CloudPoint*>* readPoints(TileIndex* tile, ReadRequest* request,
                                         ContentLoader* loader);
  virtual PointData* readTile(TileIndex* tile, int maskBits, void* extra, ContentLoader* loader);
  virtual PointCloudReader* getLevelRange(int offset, int count);
};

}  // namespace halvorn_pointcloud_model
