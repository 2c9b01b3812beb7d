/*
 * Reads one level's geometry: the definition record with the tile grid, and the quantized points
 * of single tiles. Call readDefinition before decodePoint, which needs the grid. readTileGeometry
 * leaves a tile's raw bytes in a TileReadBuffer; decodePoint then reads single points from there,
 * or createGeometryBuffer takes the bytes out and hands them to PointData. Levels below 1 use two
 * bytes per coordinate, the others one.
 */
#include "halvorn_pointcloud_format_tzv/geometry_reader.h"

#include <memory>

#include <kovrane/halvorn_system_io/little_endian.h>
#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>
#include "halvorn_pointcloud_format_tzv/tile_geometry.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::Coordinate;
using halvorn_system_buffer::Uint16Buffer;
using halvorn_system_buffer::Uint8Buffer;
using halvorn_system_io::LittleEndian;
using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Strings;

// A container without the data part is accepted here: data_ may be null, and tileGeometryRange
// calls requirePart once a tile is asked for.
GeometryReader::GeometryReader(ContainerFile* container, int level)
    : container_(container),
      level_(level),
      data_(container->findPart(levelPartName(level, kGeometryDataSuffix))) {
  ClassRegistry::created(u"GeometryReader");
}

GeometryReader::~GeometryReader() {
  delete record_;
  ClassRegistry::deleted(u"GeometryReader");
}

const GeometryRecord* GeometryReader::requireRecord() const {
  if (record_ == nullptr) {
    Assert::fail(u"The geometry definition of level " + Strings::fromInt(level_) + u" is not read");
  }
  return record_;
}

GeometryReader* GeometryReader::readDefinition(ContentLoader* loader) {
  const ContainerFilePart* part =
      requirePart(container_, levelPartName(level_, kGeometryDefinitionSuffix));
  // The new record is read before the old one is deleted, so a throw keeps the old one. If the
  // loader yields no bytes, record_ becomes null and requireRecord fails.
  GeometryRecord* record =
      GeometryRecord::read(part->getFileName(), part->getOffset(), part->getSize(), loader);
  delete record_;
  record_ = record;
  return this;
}

// Points lie tile after tile in the part, and first counts from the tile's own first point. At 6
// bytes per point, point index 100, first 10 and a part offset of 1000 give 110 * 6 + 1000 = 1660.
const ContainerFilePart* GeometryReader::tileGeometryRange(const TileIndex* tile, ALong first,
                                                           int count, ALong* offset) const {
  if (data_ == nullptr) requirePart(container_, levelPartName(level_, kGeometryDataSuffix));
  const int b = bytesPerPoint();
  // In 64 bits; the part's range check refuses whatever a hostile count or index makes of it.
  *offset = tile->getPointIndex().add(first).mulInt(b).add(data_->getOffset());
  data_->checkRange(*offset, ALong(count).mulInt(b));
  return data_;
}

void GeometryReader::readTileGeometry(const TileIndex* tile, ALong first, int count,
                                      TileReadBuffer* buffers, ReadRequest* request,
                                      ContentLoader* loader) {
  ALong offset;
  tileGeometryRange(tile, first, count, &offset);
  const ALong size = ALong(count).mulInt(bytesPerPoint());
  std::unique_ptr<ABuffer> bytes(loadRange(loader, data_->getFileName(), offset, size));
  // Without bytes, neither the request's count nor the buffers change.
  if (bytes == nullptr) return;
  request->countRead(size.toInt());
  buffers->setGeometryBuffer(bytes.release());
}

// Index i counts from the first point read into the buffer, not from the start of the tile. At
// level 0, point 5 has x at byte 30, y at 32 and z at 34; at level 1 they are bytes 15, 16 and 17.
void GeometryReader::decodePoint(const TileIndex* tile, const TileReadBuffer* buffers, int i,
                                 CloudPoint* point) const {
  const ABuffer* bytes = buffers->getGeometryBuffer();
  if (bytes == nullptr) Assert::fail(u"No geometry bytes to decode");
  const Grid* grid = requireRecord()->getTileGrid();
  const Coordinate* p0 = grid->getOrigin();
  const Coordinate* s = grid->getCellSize();
  const GridIndex* g = tile->getGridIndex();
  int qx, qy, qz;
  if (level_ < 1) {
    const int at = 6 * i;
    qx = LittleEndian::readUInt16(bytes, at);
    qy = LittleEndian::readUInt16(bytes, at + 2);
    qz = LittleEndian::readUInt16(bytes, at + 4);
  } else {
    const int at = 3 * i;
    qx = LittleEndian::readUInt8(bytes, at);
    qy = LittleEndian::readUInt8(bytes, at + 1);
    qz = LittleEndian::readUInt8(bytes, at + 2);
  }
  point->setX(decodeCoordinate(qx, level_, p0->getX(), s->getX(), g->getX()));
  point->setY(decodeCoordinate(qy, level_, p0->getY(), s->getY(), g->getY()));
  point->setZ(decodeCoordinate(qz, level_, p0->getZ(), s->getZ(), g->getZ()));
}

void GeometryReader::createGeometryBuffer(const TileIndex* tile, TileReadBuffer* buffers,
                                          PointData* data) {
  std::unique_ptr<ABuffer> bytes(buffers->takeGeometryBuffer());
  // Computed in 64 bits because three values per point can exceed an int. 1000 points make 3000
  // values, so 6000 bytes at level 0 and 3000 at level 1.
  const int64_t values = 3 * int64_t{tile->getPointCount()};
  const int64_t needed = values * (level_ < 1 ? 2 : 1);
  if (bytes == nullptr || bytes->size() < needed) {
    Assert::fail(u"The geometry bytes of tile " + Strings::fromInt(tile->getIndex()) +
                 u" of level " + Strings::fromInt(level_) + u" are fewer than its " +
                 Strings::fromInt(tile->getPointCount()) + u" points need");
  }
  if (level_ < 1) {
    data->setGeometry16(new Uint16Buffer(bytes.get(), 0, static_cast<int>(values)));
  } else {
    data->setGeometry8(new Uint8Buffer(bytes.get(), 0, static_cast<int>(values)));
  }
  // Given up only after the typed buffer is built over these bytes, so that a throw in its
  // constructor still frees them.
  bytes.release();
}

}  // namespace halvorn_pointcloud_format_tzv
