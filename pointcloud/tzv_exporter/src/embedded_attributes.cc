/*
 * Stores one point attribute in separate parts of a container and reads it back. Per level the
 * writer fills three files: values point by point, a smallest and largest value per tile, and the
 * same per block. Ranges fold upwards from tile to block to level, leaving out default values, and
 * level 0 also gives the range in the definition. Calls nest as beginLevel, beginBlock, tiles,
 * endBlock, endLevel, and addLevelParts then lists the finished files. The reader needs
 * readDefinition first, since the type sets the width by which values are located.
 */
#include "halvorn_pointcloud_format_tzv/embedded_attributes.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <kovrane/halvorn_pointcloud_model/attributes.h>
#include <kovrane/halvorn_system_io/little_endian.h>
#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "value_encoding.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::AttributeType;
using halvorn_system_io::BufferedOutStream;
using halvorn_system_io::LittleEndian;
using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Strings;

namespace {

constexpr int kLevelBufferSize = 65536;
constexpr int kDefinitionBufferSize = 1024;

// Level 0 and attribute 2 with the kind .pointdata give "0.attribute.2.pointdata". Writer and
// reader both build their names here, so a change makes existing containers unreadable for this
// attribute.
String levelAttributePart(int level, int attribute, const char16_t* kind) {
  return Strings::fromInt(level) + u".attribute." + Strings::fromInt(attribute) + kind;
}

OutStream* openBuffered(FileStorage* storage, const String& fileName, int bufferSize) {
  OutStream* target = storage->createOutputStream(fileName, false);
  Assert::isFalse(target == nullptr,
                  u"Error when creating output stream to file '" + fileName + u"'");
  return new BufferedOutStream(target, bufferSize);
}

// Clears the caller's pointer before closing, so that when close raises, the stream is still freed
// here and no later closeStreams or destructor meets it again.
void closeAndDelete(OutStream*& out) {
  OutStream* stream = out;
  out = nullptr;
  if (stream == nullptr) return;
  std::unique_ptr<OutStream> owned(stream);
  owned->close();
}

// The smallest and largest of `count` little-endian integers of `width` bytes (1 and 2 unsigned,
// 4 signed), leaving out those equal to the default when skipDefault; false when none is left.
template <int width>
bool foldNumbers(const uint8_t* stored, int count, bool skipDefault, int defaultNumber, int* lo,
                 int* hi) {
  bool any = false;
  int low = 0, high = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* v = stored + static_cast<size_t>(i) * width;
    int n;
    if constexpr (width == 1) {
      n = v[0];
    } else if constexpr (width == 2) {
      n = v[0] | v[1] << 8;
    } else {
      // Put together unsigned, so that the top byte can be shifted into the sign bit, and then
      // turned into a signed number: the bytes FF FF FF FF give -1.
      n = static_cast<int32_t>(static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 8 |
                               static_cast<uint32_t>(v[2]) << 16 |
                               static_cast<uint32_t>(v[3]) << 24);
    }
    if (skipDefault && n == defaultNumber) continue;
    // The first value that counts sets both ends. Starting from the initial 0 instead would give a
    // range of 0 to 9 for the values 5 and 9.
    if (!any) {
      low = high = n;
      any = true;
    } else {
      low = n < low ? n : low;
      high = n > high ? n : high;
    }
  }
  *lo = low;
  *hi = high;
  return any;
}

// Per byte, the smallest and largest of `count` colours of three bytes (count > 0).
bool foldColors(const uint8_t* stored, int count, int* lo, int* hi) {
  // Each byte has its own range, so the result need not be a colour that occurs. (10, 200, 5) and
  // (30, 100, 7) give (10, 100, 5) and (30, 200, 7). The first byte ends up in the lowest bits of
  // the number.
  uint8_t low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
  for (int i = 0; i < count; ++i) {
    const uint8_t* v = stored + static_cast<size_t>(i) * 3;
    for (int b = 0; b < 3; ++b) {
      low[b] = v[b] < low[b] ? v[b] : low[b];
      high[b] = v[b] > high[b] ? v[b] : high[b];
    }
  }
  *lo = low[0] | low[1] << 8 | low[2] << 16;
  *hi = high[0] | high[1] << 8 | high[2] << 16;
  return true;
}

}  // namespace

String attributeDefinitionPartName(int attribute) {
  return u"attribute." + Strings::fromInt(attribute) + u".definition";
}
String attributePointDataPartName(int level, int attribute) {
  return levelAttributePart(level, attribute, u".pointdata");
}
String attributeTileDataPartName(int level, int attribute) {
  return levelAttributePart(level, attribute, u".tiledata");
}
String attributeBlockDataPartName(int level, int attribute) {
  return levelAttributePart(level, attribute, u".blockdata");
}

// ---- EmbeddedAttributeWriter

EmbeddedAttributeWriter::EmbeddedAttributeWriter(const String& outputFileName,
                                                 PointAttribute* attribute, int index)
    : outputFileName_(outputFileName), attribute_(attribute), index_(index) {
  ClassRegistry::created(u"EmbeddedAttributeWriter");
  init();
}

EmbeddedAttributeWriter::~EmbeddedAttributeWriter() {
  // Streams still open belong to a level that failed; their files are left as they are.
  delete pointData_;
  delete tileData_;
  delete blockData_;
  for (AttributeValue* h : holders_) delete h;
  ClassRegistry::deleted(u"EmbeddedAttributeWriter");
}

// Tells which values stay out of the ranges. Without a default nothing is left out, and types not
// listed here, such as colours, count even when they equal the default.
bool EmbeddedAttributeWriter::isDefault(const AttributeValue* value,
                                        const AttributeValue* defaultValue) {
  if (defaultValue == nullptr || defaultValue->isNull()) return false;
  switch (value->getType()) {
    case AttributeType::Int1:
    case AttributeType::Int2:
    case AttributeType::Int4:
      return value->getInt4() == defaultValue->getInt4();
    case AttributeType::Int8:
      return value->getInt8() == defaultValue->getInt8();
    case AttributeType::Float4:
      return value->getFloat4() == defaultValue->getFloat4();
    case AttributeType::Float8:
      return value->getFloat8() == defaultValue->getFloat8();
    default:
      return false;
  }
}

void EmbeddedAttributeWriter::init() {
  for (AttributeValue*& h : holders_) {
    // Also runs for the constructor's call, so the holders have to start out as null pointers.
    delete h;
    h = new AttributeValue();
  }
}

void EmbeddedAttributeWriter::defaultIfEmpty(AttributeValue* holder) const {
  if (holder->isNull()) attribute_->getDefaultValue()->copyTo(holder);
}

// Closes streams a previous level may have left open, then opens the level's three files and
// empties the level range. The file range is left alone, as endLevel sets it at level 0.
void EmbeddedAttributeWriter::beginLevel(FileStorage* storage, int level) {
  closeStreams();
  pointData_ = openBuffered(storage, partFileName(attributePointDataPartName(level, index_)),
                            kLevelBufferSize);
  tileData_ = openBuffered(storage, partFileName(attributeTileDataPartName(level, index_)),
                           kLevelBufferSize);
  blockData_ = openBuffered(storage, partFileName(attributeBlockDataPartName(level, index_)),
                            kLevelBufferSize);
  holder(kLevelMin)->clear();
  holder(kLevelMax)->clear();
}

void EmbeddedAttributeWriter::beginBlock(int, int) {
  holder(kBlockMin)->clear();
  holder(kBlockMax)->clear();
}

// Appends the tile's values in point order and works out their range on the way. Tiles have to
// arrive in the order of their point indexes, because the reader finds a value by that index
// alone.
void EmbeddedAttributeWriter::writeTile(int, int, int, AList<CloudPoint*>* points, int count) {
  AttributeValue* tileMin = holder(kTileMin);
  AttributeValue* tileMax = holder(kTileMax);
  tileMin->clear();
  tileMax->clear();
  const int type = attribute_->getType();
  const AttributeValue* defaultValue = attribute_->getDefaultValue();
  const int width = PointAttribute::getTypeByteSize(type);
  if (width == 0 || count < 1) {
    // An unknown type raises as the encoder does; nothing to write otherwise.
    for (int i = 0; i < count; ++i) {
      AttributeValue::write(pointData_, type, points->get(i)->getAttributeValue(index_));
    }
  } else {
    // The loop below indexes the vector without a check, so a count beyond the list has to raise
    // here.
    if (count > points->size()) points->get(count - 1);  // raises for a count beyond the list
    const std::vector<CloudPoint*>& list = points->elements();
    // The values go out in runs through one buffer, each run with one write.
    constexpr int kRun = 4096;
    ABuffer run(width * (count < kRun ? count : kRun));
    // With a count of 10000 the runs hold 4096, 4096 and 1808 values. The buffer is sized for the
    // longest run and used again for the next.
    for (int first = 0; first < count; first += kRun) {
      const int n = count - first < kRun ? count - first : kRun;
      uint8_t* at = run.data();
      for (int i = 0; i < n; ++i) {
        const AttributeValue* value =
            list[static_cast<size_t>(first + i)]->getAttributeValue(index_);
        at += encodeAttributeValue(at, type, value);
        if (!isDefault(value, defaultValue)) {
          tileMin->applyMin(value);
          tileMax->applyMax(value);
        }
      }
      pointData_->writeRange(&run, 0, static_cast<int>(at - run.data()));
    }
  }
  endTile(tileMin, tileMax);
}

// A null holder means that the tile has no points or just default values. The default is then
// stored for the tile but kept out of the block's range. With an integer default of 0, the values
// 0, 5, 9 store 5 and 9; a following tile of zeros stores 0 and 0, and the block stays at 5 to 9.
void EmbeddedAttributeWriter::endTile(AttributeValue* tileMin, AttributeValue* tileMax) {
  const AttributeValue* defaultValue = attribute_->getDefaultValue();
  if (tileMin->isNull()) {
    defaultValue->copyTo(tileMin);
  } else {
    holder(kBlockMin)->applyMin(tileMin);
  }
  if (tileMax->isNull()) {
    defaultValue->copyTo(tileMax);
  } else {
    holder(kBlockMax)->applyMax(tileMax);
  }
  const int type = attribute_->getType();
  AttributeValue::write(tileData_, type, tileMin);
  AttributeValue::write(tileData_, type, tileMax);
}

// Does the encoding half of writeTile without touching the writer's streams or holders; the
// results go to writeEncodedTile in tile order. value is scratch space for the path that converts.
// The caller owns the returned buffer, which is empty for a count of 0 or less.
ABuffer* EmbeddedAttributeWriter::encodeStoredValues(const uint8_t* stored, int storedType,
                                                     int count, AttributeValue* value,
                                                     AttributeValue* tileMin,
                                                     AttributeValue* tileMax) const {
  tileMin->clear();
  tileMax->clear();
  const int type = attribute_->getType();
  const int storedWidth = PointAttribute::getTypeByteSize(storedType);
  const AttributeValue* defaultValue = attribute_->getDefaultValue();
  auto out =
      std::make_unique<ABuffer>(PointAttribute::getTypeByteSize(type) * (count < 0 ? 0 : count));
  uint8_t* at = out->data();
  const bool integer = storedType == AttributeType::Int1 || storedType == AttributeType::Int2 ||
                       storedType == AttributeType::Int4;
  // The shortcut needs equal types, since other pairs have to be converted value by value.
  // Floating-point types take the loop below too, even when the types match.
  if (type == storedType && count > 0 && (integer || storedType == AttributeType::Color)) {
    // The stored bytes are the bytes written, and the range folds plain numbers (a colour per
    // byte); the default counts as for isDefault.
    std::memcpy(at, stored, static_cast<size_t>(count) * storedWidth);
    // Stays false for colours, in line with isDefault, which does not treat a colour as default.
    const bool skipDefault = integer && defaultValue != nullptr && !defaultValue->isNull();
    const int defaultNumber = skipDefault ? defaultValue->getInt4() : 0;
    bool any = false;
    int lo = 0, hi = 0;
    switch (storedType) {
      case AttributeType::Int1:
        any = foldNumbers<1>(stored, count, skipDefault, defaultNumber, &lo, &hi);
        break;
      case AttributeType::Int2:
        any = foldNumbers<2>(stored, count, skipDefault, defaultNumber, &lo, &hi);
        break;
      case AttributeType::Int4:
        any = foldNumbers<4>(stored, count, skipDefault, defaultNumber, &lo, &hi);
        break;
      default:
        any = foldColors(stored, count, &lo, &hi);
        break;
    }
    // When every value was the default the holders stay null, which endTile takes as its sign to
    // store the default.
    if (any) {
      auto set = [&](AttributeValue* target, int n) {
        if (storedType == AttributeType::Int1) target->setInt1(n);
        if (storedType == AttributeType::Int2) target->setInt2(n);
        if (storedType == AttributeType::Int4) target->setInt4(n);
        if (storedType == AttributeType::Color) target->setColor(n);
      };
      set(tileMin, lo);
      set(tileMax, hi);
    }
    return out.release();
  }
  // Goes through an AttributeValue: decoded as the stored type, encoded as the attribute's type.
  // The range is therefore taken from the decoded values.
  for (int i = 0; i < count; ++i) {
    decodeAttributeValue(stored + static_cast<size_t>(i) * storedWidth, storedType, value);
    at += encodeAttributeValue(at, type, value);
    if (!isDefault(value, defaultValue)) {
      tileMin->applyMin(value);
      tileMax->applyMax(value);
    }
  }
  return out.release();
}

// Appends bytes prepared by encodeStoredValues without taking ownership of them. A tile without
// bytes still goes through endTile, so tile data keeps one pair of values per tile.
void EmbeddedAttributeWriter::writeEncodedTile(ABuffer* bytes, AttributeValue* tileMin,
                                               AttributeValue* tileMax) {
  if (bytes->size() > 0) pointData_->writeRange(bytes, 0, bytes->size());
  endTile(tileMin, tileMax);
}

// Applies the rule of endTile one step up: a block without a range stores the default and leaves
// the level's range as it is. The fold has to precede any default, or the default would widen the
// level's range.
void EmbeddedAttributeWriter::endBlock(int, int) {
  AttributeValue* blockMin = holder(kBlockMin);
  AttributeValue* blockMax = holder(kBlockMax);
  if (blockMin->isNull()) {
    defaultIfEmpty(blockMin);
  } else {
    holder(kLevelMin)->applyMin(blockMin);
  }
  if (blockMax->isNull()) {
    defaultIfEmpty(blockMax);
  } else {
    holder(kLevelMax)->applyMax(blockMax);
  }
  const int type = attribute_->getType();
  AttributeValue::write(blockData_, type, blockMin);
  AttributeValue::write(blockData_, type, blockMax);
}

void EmbeddedAttributeWriter::closeStreams() {
  closeAndDelete(pointData_);
  closeAndDelete(tileData_);
  closeAndDelete(blockData_);
}

// Closes the streams first, so that addLevelParts finds files of full length. The definition is
// written at level 0 alone, with that level's range as the range of the file. Its order of fields
// is the one readDefinition expects: name, description, type, default, smallest, largest.
void EmbeddedAttributeWriter::endLevel(FileStorage* storage, int level) {
  closeStreams();
  defaultIfEmpty(holder(kLevelMin));
  defaultIfEmpty(holder(kLevelMax));
  if (level != 0) return;
  holder(kLevelMin)->copyTo(holder(kFileMin));
  holder(kLevelMax)->copyTo(holder(kFileMax));
  OutStream* out = openBuffered(storage, partFileName(attributeDefinitionPartName(index_)),
                                kDefinitionBufferSize);
  const int type = attribute_->getType();
  LittleEndian::writeString(out, attribute_->getName());
  LittleEndian::writeString(out, attribute_->getDescription());
  LittleEndian::writeInt32(out, type);
  AttributeValue::write(out, type, attribute_->getDefaultValue());
  AttributeValue::write(out, type, holder(kFileMin));
  AttributeValue::write(out, type, holder(kFileMax));
  closeAndDelete(out);
}

// Takes the lengths from the storage, so it has to follow endLevel, which completes the files and,
// for level 0, writes the definition. A part covers its whole file, as ContainerFileWriter
// requires.
void EmbeddedAttributeWriter::addLevelParts(FileStorage* storage, int level,
                                            AList<ContainerFilePart*>* parts) {
  std::vector<String> names = {attributePointDataPartName(level, index_),
                               attributeTileDataPartName(level, index_),
                               attributeBlockDataPartName(level, index_)};
  if (level == 0) names.push_back(attributeDefinitionPartName(index_));
  for (const String& name : names) {
    const String fileName = partFileName(name);
    const ALong length = storage->getFileLength(fileName);
    auto access = std::make_unique<FileAccess>(storage, fileName, length);
    parts->add(new ContainerFilePart(name, access.get(), ALong(0), length));
    // Released after the part has been added, so the access object is freed here if something
    // raises before that.
    access.release();
  }
}

// ---- EmbeddedAttributeReader

EmbeddedAttributeReader::EmbeddedAttributeReader(ContainerFile* container, int index,
                                                 int levelCount)
    : container_(container),
      index_(index),
      pointData_(new AList<ContainerFilePart*>()),
      blockData_(new AList<ContainerFilePart*>()),
      tileData_(new AList<ContainerFilePart*>()) {
  ClassRegistry::created(u"EmbeddedAttributeReader");
  // A part that is not found is kept as null, so that the index in a list remains the level;
  // pointDataPart deals with the null when that level is used.
  for (int level = 0; level < levelCount; ++level) {
    pointData_->add(container->findPart(attributePointDataPartName(level, index)));
  }
  for (int level = 0; level < levelCount; ++level) {
    blockData_->add(container->findPart(attributeBlockDataPartName(level, index)));
  }
  for (int level = 0; level < levelCount; ++level) {
    tileData_->add(container->findPart(attributeTileDataPartName(level, index)));
  }
}

EmbeddedAttributeReader::~EmbeddedAttributeReader() {
  delete attribute_;
  delete minValue_;
  delete maxValue_;
  delete pointData_;
  delete blockData_;
  delete tileData_;
  ClassRegistry::deleted(u"EmbeddedAttributeReader");
}

// Returns null while the bytes have just been asked for. New objects replace the old ones after
// everything has been decoded, so a broken definition leaves the previous one in place.
EmbeddedAttributeReader* EmbeddedAttributeReader::readDefinition(ContentLoader* loader) {
  const ContainerFilePart* part = requirePart(container_, attributeDefinitionPartName(index_));
  std::unique_ptr<ABuffer> bytes(loadPart(loader, part));
  if (bytes == nullptr) return nullptr;
  // Buffer reads check every field against the part's bytes.
  int at = 0;
  // Reads the length a second time to move on: 4 bytes for it and 2 per character, so "Color"
  // takes 14 bytes. A negative length takes just the 4 bytes.
  auto readText = [&] {
    const String text = LittleEndian::readString(bytes.get(), at);
    const int units = LittleEndian::readInt32(bytes.get(), at);
    at += 4 + (units < 0 ? 0 : 2 * units);
    return text;
  };
  const String name = readText();
  const String description = readText();
  const int type = LittleEndian::readInt32(bytes.get(), at);
  at += 4;
  const int width = PointAttribute::getTypeByteSize(type);
  auto defaultValue = std::make_unique<AttributeValue>();
  auto minValue = std::make_unique<AttributeValue>();
  auto maxValue = std::make_unique<AttributeValue>();
  // The three values follow one another without gaps. For a type of 2 bytes they lie at at, at + 2
  // and at + 4.
  AttributeValue::readFromBuffer(bytes.get(), at, type, defaultValue.get());
  AttributeValue::readFromBuffer(bytes.get(), at + width, type, minValue.get());
  AttributeValue::readFromBuffer(bytes.get(), at + 2 * width, type, maxValue.get());
  // The attribute takes over the default value. The release comes after construction, so the value
  // is still freed if the constructor raises.
  auto attribute = std::make_unique<PointAttribute>(name, description, type, defaultValue.get());
  defaultValue.release();

  isColor_ = Strings::equalsIgnoreCase(name, u"Color");
  isIntensity_ = Strings::equalsIgnoreCase(name, u"Intensity");
  if (isColor_ || isIntensity_) attribute->setStandard(true);
  delete attribute_;
  delete minValue_;
  delete maxValue_;
  attribute_ = attribute.release();
  minValue_ = minValue.release();
  maxValue_ = maxValue.release();
  return this;
}

ContainerFilePart* EmbeddedAttributeReader::pointDataPart(int level) const {
  ContainerFilePart* part =
      level >= 0 && level < pointData_->size() ? pointData_->get(level) : nullptr;
  if (part == nullptr) requirePart(container_, attributePointDataPartName(level, index_));
  return part;
}

// Point indexes count from the start of the level, as do the values in the part. For a part at
// 1000, a tile from point 50, first 10 and a width of 2, the offset is 1000 + 60 * 2 = 1120, and 5
// values take 10 bytes.
const ContainerFilePart* EmbeddedAttributeReader::tileValuesRange(int level, const TileIndex* tile,
                                                                  ALong first, int count,
                                                                  ALong* offset) const {
  if (attribute_ == nullptr) {
    Assert::fail(u"The definition of attribute " + Strings::fromInt(index_) + u" is not read");
  }
  const ContainerFilePart* part = pointDataPart(level);
  const int width = attribute_->getTypeByteSize();
  *offset = part->getOffset().add(tile->getPointIndex().add(first).mulInt(width));
  part->checkRange(*offset, ALong(count).mulInt(width));
  return part;
}

void EmbeddedAttributeReader::readTileValues(int level, const TileIndex* tile, ALong first,
                                             int count, TileReadBuffer* buffers, int slot,
                                             ReadRequest* request, ContentLoader* loader) {
  ALong offset;
  const ContainerFilePart* part = tileValuesRange(level, tile, first, count, &offset);
  const ALong size = ALong(count).mulInt(attribute_->getTypeByteSize());
  std::unique_ptr<ABuffer> bytes(loadRange(loader, part->getFileName(), offset, size));
  // In the pass that asks for bytes there is nothing to count or hand over yet. Later the buffers
  // take over the bytes for this slot.
  if (bytes == nullptr) return;
  request->countRead(size.toInt());
  buffers->setAttributeBuffer(slot, bytes.release());
}

// i counts from the first value loaded by readTileValues, not from the start of the tile. slot is
// the attribute's place in the point and the buffers, which can differ from index_ when a subset
// is read.
void EmbeddedAttributeReader::readPointValue(int, const TileIndex*, const TileReadBuffer* buffers,
                                             int slot, int i, CloudPoint* point) {
  const ABuffer* bytes = buffers->getAttributeBuffer(slot);
  if (bytes == nullptr) {
    Assert::fail(u"No values of attribute " + Strings::fromInt(index_) + u" to decode");
  }
  const int type = point->getAttribute(slot)->getType();
  AttributeValue* value = point->getAttributeValue(slot);
  AttributeValue::readFromBuffer(bytes, i * PointAttribute::getTypeByteSize(type), type, value);
  // A colour or intensity also goes into the point's own field, so code that does not look at
  // attributes sees it. readDefinition chooses these two by name, ignoring case.
  if (isColor_) point->setColor(value->getColor());
  if (isIntensity_) point->setIntensity(value->getInt2());
}

// ---- AttributeMask

AttributeMask::AttributeMask(AList<AttributeReader*>* readers)
    : readers_(readers), attributes_(new AList<PointAttribute*>()) {
  ClassRegistry::created(u"AttributeMask");
  // The attributes are collected once, here, so the definitions have to be read before a mask is
  // made.
  for (AttributeReader* reader : readers->elements()) attributes_->add(reader->getAttribute());
}

AttributeMask::~AttributeMask() {
  delete readers_;
  delete attributes_;
  ClassRegistry::deleted(u"AttributeMask");
}

// Hands the list to the caller, who then has to delete it. The member becomes null, so the
// destructor's delete does nothing and a second call returns null.
AList<PointAttribute*>* AttributeMask::releaseAttributes() {
  AList<PointAttribute*>* attributes = attributes_;
  attributes_ = nullptr;
  return attributes;
}

AttributeMask* AttributeMask::createAll(const FileReader* fileReader) {
  auto readers = std::make_unique<AList<AttributeReader*>>();
  for (EmbeddedAttributeReader* reader : fileReader->getAttributeReaders()->elements()) {
    readers->add(reader);
  }
  // The mask takes over the list of readers, and the release waits until construction is done, so
  // that the list is freed here if the constructor raises.
  auto* mask = new AttributeMask(readers.get());
  readers.release();
  return mask;
}

}  // namespace halvorn_pointcloud_format_tzv
