// Embedded attributes of a TZV file: every point attribute other than the coordinates, stored as
// one definition part per attribute and three data parts per level and attribute (A is the
// attribute's index in the writer's list, L the level, both plain decimal):
//
//   "attribute." A ".definition"       name, description (strings), int32 type, then the default,
//                                      the minimum and the maximum as values of the type
//   L ".attribute." A ".pointdata"     the value of every point of the level, in tile order
//   L ".attribute." A ".tiledata"      per tile, its minimum then its maximum
//   L ".attribute." A ".blockdata"     per block, its minimum then its maximum
//
// Values are little-endian, written with the attribute's type whatever the value's own type:
// boolean and int1 1 byte, int2 2, int4 4, int8 8, float4 4, float8 8, colour 3 (blue, green,
// red). A value takes part in a range unless it counts as equal to the default (Writer side:
// EmbeddedAttributeWriter::isDefault); a range no value reached is the default twice.
#pragma once

#include <kovrane/halvorn_pointcloud_model/grid.h>
#include <kovrane/halvorn_pointcloud_model/points.h>
#include "halvorn_pointcloud_format_tzv/container_file.h"
#include "halvorn_pointcloud_format_tzv/read_request.h"
#include "halvorn_pointcloud_format_tzv/tile_read_buffer.h"
#include "halvorn_pointcloud_format_tzv/tzv_parts.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::AttributeValue;
using halvorn_pointcloud_model::CloudPoint;
using halvorn_pointcloud_model::PointAttribute;
using halvorn_pointcloud_model::ReadRequest;
using halvorn_pointcloud_model::TileIndex;
using halvorn_system_io::OutStream;

class FileReader;

// "attribute.<A>.definition"
String attributeDefinitionPartName(int attribute);
// "<L>.attribute.<A>.pointdata", ".tiledata", ".blockdata"
String attributePointDataPartName(int level, int attribute);
String attributeTileDataPartName(int level, int attribute);
String attributeBlockDataPartName(int level, int attribute);

// The writing side of one attribute of a TZV writer. Owns its value holders and open streams;
// the attribute is not owned.
class EmbeddedAttributeWriter {
 public:
  EmbeddedAttributeWriter(const String& outputFileName, PointAttribute* attribute, int index);
  EmbeddedAttributeWriter(const EmbeddedAttributeWriter&) = delete;
  EmbeddedAttributeWriter& operator=(const EmbeddedAttributeWriter&) = delete;
  virtual ~EmbeddedAttributeWriter();
  virtual PointAttribute* getAttribute() const { return attribute_; }
  virtual int getAttributeIndex() const { return index_; }
  // Makes the eight range holders, all empty.
  virtual void init();
  // Creates the level's three part files (point, tile, block data), each through a 64 KiB
  // buffer, and clears the level range.
  virtual void beginLevel(FileStorage* storage, int level);
  virtual void beginBlock(int level, int blockIndex);
  // Writes value <index> of the first count points and the tile's range.
  virtual void writeTile(int level, int blockIndex, int tileIndex, AList<CloudPoint*>* points,
                         int count);
  virtual void endBlock(int level, int blockIndex);
  // writeTile in two steps, so that the values of a tile can be encoded away from the writer:
  // encodeStoredValues (which changes nothing of the writer, so any thread may call it) turns
  // `count` values stored with `storedType` one after the other into the bytes writeTile writes
  // and the tile's range (value is scratch); writeEncodedTile then writes them as writeTile does.
  ABuffer* encodeStoredValues(const uint8_t* stored, int storedType, int count,
                              AttributeValue* value, AttributeValue* tileMin,
                              AttributeValue* tileMax) const;
  void writeEncodedTile(ABuffer* bytes, AttributeValue* tileMin, AttributeValue* tileMax);
  // Closes the level's files; at level 0 also writes the definition part file.
  virtual void endLevel(FileStorage* storage, int level);
  // Appends the level's parts (and at level 0 the definition) as whole-file parts.
  virtual void addLevelParts(FileStorage* storage, int level, AList<ContainerFilePart*>* parts);
  // Hooks of the writer's finish after the last level: nothing for embedded attributes.
  virtual void endLevels() {}
  virtual void addFileParts(AList<ContainerFilePart*>* parts) { (void)parts; }

  // The part file of a part: the output file name, a full stop and the part name.
  String partFileName(const String& partName) const { return outputFileName_ + u"." + partName; }
  // True when the value counts as equal to the default and stays out of the ranges: the default
  // is not empty and the value is an integer (int1 to int8) with the same number, or a float4 or
  // float8 that compares equal (never a NaN). Booleans, colours and empty values always count.
  static bool isDefault(const AttributeValue* value, const AttributeValue* defaultValue);

 private:
  enum Holder {
    kFileMin,
    kFileMax,
    kLevelMin,
    kLevelMax,
    kBlockMin,
    kBlockMax,
    kTileMin,
    kTileMax
  };
  void closeStreams();
  // The tile's range into the block's and into the tile data.
  void endTile(AttributeValue* tileMin, AttributeValue* tileMax);
  // An empty holder becomes a copy of the default.
  void defaultIfEmpty(AttributeValue* holder) const;
  AttributeValue* holder(Holder h) const { return holders_[h]; }

  String outputFileName_;
  PointAttribute* attribute_;
  int index_;
  AttributeValue* holders_[8] = {};
  OutStream* pointData_ = nullptr;
  OutStream* tileData_ = nullptr;
  OutStream* blockData_ = nullptr;
};

// The reading side of one attribute of an opened file.
class AttributeReader {
 public:
  virtual void close() = 0;
  virtual PointAttribute* getAttribute() const = 0;
  virtual AttributeValue* getMinValue() const = 0;
  virtual AttributeValue* getMaxValue() const = 0;
  // Two-phase: registers, then takes the values of count points of the tile from its point
  // `first` on into the buffers' slot (counted in the request).
  virtual void readTileValues(int level, const TileIndex* tile, ALong first, int count,
                              TileReadBuffer* buffers, int slot, ReadRequest* request,
                              ContentLoader* loader) = 0;
  // Decodes value i of the slot's bytes into the point's value at the slot.
  virtual void readPointValue(int level, const TileIndex* tile, const TileReadBuffer* buffers,
                              int slot, int i, CloudPoint* point) = 0;
  virtual ~AttributeReader() = default;
};

class EmbeddedAttributeReader : public AttributeReader {
 public:
  // Looks up the attribute's data parts of levels 0 to levelCount - 1 (the container is not
  // owned; the parts belong to it).
  EmbeddedAttributeReader(ContainerFile* container, int index, int levelCount);
  ~EmbeddedAttributeReader() override;
  void close() override {}
  PointAttribute* getAttribute() const override { return attribute_; }
  AttributeValue* getMinValue() const override { return minValue_; }
  AttributeValue* getMaxValue() const override { return maxValue_; }
  void readTileValues(int level, const TileIndex* tile, ALong first, int count,
                      TileReadBuffer* buffers, int slot, ReadRequest* request,
                      ContentLoader* loader) override;
  void readPointValue(int level, const TileIndex* tile, const TileReadBuffer* buffers, int slot,
                      int i, CloudPoint* point) override;
  // Two-phase: null while the loader collects, the reader once the definition is read. A name of
  // "Color" or "Intensity" (any case) marks the attribute standard: its values also set the
  // point's own colour or intensity.
  virtual EmbeddedAttributeReader* readDefinition(ContentLoader* loader);
  virtual ContainerFile* getContainer() const { return container_; }
  // The part that holds the values of count points of the tile from its point `first` on, with
  // the offset of their bytes in its file; raises as readTileValues does.
  const ContainerFilePart* tileValuesRange(int level, const TileIndex* tile, ALong first, int count,
                                           ALong* offset) const;
  virtual int getAttributeIndex() const { return index_; }

 private:
  ContainerFilePart* pointDataPart(int level) const;

  ContainerFile* container_;
  int index_;
  PointAttribute* attribute_ = nullptr;
  AttributeValue* minValue_ = nullptr;
  AttributeValue* maxValue_ = nullptr;
  bool isColor_ = false;
  bool isIntensity_ = false;
  AList<ContainerFilePart*>* pointData_;
  AList<ContainerFilePart*>* blockData_;
  AList<ContainerFilePart*>* tileData_;
};

// The attribute readers chosen for one read and their attributes (same order): value j of a
// point read through the mask belongs to reader j. Owns both lists, neither the readers nor the
// attributes.
class AttributeMask {
 public:
  // Takes the list of readers.
  explicit AttributeMask(AList<AttributeReader*>* readers);
  AttributeMask(const AttributeMask&) = delete;
  AttributeMask& operator=(const AttributeMask&) = delete;
  virtual ~AttributeMask();
  AList<AttributeReader*>* getReaders() const { return readers_; }
  AList<PointAttribute*>* getAttributes() const { return attributes_; }
  // The attribute list, now the caller's; the mask keeps none.
  AList<PointAttribute*>* releaseAttributes();

  // A mask over every attribute reader of the file.
  static AttributeMask* createAll(const FileReader* fileReader);

 private:
  AList<AttributeReader*>* readers_;
  AList<PointAttribute*>* attributes_;
};

}  // namespace halvorn_pointcloud_format_tzv
