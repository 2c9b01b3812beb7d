/*
 * Converts the file, directory and geometry records to and from their little-endian form. Each
 * write fixes a field order that the matching parse reads back by byte offset, so the two must
 * change together. Each parse first checks the minimum size and ignores extra bytes at the end.
 * FileRecord::read goes straight to the storage and fails when it gets nothing, while the other
 * two go through a ContentLoader and return null. The caller owns the record returned.
 */
#include "halvorn_pointcloud_format_tzv/level_records.h"

#include <climits>
#include <memory>

#include <kovrane/halvorn_system_io/little_endian.h>
#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::Coordinate;
using halvorn_system_io::LittleEndian;
using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Strings;

namespace {

// Everything but the characters of the string: version 4, string length 4, three counts 12, cell
// size 8 and reserved 8.
constexpr int kFileRecordFixed = 36;
// One 8-byte point count and two 4-byte counts.
constexpr int kDirectoryRecordSize = 16;
// Twelve 8-byte doubles.
constexpr int kGeometryRecordSize = 96;

}  // namespace

// ---- FileRecord

FileRecord::FileRecord(int version, const String& crs, int levelCount, int attributeCount,
                       int blockSize, double metricCellSize, ALong reserved)
    : version_(version),
      crs_(crs),
      levelCount_(levelCount),
      attributeCount_(attributeCount),
      blockSize_(blockSize),
      metricCellSize_(metricCellSize),
      reserved_(reserved) {
  ClassRegistry::created(u"FileRecord");
}

FileRecord::~FileRecord() { ClassRegistry::deleted(u"FileRecord"); }

void FileRecord::write(OutStream* out) const {
  LittleEndian::writeInt32(out, version_);
  // The only field of variable length; parse must shift the offset of all that follows by it.
  LittleEndian::writeString(out, crs_);
  LittleEndian::writeInt32(out, levelCount_);
  LittleEndian::writeInt32(out, attributeCount_);
  LittleEndian::writeInt32(out, blockSize_);
  LittleEndian::writeFloat64(out, metricCellSize_);
  LittleEndian::writeInt64(out, reserved_);
}

FileRecord* FileRecord::read(FileStorage* storage, const String& fileName, ALong offset,
                             ALong size) {
  // Checked on the 64-bit value, before toInt narrows it.
  if (size.isNegative() || size.value() > INT_MAX) {
    Assert::fail(u"Invalid file record of " + size.toString() + u" bytes");
  }
  std::unique_ptr<ABuffer> bytes(storage->readFilePart(fileName, offset, size.toInt()));
  Assert::isFalse(bytes == nullptr, u"Cannot read the file record of '" + fileName + u"'");
  return parse(bytes.get());
}

FileRecord* FileRecord::parse(const ABuffer* bytes) {
  const int size = bytes->size();
  const String invalid = u"Invalid file record of " + Strings::fromInt(size) + u" bytes";
  Assert::isFalse(size < kFileRecordFixed, invalid);
  // The string's length in 2-byte units. The check divides the spare bytes instead of doubling
  // units, which could overflow: a 60-byte record has room for (60 - 36) / 2 = 12 units.
  const int units = LittleEndian::readInt32(bytes, 4);
  // A negative count is the null string, 4 bytes.
  Assert::isFalse(units > (size - kFileRecordFixed) / 2, invalid);
  const String crs = LittleEndian::readString(bytes, 4);
  // The bytes the string takes with its length prefix. For 9 units s is 22, so the level count is
  // at byte 26 and the reserved value at 46, ending at 54 = 36 + 18.
  const int s = 4 + (units < 0 ? 0 : 2 * units);
  return new FileRecord(
      LittleEndian::readInt32(bytes, 0), crs, LittleEndian::readInt32(bytes, 4 + s),
      LittleEndian::readInt32(bytes, 8 + s), LittleEndian::readInt32(bytes, 12 + s),
      LittleEndian::readFloat64(bytes, 16 + s), LittleEndian::readInt64(bytes, 24 + s));
}

// ---- DirectoryRecord

DirectoryRecord::DirectoryRecord(ALong pointCount, int tileCount, int blockCount)
    : pointCount_(pointCount), tileCount_(tileCount), blockCount_(blockCount) {
  ClassRegistry::created(u"DirectoryRecord");
}

DirectoryRecord::~DirectoryRecord() { ClassRegistry::deleted(u"DirectoryRecord"); }

void DirectoryRecord::write(OutStream* out) const {
  LittleEndian::writeInt64(out, pointCount_);
  LittleEndian::writeInt32(out, tileCount_);
  LittleEndian::writeInt32(out, blockCount_);
}

// Null means that the loader gave no bytes; bytes that are too few fail in parse instead.
DirectoryRecord* DirectoryRecord::read(const String& fileName, ALong offset, ALong size,
                                       ContentLoader* loader) {
  std::unique_ptr<ABuffer> bytes(loadRange(loader, fileName, offset, size));
  return bytes == nullptr ? nullptr : parse(bytes.get());
}

DirectoryRecord* DirectoryRecord::parse(const ABuffer* bytes) {
  Assert::isFalse(bytes->size() < kDirectoryRecordSize,
                  u"Invalid directory record of " + Strings::fromInt(bytes->size()) + u" bytes");
  return new DirectoryRecord(LittleEndian::readInt64(bytes, 0), LittleEndian::readInt32(bytes, 8),
                             LittleEndian::readInt32(bytes, 12));
}

// ---- GeometryRecord

GeometryRecord::GeometryRecord(Bounds* bounds, Grid* tileGrid)
    : bounds_(bounds), tileGrid_(tileGrid) {
  ClassRegistry::created(u"GeometryRecord");
}

// The record owns the bounds and both grids. blockGrid_ stays null until getBlockGrid is called,
// and deleting null does nothing.
GeometryRecord::~GeometryRecord() {
  delete bounds_;
  delete tileGrid_;
  delete blockGrid_;
  ClassRegistry::deleted(u"GeometryRecord");
}

// The grid is made on the first call and kept, so later calls return it whatever blockSize they
// pass: use one block size per record. The record keeps ownership.
Grid* GeometryRecord::getBlockGrid(int blockSize) {
  if (blockGrid_ == nullptr) blockGrid_ = tileGrid_->scaled(blockSize);
  return blockGrid_;
}

// A 64th of the tile's z size, so 32 gives 0.5; x and y play no part.
double GeometryRecord::getCellSize() const { return tileGrid_->getCellSize()->getZ() * 0.015625; }

// The bounds go out as a min and max pair per axis, then come the origin and the cell size.
void GeometryRecord::write(OutStream* out) const {
  const Coordinate* p0 = tileGrid_->getOrigin();
  const Coordinate* size = tileGrid_->getCellSize();
  for (double v : {bounds_->getMinX(), bounds_->getMaxX(), bounds_->getMinY(), bounds_->getMaxY(),
                   bounds_->getMinZ(), bounds_->getMaxZ(), p0->getX(), p0->getY(), p0->getZ(),
                   size->getX(), size->getY(), size->getZ()}) {
    LittleEndian::writeFloat64(out, v);
  }
}

GeometryRecord* GeometryRecord::read(const String& fileName, ALong offset, ALong size,
                                     ContentLoader* loader) {
  std::unique_ptr<ABuffer> bytes(loadRange(loader, fileName, offset, size));
  return bytes == nullptr ? nullptr : parse(bytes.get());
}

GeometryRecord* GeometryRecord::parse(const ABuffer* bytes) {
  Assert::isFalse(bytes->size() < kGeometryRecordSize,
                  u"Invalid geometry definition of " + Strings::fromInt(bytes->size()) + u" bytes");
  double v[12];
  for (int i = 0; i < 12; ++i) v[i] = LittleEndian::readFloat64(bytes, 8 * i);
  auto bounds = std::make_unique<Bounds>();
  // The pairs put the minima at even and the maxima at odd indexes, so these two corners rebuild
  // the box.
  bounds->addXYZ(v[0], v[2], v[4]);
  bounds->addXYZ(v[1], v[3], v[5]);
  auto p0 = std::make_unique<Coordinate>(v[6], v[7], v[8]);
  auto size = std::make_unique<Coordinate>(v[9], v[10], v[11]);
  // The unique_ptrs let go only once the grid exists, so a throw while building it frees both
  // coordinates; the grid and record below follow the same pattern.
  auto grid = std::make_unique<Grid>(p0.get(), size.get());
  p0.release();
  size.release();
  auto* record = new GeometryRecord(bounds.get(), grid.get());
  bounds.release();
  grid.release();
  return record;
}

}  // namespace halvorn_pointcloud_format_tzv
