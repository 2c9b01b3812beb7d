/*
 * Checks the bytes that EmbeddedAttributeWriter stores for one point attribute: the values, a
 * smallest and largest value for each tile and block, and a definition holding the default and the
 * overall range. The fixture turns lists of setter functions into points and drives the writer in
 * order: beginLevel, then beginBlock, the tiles and endBlock for each block, then endLevel. Output
 * lands in an in-memory storage keyed by file name, where tests compare it with bytes built by
 * hand or with a second writer's output. The attribute under test must be first in the shared
 * attribute list, because the setters reach only the value at index 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <kovrane/halvorn_system_io/little_endian.h>
#include "halvorn_pointcloud_format_tzv/embedded_attributes.h"
#include "memory_storage.h"
#include "tzv_test_support.h"

using namespace halvorn_pointcloud_format_tzv;
using halvorn_pointcloud_model::AttributeList;
using halvorn_pointcloud_model::AttributeType;
using halvorn_system_runtime::Strings;
using tzv_test::Bytes;

namespace {

// The level comes first in both the argument list and the name, so (3, 1) is level 3 of attribute
// 1. Unequal numbers reveal swapped arguments, and 12 and 10 cover more than one digit. The
// definition name takes no level, as one definition serves all levels of an attribute.
TEST(AttributePartNamesTest, NamesAreBuiltFromIndexAndLevel) {
  EXPECT_EQ(attributeDefinitionPartName(1), u"attribute.1.definition");
  EXPECT_EQ(attributePointDataPartName(3, 1), u"3.attribute.1.pointdata");
  EXPECT_EQ(attributeTileDataPartName(3, 1), u"3.attribute.1.tiledata");
  EXPECT_EQ(attributeBlockDataPartName(3, 1), u"3.attribute.1.blockdata");
  EXPECT_EQ(attributeDefinitionPartName(10), u"attribute.10.definition");
  EXPECT_EQ(attributePointDataPartName(12, 10), u"12.attribute.10.pointdata");
  EXPECT_EQ(attributeTileDataPartName(12, 10), u"12.attribute.10.tiledata");
  EXPECT_EQ(attributeBlockDataPartName(12, 10), u"12.attribute.10.blockdata");
}

// A value that counts as the default is left out of the ranges, so a wrong answer here shifts the
// stored minimum or maximum. Integers and floats can match the default; booleans and colours never
// do, even when equal to it.
TEST(AttributeRangeTest, WhatCountsAsTheDefault) {
  std::unique_ptr<AttributeValue> five(AttributeValue::createInt2(5));
  std::unique_ptr<AttributeValue> halfF(AttributeValue::createFloat4(0.5f));
  AttributeValue halfD, nanD, nanDefault, boolTrue, boolDefault, colour, colourDefault, other,
      empty, long5;
  halfD.setFloat8(0.5);
  nanD.setFloat8(std::nan(""));
  nanDefault.setFloat8(std::nan(""));
  boolTrue.setBoolean(true);
  boolDefault.setBoolean(true);
  colour.setColor(0x102030);
  colourDefault.setColor(0x102030);
  // Held as a one-byte integer while the default is a two-byte one, so the match with 5 rests on
  // the number and not on the type.
  other.setInt1(5);
  long5.setInt8(ALong(5));
  struct Case {
    const AttributeValue* value;
    const AttributeValue* defaultValue;
    bool isDefault;
  } cases[] = {
      {five.get(), five.get(), true},
      {&other, five.get(), true},   // another integer type, the same number
      {&long5, five.get(), false},  // int8 compares its 64-bit field
      {halfF.get(), halfF.get(), true},
      {&halfD, &halfD, true},
      {&nanD, &nanDefault, false},  // NaN is never equal
      {&boolTrue, &boolDefault, false},
      {&colour, &colourDefault, false},
      {&empty, five.get(), false},
      {five.get(), &empty, false},  // an empty default: everything counts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EmbeddedAttributeWriter::isDefault(c.value, c.defaultValue), c.isDefault)
        << Strings::toUtf8(c.value->toString()) << " vs "
        << Strings::toUtf8(c.defaultValue->toString());
  }
}

// Holds the attribute list and storage shared by the helpers. Attributes are added by address from
// the test body, so one that goes out of scope inside a loop is removed first.
class AttributeWriterTest : public testing::Test {
 protected:
  // The setter is applied to value 0 of a new point, which is the first attribute in the list. The
  // caller owns the point.
  std::unique_ptr<CloudPoint> pointWith(AttributeList* attributes,
                                        const std::function<void(AttributeValue*)>& set) {
    std::unique_ptr<CloudPoint> p(CloudPoint::create(attributes));
    set(p->getAttributeValue(0));
    return p;
  }
  // Writes the tiles (each a list of values) of one block per entry of `blocks` at the level.
  void writeLevel(
      EmbeddedAttributeWriter& writer, int level,
      const std::vector<std::vector<std::vector<std::function<void(AttributeValue*)>>>>& blocks) {
    writer.beginLevel(&storage_, level);
    // The tile number runs on through the whole level and does not restart at each block. With
    // three tiles in block 0, the first tile of block 1 is number 3.
    int tile = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
      writer.beginBlock(level, static_cast<int>(b));
      for (const auto& values : blocks[b]) {
        // The list given to writeTile holds bare pointers, so this vector keeps the points alive
        // until the call returns.
        std::vector<std::unique_ptr<CloudPoint>> owned;
        AList<CloudPoint*> points;
        for (const auto& set : values) {
          owned.push_back(pointWith(&attributes_, set));
          points.add(owned.back().get());
        }
        // An empty tile is still passed on, with a size of 0, because it has to get its own range
        // entry.
        writer.writeTile(level, static_cast<int>(b), tile++, &points, points.size());
      }
      writer.endBlock(level, static_cast<int>(b));
    }
    writer.endLevel(&storage_, level);
  }
  std::string file(const String& part) { return storage_.files[u"out.tzv." + part]; }

  AttributeList attributes_;
  tzv_testing::MemoryStorage storage_;
};

// The number is captured by value, so the setter stays valid after this call returns.
std::function<void(AttributeValue*)> int2(int v) {
  return [v](AttributeValue* value) { value->setInt2(v); };
}

TEST_F(AttributeWriterTest, PointTileBlockAndDefinitionBytes) {
  PointAttribute attribute(u"Intensity", u"strength", AttributeType::Int2,
                           AttributeValue::createInt2(5));
  attributes_.add(&attribute);
  EmbeddedAttributeWriter writer(u"out.tzv", &attribute, 0);
  writer.init();
  // Block 0: a tile of defaults only, an empty tile, a tile of 7 and 3; block 1: one default.
  writeLevel(writer, 0, {{{int2(5), int2(5)}, {}, {int2(7), int2(3)}}, {{int2(5)}}});
  // Values follow one another in tile and block order with nothing between them. Defaults are
  // written like other values, and the empty tile adds no bytes.
  EXPECT_EQ(file(u"0.attribute.0.pointdata"), Bytes().u16(5).u16(5).u16(7).u16(3).u16(5).data);
  // One minimum and maximum pair per tile. The tile of defaults and the empty tile have nothing to
  // count and fall back to 5, 5; the tile of 7 and 3 gives 3, 7.
  EXPECT_EQ(file(u"0.attribute.0.tiledata"),
            Bytes().u16(5).u16(5).u16(5).u16(5).u16(3).u16(7).u16(5).u16(5).data);
  EXPECT_EQ(file(u"0.attribute.0.blockdata"), Bytes().u16(3).u16(7).u16(5).u16(5).data);
  // After the two strings come the type number, the default 5, and the level's range of 3 to 7.
  EXPECT_EQ(file(u"attribute.0.definition"),
            Bytes().str(u"Intensity").str(u"strength").i32(3).u16(5).u16(3).u16(7).data);

  // A coarser level writes its three parts; the definition stays that of level 0.
  writeLevel(writer, 1, {{{int2(9)}}});
  EXPECT_EQ(file(u"1.attribute.0.pointdata"), Bytes().u16(9).data);
  EXPECT_EQ(file(u"1.attribute.0.tiledata"), Bytes().u16(9).u16(9).data);
  // The 9 written at level 1 lies above the maximum of 7, so a definition rewritten by that level
  // would show here.
  EXPECT_EQ(file(u"attribute.0.definition"),
            Bytes().str(u"Intensity").str(u"strength").i32(3).u16(5).u16(3).u16(7).data);

  // Both calls append to the same list, level 0 first. The definition is listed with level 0 only,
  // which makes four parts and then three.
  AList<ContainerFilePart*> parts;
  writer.addLevelParts(&storage_, 0, &parts);
  writer.addLevelParts(&storage_, 1, &parts);
  // Sizes follow from two-byte values: five points take 10 bytes, four tile pairs 16 and two block
  // pairs 8. In the definition, the type and three values take 10 of the 52 bytes and the strings
  // the other 42.
  const std::vector<std::pair<String, int64_t>> expected = {
      {u"0.attribute.0.pointdata", 10}, {u"0.attribute.0.tiledata", 16},
      {u"0.attribute.0.blockdata", 8},  {u"attribute.0.definition", 52},
      {u"1.attribute.0.pointdata", 2},  {u"1.attribute.0.tiledata", 4},
      {u"1.attribute.0.blockdata", 4}};
  // Stops the test on a wrong count, since the loop below indexes the expected list by part
  // number.
  ASSERT_EQ(parts.size(), static_cast<int>(expected.size()));
  for (int i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts.get(i)->getName(), expected[static_cast<size_t>(i)].first);
    EXPECT_EQ(parts.get(i)->getSize().value(), expected[static_cast<size_t>(i)].second);
    // Each part has a file of its own, so it begins at offset 0.
    EXPECT_EQ(parts.get(i)->getOffset().value(), 0);
    EXPECT_EQ(parts.get(i)->getFileName(), u"out.tzv." + expected[static_cast<size_t>(i)].first);
    // The parts handed out by addLevelParts are released here by the caller.
    delete parts.get(i);
  }
}

// With no value that counts, the fallback to the default must hold at every step: both tiles, both
// blocks and the overall range in the definition all read 2, 2.
TEST_F(AttributeWriterTest, AllDefaultGivesTheDefaultEverywhere) {
  PointAttribute attribute(u"Classification", u"", AttributeType::Int1,
                           AttributeValue::createInt1(2));
  attributes_.add(&attribute);
  EmbeddedAttributeWriter writer(u"out.tzv", &attribute, 0);
  writer.init();
  auto two = [](AttributeValue* v) { v->setInt1(2); };
  writeLevel(writer, 0, {{{two, two}}, {{two}}});
  EXPECT_EQ(file(u"0.attribute.0.tiledata"), Bytes().u8(2).u8(2).u8(2).u8(2).data);
  EXPECT_EQ(file(u"0.attribute.0.blockdata"), Bytes().u8(2).u8(2).u8(2).u8(2).data);
  EXPECT_EQ(file(u"attribute.0.definition"),
            Bytes().str(u"Classification").str(u"").i32(2).u8(2).u8(2).u8(2).data);
}

// Values stored in a file and encoded apart from the writer give the bytes and ranges that
// writeTile gives for the same values read into points.
TEST_F(AttributeWriterTest, StoredValuesEncodeAsWriteTileWrites) {
  // Stored bytes with a zero among them are built with an explicit length, as a plain literal
  // would end at the zero. The colour tile shows the fold by byte: 30 20 10, 01 FF 40 and 80 00 90
  // give a minimum of 01 00 10 and a maximum of 80 FF 90, neither of which is one of the stored
  // colours.
  struct Case {
    int type;
    AttributeValue* defaultValue;
    std::vector<std::vector<std::string>> tiles;  // stored values of each tile
  } cases[] = {
      {AttributeType::Int2,
       AttributeValue::createInt2(5),
       {{Bytes().u16(5).data, Bytes().u16(7).data, Bytes().u16(3).data},
        {Bytes().u16(5).data},
        {Bytes().u16(65535).data, Bytes().u16(0).data}}},
      {AttributeType::Int2, nullptr, {{Bytes().u16(9).data, Bytes().u16(4).data}}},
      {AttributeType::Int1,
       AttributeValue::createInt1(2),
       {{"\x02", "\xC8", std::string(1, '\0')}, {"\x02"}}},
      {AttributeType::Int4,
       AttributeValue::createDefault(AttributeType::Int4),
       {{Bytes().i32(-7).data, Bytes().i32(0).data,
         Bytes().i32(std::numeric_limits<int>::min()).data}}},
      // Colours fold byte by byte.
      {AttributeType::Color,
       AttributeValue::createColor(0x102030),
       {{"\x30\x20\x10", "\x01\xFF\x40", std::string("\x80\x00\x90", 3)}, {"\x30\x20\x10"}}},
      // A stored boolean other than 0 or 1 is written as 1.
      {AttributeType::Boolean, nullptr, {{std::string(1, '\0'), "\x02"}}},
      {AttributeType::Float4,
       AttributeValue::createFloat4(0.5f),
       {{Bytes().f32(0.5f).data, Bytes().f32(-2.0f).data, Bytes().f32(8.0f).data}}},
      {AttributeType::Int8, nullptr, {{Bytes().i64(-3).data, Bytes().i64(1LL << 40).data}}},
      {AttributeType::Float8, nullptr, {{Bytes().f64(2.5).data, Bytes().f64(-1.0).data}}},
  };
  for (const Case& c : cases) {
    PointAttribute attribute(u"A", u"", c.type, c.defaultValue);
    attributes_.add(&attribute);
    // Every stored string in a case must be at least this long, because the setter below copies
    // exactly this many bytes from it.
    const int width = attribute.getTypeByteSize();
    EmbeddedAttributeWriter byPoints(u"out.tzv", &attribute, 0);
    EmbeddedAttributeWriter byStored(u"stored.tzv", &attribute, 0);
    std::vector<std::function<void(AttributeValue*)>> none;
    std::vector<std::vector<std::function<void(AttributeValue*)>>> tiles;
    for (const std::vector<std::string>& stored : c.tiles) {
      tiles.emplace_back();
      for (const std::string& bytes : stored) {
        // The bytes are copied into the setter, while the width and the case are held by
        // reference. That works because writeLevel runs the setters within the same loop pass.
        tiles.back().push_back([&, bytes](AttributeValue* v) {
          ABuffer buffer(width);
          std::memcpy(buffer.data(), bytes.data(), static_cast<size_t>(width));
          AttributeValue::readFromBuffer(&buffer, 0, c.type, v);
        });
      }
    }
    // All tiles go into one block, matching the single block that the second writer opens below.
    writeLevel(byPoints, 0, {tiles});

    byStored.beginLevel(&storage_, 0);
    byStored.beginBlock(0, 0);
    for (const std::vector<std::string>& stored : c.tiles) {
      // The encoder reads the tile's values back to back from one run of bytes, and is told the
      // number of values rather than of bytes.
      std::string packed;
      for (const std::string& bytes : stored) packed += bytes;
      // The encoder fills lo and hi with the tile's range, which then travels with the encoded
      // bytes to writeEncodedTile.
      AttributeValue scratch, lo, hi;
      std::unique_ptr<ABuffer> encoded(
          byStored.encodeStoredValues(reinterpret_cast<const uint8_t*>(packed.data()), c.type,
                                      static_cast<int>(stored.size()), &scratch, &lo, &hi));
      // No level, block or tile number is passed, so tiles must arrive in their stored order,
      // between beginBlock and endBlock.
      byStored.writeEncodedTile(encoded.get(), &lo, &hi);
    }
    byStored.endBlock(0, 0);
    byStored.endLevel(&storage_, 0);
    // Both writers share one storage under different file prefixes. Comparing the block data and
    // definition as well checks that the ranges passed in by hand are folded just as writeTile
    // folds its own.
    for (const char16_t* part : {u".0.attribute.0.pointdata", u".0.attribute.0.tiledata",
                                 u".0.attribute.0.blockdata", u".attribute.0.definition"}) {
      EXPECT_EQ(storage_.files[u"stored.tzv" + String(part)],
                storage_.files[u"out.tzv" + String(part)])
          << c.type << " " << Strings::toUtf8(part);
    }
    // The attribute ends with this loop pass, and the next one must take index 0.
    attributes_.removeAt(0);
  }
}

TEST_F(AttributeWriterTest, ValueWidthsAndKindsThatAlwaysCount) {
  // No default is given in these cases. Int1 is stored as a plain byte, so 200 becomes C8.
  struct Case {
    int type;
    std::function<void(AttributeValue*)> set;
    std::string point;  // one value as stored
    std::string range;  // the tile range of that single value
  } cases[] = {
      // A colour equal to the default still counts; red 16, green 32, blue 48 is 48, 32, 16.
      {AttributeType::Color, [](AttributeValue* v) { v->setColor(0x102030); }, "\x30\x20\x10",
       "\x30\x20\x10\x30\x20\x10"},
      {AttributeType::Color, [](AttributeValue* v) { v->setColor(0); }, std::string(3, '\0'),
       std::string(6, '\0')},
      // A boolean equal to the default (false) counts too; one byte a value.
      {AttributeType::Boolean, [](AttributeValue* v) { v->setBoolean(false); },
       std::string(1, '\0'), std::string(2, '\0')},
      {AttributeType::Float8, [](AttributeValue* v) { v->setFloat8(2.5); }, Bytes().f64(2.5).data,
       Bytes().f64(2.5).f64(2.5).data},
      {AttributeType::Int8, [](AttributeValue* v) { v->setInt8(ALong(-3)); }, Bytes().i64(-3).data,
       Bytes().i64(-3).i64(-3).data},
      {AttributeType::Int4, [](AttributeValue* v) { v->setInt4(-7); }, Bytes().i32(-7).data,
       Bytes().i32(-7).i32(-7).data},
      {AttributeType::Float4, [](AttributeValue* v) { v->setFloat4(1.25f); },
       Bytes().f32(1.25f).data, Bytes().f32(1.25f).f32(1.25f).data},
      {AttributeType::Int1, [](AttributeValue* v) { v->setInt1(200); }, "\xC8", "\xC8\xC8"},
  };
  for (const Case& c : cases) {
    PointAttribute attribute(u"A", u"", c.type, nullptr);
    attributes_.add(&attribute);
    EmbeddedAttributeWriter writer(u"out.tzv", &attribute, 0);
    writer.init();
    // The same value is written twice, so the point data holds it twice while the tile range is
    // still a single pair.
    writeLevel(writer, 0, {{{c.set, c.set}}});
    EXPECT_EQ(file(u"0.attribute.0.pointdata"), c.point + c.point) << c.type;
    EXPECT_EQ(file(u"0.attribute.0.tiledata"), c.range) << c.type;
    attributes_.removeAt(0);
  }
  // A tile of more values than one output run: every value, in order.
  {
    PointAttribute wide(u"I", u"", AttributeType::Int2, nullptr);
    attributes_.add(&wide);
    EmbeddedAttributeWriter writer(u"out.tzv", &wide, 0);
    writer.init();
    std::vector<std::function<void(AttributeValue*)>> values;
    Bytes expected;
    // Runs from 0 to 8999, all different, so a lost, repeated or reordered value changes the 18000
    // expected bytes.
    for (int i = 0; i < 9000; ++i) {
      values.push_back(int2(i));
      expected.u16(i);
    }
    writeLevel(writer, 0, {{values}});
    EXPECT_EQ(file(u"0.attribute.0.pointdata"), expected.data);
    // The minimum is 1 and not 0, because the first value equals the default and is left out of
    // the range although it is stored.
    EXPECT_EQ(file(u"0.attribute.0.tiledata"), Bytes().u16(1).u16(8999).data);
    attributes_.removeAt(0);
  }
  // A NaN takes part in the range: the tile range is NaN, not the default 0.
  PointAttribute attribute(u"F", u"", AttributeType::Float8, nullptr);
  attributes_.add(&attribute);
  EmbeddedAttributeWriter writer(u"out.tzv", &attribute, 0);
  writer.init();
  writeLevel(writer, 0, {{{[](AttributeValue* v) { v->setFloat8(std::nan("")); }}}});
  std::unique_ptr<ABuffer> range(tzv_test::bufferOf(file(u"0.attribute.0.tiledata")));
  // NaN compares unequal even to itself, so the stored minimum at offset 0 is decoded and tested
  // with isnan.
  EXPECT_TRUE(std::isnan(halvorn_system_io::LittleEndian::readFloat64(range.get(), 0)));
}

}  // namespace
