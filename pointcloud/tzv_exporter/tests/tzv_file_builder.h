// Test and benchmark helper: writes a TZV file level by level with the record, geometry,
// attribute and container writers of the library, from tiles and points the caller gives. Level
// L's tile grid is the level-0 grid scaled by 2^L; blocks and tiles are written in the order
// given, which must be the order the caller wants to read back.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <kovrane/halvorn_system_io/streams.h>
#include "halvorn_pointcloud_format_tzv/container_file_writer.h"
#include "halvorn_pointcloud_format_tzv/directory_reader.h"
#include "halvorn_pointcloud_format_tzv/embedded_attributes.h"
#include "halvorn_pointcloud_format_tzv/level_records.h"
#include "halvorn_pointcloud_format_tzv/tile_geometry.h"

namespace tzv_test {

using namespace halvorn_pointcloud_format_tzv;
using halvorn_pointcloud_model::AttributeList;
using halvorn_pointcloud_model::CloudPoint;
using halvorn_pointcloud_model::Coordinate;
using halvorn_pointcloud_model::GridIndex;

struct TileSpec {
  int x, y, z;
  std::vector<CloudPoint*> points;
};

struct BlockSpec {
  int x, y, z;
  std::vector<TileSpec> tiles;
};

struct TileAt {
  int x, y, z;
};

struct BlockLayout {
  int x, y, z;
  std::vector<TileAt> tiles;
};

using Fill = std::function<void(size_t block, size_t tile, AList<CloudPoint*>* points)>;

class TzvFileBuilder {
 public:
  // Neither the storage nor the attributes are owned.
  TzvFileBuilder(halvorn_system_storage::FileStorage* storage, const String& fileName,
                 AttributeList* attributes, double p0, double tileSize)
      : storage_(storage), fileName_(fileName), attributes_(attributes), p0_(p0), size_(tileSize) {
    for (int i = 0; i < attributes->size(); ++i) {
      writers_.push_back(
          std::make_unique<EmbeddedAttributeWriter>(fileName, attributes->get(i), i));
    }
  }

  ~TzvFileBuilder() {
    for (ContainerFilePart* part : parts_.elements()) delete part;
  }

  // A new point (owned by the builder) with the builder's attributes.
  CloudPoint* point(double x, double y, double z) {
    points_.push_back(std::unique_ptr<CloudPoint>(CloudPoint::create(attributes_)));
    CloudPoint* p = points_.back().get();
    p->setX(x);
    p->setY(y);
    p->setZ(z);
    for (int i = 0; i < attributes_->size(); ++i) {
      attributes_->get(i)->getDefaultValue()->copyTo(p->getAttributeValue(i));
    }
    return p;
  }

  std::unique_ptr<Grid> tileGrid(int level) const {
    const double s = size_ * static_cast<double>(1 << level);
    return std::make_unique<Grid>(new Coordinate(p0_, p0_, p0_), new Coordinate(s, s, s));
  }

  void addLevel(const std::vector<BlockSpec>& blocks) {
    std::vector<BlockLayout> layout;
    for (const BlockSpec& b : blocks) {
      layout.push_back({b.x, b.y, b.z, {}});
      for (const TileSpec& t : b.tiles) layout.back().tiles.push_back({t.x, t.y, t.z});
    }
    addLevel(layout, [&](size_t b, size_t t, AList<CloudPoint*>* list) {
      for (CloudPoint* p : blocks[b].tiles[t].points) list->add(p);
    });
  }

  // Writes the next level: block after block, tile after tile as laid out, each tile with the
  // points that `fill` (block number, tile number in the block, empty list) puts into the list.
  // The points stay the caller's.
  void addLevel(const std::vector<BlockLayout>& blocks, const Fill& fill) {
    const int level = levels_++;
    const std::unique_ptr<Grid> grid = tileGrid(level);
    for (auto& w : writers_) w->beginLevel(storage_, level);
    halvorn_system_io::ABufferOutStream geometry(16), tileDir(16), blockDir(16);
    int64_t points = 0;
    int tiles = 0;
    auto bounds = std::make_unique<Bounds>();
    AList<CloudPoint*> list;
    for (size_t b = 0; b < blocks.size(); ++b) {
      for (auto& w : writers_) w->beginBlock(level, static_cast<int>(b));
      int64_t blockPoints = 0;
      for (size_t t = 0; t < blocks[b].tiles.size(); ++t) {
        const TileAt& at = blocks[b].tiles[t];
        GridIndex index(at.x, at.y, at.z);
        while (list.size() > 0) list.removeAt(list.size() - 1);
        fill(b, t, &list);
        for (CloudPoint* p : list.elements()) bounds->addXYZ(p->getX(), p->getY(), p->getZ());
        writeTileGeometry(&geometry, grid.get(), &index, &list, list.size(), level);
        for (auto& w : writers_)
          w->writeTile(level, static_cast<int>(b), tiles, &list, list.size());
        TileIndex(level, tiles, index.copy(), ALong(points), list.size()).write(&tileDir);
        ++tiles;
        points += list.size();
        blockPoints += list.size();
      }
      for (auto& w : writers_) w->endBlock(level, static_cast<int>(b));
      BlockIndex(level, static_cast<int>(b), new GridIndex(blocks[b].x, blocks[b].y, blocks[b].z),
                 0, static_cast<int>(blocks[b].tiles.size()), ALong(0), ALong(blockPoints))
          .write(&blockDir);
    }
    for (auto& w : writers_) w->endLevel(storage_, level);
    for (auto& w : writers_) w->addLevelParts(storage_, level, &parts_);
    addPart(levelPartName(level, kGeometryDataSuffix), geometry);
    addPart(levelPartName(level, kTileDirectorySuffix), tileDir);
    addPart(levelPartName(level, kBlockDirectorySuffix), blockDir);
    halvorn_system_io::ABufferOutStream definition(96), directory(16);
    GeometryRecord(bounds.release(), tileGrid(level).release()).write(&definition);
    DirectoryRecord(ALong(points), tiles, static_cast<int>(blocks.size())).write(&directory);
    addPart(levelPartName(level, kGeometryDefinitionSuffix), definition);
    addPart(levelPartName(level, kDirectorySuffix), directory);
  }

  // Writes the file record and assembles the container under the file name.
  void finish(const String& crs = u"EPSG:2056", double metricCellSize = 0.125) {
    halvorn_system_io::ABufferOutStream record(64);
    FileRecord(kFileRecordVersion, crs, levels_, attributes_->size(), kBlockSize, metricCellSize,
               ALong(0))
        .write(&record);
    addPart(kFilePart, record);
    ContainerFileWriter::writeParts(storage_, &parts_, true, fileName_, kContainerFormat, nullptr);
  }

  AList<ContainerFilePart*>* parts() { return &parts_; }
  int levels() const { return levels_; }

 private:
  void addPart(const String& name, const halvorn_system_io::ABufferOutStream& bytes) {
    const String file = fileName_ + u"." + name;
    std::unique_ptr<ABuffer> content(bytes.toBuffer());
    storage_->writeFile(file, content.get());
    parts_.add(new ContainerFilePart(
        name, new FileAccess(storage_, file, storage_->getFileLength(file)), ALong(0), ALong(0)));
  }

  halvorn_system_storage::FileStorage* storage_;
  String fileName_;
  AttributeList* attributes_;
  double p0_;
  double size_;
  int levels_ = 0;
  std::vector<std::unique_ptr<EmbeddedAttributeWriter>> writers_;
  std::vector<std::unique_ptr<CloudPoint>> points_;
  AList<ContainerFilePart*> parts_;
};

}  // namespace tzv_test
