/*
 * Supplies reader methods that find nothing: lookups and reads return null and the point count is
 * zero, whatever arguments they get. The two box tests hold the only logic; each takes the grid
 * for its index's level from getBlockGrid or getTileGrid and leaves the geometry to that grid.
 */
#include "halvorn_pointcloud_format_tzv/point_cloud_reader.h"

namespace halvorn_pointcloud_model {

Coordinate* PointCloudReader::getProperty(const String&) const { return nullptr; }
AttributeValue* PointCloudReader::getMinValue(const PointAttribute*) const { return nullptr; }
AttributeValue* PointCloudReader::getMaxValue(const PointAttribute*) const { return nullptr; }
ALong PointCloudReader::getPointCount(int) const { return ALong(0); }
Bounds* PointCloudReader::getLevelBounds(int) const { return nullptr; }
Grid* PointCloudReader::getBlockGrid(int) const { return nullptr; }
Grid* PointCloudReader::getTileGrid(int) const { return nullptr; }
// No list at all rather than an empty one, so a caller has to check for null before iterating.
AList<BlockIndex*>* PointCloudReader::getBlocks(int) const { return nullptr; }
AList<BlockIndex*>* PointCloudReader::readBlocks(int, ContentLoader*) { return nullptr; }
AList<TileIndex*>* PointCloudReader::readTiles(const BlockIndex*, ContentLoader*) {
  return nullptr;
}
AList<CloudPoint*>* PointCloudReader::readPoints(TileIndex*, ReadRequest*, ContentLoader*) {
  return nullptr;
}
PointData* PointCloudReader::readTile(TileIndex*, int, void*, ContentLoader*) { return nullptr; }
PointCloudReader* PointCloudReader::getLevelRange(int, int) { return nullptr; }

bool PointCloudReader::intersectsBlock(const BlockIndex* block, double x1, double y1, double z1,
                                       double x2, double y2, double z2) const {
  const Grid* grid = getBlockGrid(block->getLevel());
  // A level without a grid counts as no intersection, so the null from getBlockGrid above makes
  // this false for every box.
  return grid != nullptr && grid->cellIntersectsBox(block->getGridIndex(), x1, y1, z1, x2, y2, z2);
}

bool PointCloudReader::intersectsTile(const TileIndex* tile, double x1, double y1, double z1,
                                      double x2, double y2, double z2) const {
  const Grid* grid = getTileGrid(tile->getLevel());
  return grid != nullptr && grid->cellIntersectsBox(tile->getGridIndex(), x1, y1, z1, x2, y2, z2);
}

}  // namespace halvorn_pointcloud_model
