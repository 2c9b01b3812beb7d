/*
 * Tests typed attribute values and the point attributes that carry them. Values are checked
 * through their byte encodings, their text, their comparison and the folding of minimum and
 * maximum. The attribute tests cover defaults, ownership of the values, byte sizes and lookup by
 * name. Expected errors are compared by message through the failure helper, which yields "<no
 * error>" when nothing was raised.
 */
#include <gtest/gtest.h>

#include "check_failure.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <kovrane/halvorn_pointcloud_model/attributes.h>
#include <kovrane/halvorn_system_io/streams.h>

using namespace halvorn_pointcloud_model;
using halvorn_system_io::ABufferInStream;
using halvorn_system_io::ABufferOutStream;
using halvorn_system_runtime::Strings;

namespace {

// Returns the written bytes as ints from 0 to 255, so a mismatch prints as readable numbers.
std::vector<int> encode(int type, const AttributeValue& value) {
  ABufferOutStream out(1);
  AttributeValue::write(&out, type, &value);
  std::vector<int> v;
  for (int i = 0; i < out.getSize(); ++i) v.push_back(out.getBuffer()->get(i));
  return v;
}

}  // namespace

TEST(AttributeValueTest, EncodingsRoundTrip) {
  // Each case gives a setter, the type, the expected bytes with the lowest first, and the text
  // after reading back. Narrow types keep only the low bits and read back unsigned: 70000 is
  // 0x11170, which leaves 0x1170, or 4464, and -1 as int1 becomes 255. The color text runs from
  // the high byte down, so 0x123456 gives 18.52.86.
  struct Case {
    std::function<void(AttributeValue&)> set;
    int type;
    std::vector<int> bytes;
    String readBack;
  } cases[] = {
      {[](AttributeValue& v) { v.setInt1(-1); }, AttributeType::Int1, {0xFF}, u"255"},
      {[](AttributeValue& v) { v.setInt2(70000); }, AttributeType::Int2, {0x70, 0x11}, u"4464"},
      {[](AttributeValue& v) { v.setColor(0x123456); },
       AttributeType::Color,
       {0x56, 0x34, 0x12},
       u"18.52.86"},
      {[](AttributeValue& v) { v.setBoolean(true); }, AttributeType::Boolean, {1}, u"true"},
      {[](AttributeValue& v) { v.setBoolean(false); }, AttributeType::Boolean, {0}, u"false"},
      {[](AttributeValue& v) { v.setInt4(-2); },
       AttributeType::Int4,
       {0xFE, 0xFF, 0xFF, 0xFF},
       u"-2"},
      {[](AttributeValue& v) { v.setInt8(ALong(-1)); }, AttributeType::Int8,
       std::vector<int>(8, 0xFF), u"-1"},
      {[](AttributeValue& v) { v.setFloat4(1.0f); },
       AttributeType::Float4,
       {0, 0, 0x80, 0x3F},
       u"1.000000"},
      {[](AttributeValue& v) { v.setFloat8(-2.0); },
       AttributeType::Float8,
       {0, 0, 0, 0, 0, 0, 0, 0xC0},
       u"-2.000000"},
  };
  for (const Case& c : cases) {
    AttributeValue value;
    c.set(value);
    // Stops the test on a mismatch, since the later steps rely on these bytes being right.
    ASSERT_EQ(encode(c.type, value), c.bytes) << c.type;
    // The value is placed at position 1 behind a spare byte, so code that ignored the start offset
    // would read wrong data.
    ABuffer buffer(static_cast<int>(c.bytes.size()) + 1);
    for (size_t i = 0; i < c.bytes.size(); ++i) buffer.set(static_cast<int>(i) + 1, c.bytes[i]);
    AttributeValue fromBuffer;
    AttributeValue::readFromBuffer(&buffer, 1, c.type, &fromBuffer);
    EXPECT_EQ(fromBuffer.getType(), c.type);
    EXPECT_EQ(fromBuffer.valueToString(), c.readBack);
    ABufferInStream in(&buffer, 1, buffer.size() - 1);
    std::unique_ptr<AttributeValue> fromStream(AttributeValue::read(&in, c.type));
    EXPECT_EQ(fromStream->valueToString(), c.readBack);
    // Reading must consume exactly the bytes of the value, no fewer.
    EXPECT_TRUE(in.atEnd());
  }
  // Only 0 and 1 are written, but a stored 2 must also read as true.
  ABuffer two(1);
  two.set(0, 2);
  AttributeValue b;
  AttributeValue::readFromBuffer(&two, 0, AttributeType::Boolean, &b);
  EXPECT_TRUE(b.getBoolean());
}

// An unknown type has to be refused before any byte is written or consumed; the size and position
// checks confirm it.
TEST(AttributeValueTest, BadTypesRaiseAndTouchNothing) {
  AttributeValue v;
  v.setInt4(1);
  ABufferOutStream out(1);
  EXPECT_EQ(failure([&] { AttributeValue::write(&out, 9, &v); }),
            "Cannot write attribute value type 9");
  EXPECT_EQ(out.getSize(), 0);
  ABuffer buffer(8);
  ABufferInStream in(&buffer, 0, 8);
  EXPECT_EQ(failure([&] { AttributeValue::readInto(&in, 0, &v); }),
            "Cannot read attribute value type 0");
  EXPECT_EQ(in.getPosition(), 0);
  EXPECT_EQ(failure([&] { delete AttributeValue::read(&in, -4); }),
            "Cannot read attribute value type -4");
  EXPECT_EQ(failure([&] { AttributeValue::readFromBuffer(&buffer, 0, 12, &v); }),
            "Cannot read attribute value type 12");
  EXPECT_EQ(failure([&] { delete AttributeValue::createDefault(0); }),
            "Cannot create attribute value of type 0");
  // A value that would run past the buffer is refused.
  EXPECT_NE(failure([&] { AttributeValue::readFromBuffer(&buffer, 5, AttributeType::Float8, &v); }),
            "<no error>");
}

// The first value folded into an empty one sets both its type and its content. After that, a value
// of another type or an empty one changes nothing.
TEST(AttributeValueTest, FoldingRanges) {
  AttributeValue range;
  std::unique_ptr<AttributeValue> seven(AttributeValue::createInt2(7));
  range.applyMax(seven.get());
  EXPECT_EQ(range.toString(), u"[AttributeValue:type=int2,value=7]");
  // The 9 is larger than 7 but is an int4, so the int2 range ignores it.
  AttributeValue nine;
  nine.setInt4(9);
  range.applyMax(&nine);
  EXPECT_EQ(range.getInt2(), 7);
  AttributeValue empty;
  range.applyMin(&empty);
  EXPECT_EQ(range.getInt2(), 7);

  // Colors fold per channel, not as whole numbers. From 10,FF,00 and 20,00,FF the maximum is
  // 20,FF,FF and the minimum 10,00,00.
  std::unique_ptr<AttributeValue> a(AttributeValue::createColor(0x10FF00));
  std::unique_ptr<AttributeValue> b(AttributeValue::createColor(0x2000FF));
  std::unique_ptr<AttributeValue> mx(a->copy()), mn(a->copy());
  mx->applyMax(b.get());
  mn->applyMin(b.get());
  EXPECT_EQ(mx->getColor(), 0x20FFFF);
  EXPECT_EQ(mn->getColor(), 0x100000);

  // For booleans the maximum acts as a logical or, the minimum as a logical and.
  AttributeValue t, f;
  t.setBoolean(true);
  f.setBoolean(false);
  std::unique_ptr<AttributeValue> orV(t.copy()), andV(t.copy());
  orV->applyMax(&f);
  andV->applyMin(&f);
  EXPECT_TRUE(orV->getBoolean());
  EXPECT_FALSE(andV->getBoolean());

  // Comparing these two by subtraction would overflow, so the pair shows that a real comparison is
  // made.
  AttributeValue l1, l2;
  l1.setInt8(ALong(INT64_MIN));
  l2.setInt8(ALong(5));
  l1.applyMax(&l2);
  EXPECT_EQ(l1.getInt8().value(), 5);
}

TEST(AttributeValueTest, EqualityAndText) {
  AttributeValue a, b;
  EXPECT_TRUE(a.equals(&b));
  EXPECT_EQ(a.toString(), u"[AttributeValue:type=none,value=]");
  // Both hold 5, yet differ in type and so are not equal.
  std::unique_ptr<AttributeValue> i1(AttributeValue::createInt1(5)),
      i2(AttributeValue::createInt2(5));
  EXPECT_FALSE(i1->equals(i2.get()));
  std::unique_ptr<AttributeValue> i1b(i1->copy());
  EXPECT_TRUE(i1->equals(i1b.get()));
  std::unique_ptr<AttributeValue> fl(AttributeValue::createFloat4(0.5f));
  EXPECT_EQ(fl->toString(), u"[AttributeValue:type=float4,value=0.500000]");
  // Setting a value also replaces the type, here from none to int4, and clear takes it back to
  // none.
  a.setInt4(5);
  EXPECT_EQ(a.toString(), u"[AttributeValue:type=int4,value=5]");
  a.clear();
  EXPECT_TRUE(a.isNull());
}

TEST(PointAttributeTest, ConstructionAndDefaults) {
  // A null default makes the attribute create a zero value of its own type.
  PointAttribute plain(u"Intensity", u"d", AttributeType::Int2, nullptr);
  EXPECT_EQ(plain.getDefaultValue()->getType(), AttributeType::Int2);
  EXPECT_EQ(plain.getIndex(), -1);
  EXPECT_FALSE(plain.isStandard());
  // The setter returns the attribute itself, so calls can be chained.
  EXPECT_EQ(plain.setStandard(true), &plain);
  EXPECT_EQ(
      plain.toString(),
      u"[PointAttribute:name='Intensity',type=int2,default=[AttributeValue:type=int2,value=0]]");
  EXPECT_EQ(
      failure([] {
        PointAttribute bad(u"x", u"", AttributeType::Int2, AttributeValue::createFloat4(0.0f));
      }),
      "Default value [AttributeValue:type=float4,value=0.000000] does not match attribute type 3");
  // With no default given, the bad type is caught while the default value is being created.
  EXPECT_EQ(failure([] { PointAttribute bad(u"x", u"", 0, nullptr); }),
            "Cannot create attribute value of type 0");
  // The copy takes the new description and keeps the name, but not the standard flag set above.
  std::unique_ptr<PointAttribute> copy(plain.copy(u"other"));
  EXPECT_EQ(copy->getDescription(), u"other");
  EXPECT_EQ(copy->getName(), u"Intensity");
  EXPECT_FALSE(copy->isStandard());
  // The attribute owns its minimum value. Replacing it deletes the old one, so passing the current
  // pointer again must be recognised, or the value would be deleted while still in use.
  plain.setMinValue(AttributeValue::createInt2(1));
  plain.setMinValue(AttributeValue::createInt2(2));  // the first is deleted
  plain.setMinValue(plain.getMinValue());            // the same value stays
  EXPECT_EQ(plain.getMinValue()->getInt2(), 2);
}

TEST(PointAttributeTest, SizesNamesAndLookUp) {
  // Booleans are packed eight to a byte and rounded up: 8 values need 1 byte, 9 need 2.
  PointAttribute flags(u"f", u"", AttributeType::Boolean, nullptr);
  EXPECT_EQ(flags.getByteSize(1), 1);
  EXPECT_EQ(flags.getByteSize(8), 1);
  EXPECT_EQ(flags.getByteSize(9), 2);
  EXPECT_EQ(flags.getByteSize(0), 0);
  EXPECT_EQ(flags.getTypeByteSize(), 1);
  PointAttribute colour(u"Color", u"", AttributeType::Color, nullptr);
  EXPECT_EQ(colour.getByteSize(5), 15);
  // The count of 2^33 does not fit an int, so the long variant must multiply in 64 bits.
  EXPECT_EQ(colour.getByteSizeLong(ALong(1LL << 33)).value(), 3 * (1LL << 33));
  // A negative count gives size 0 rather than a negative size.
  EXPECT_EQ(colour.getByteSize(-1), 0);
  // Negative types are named "none", while an unknown positive type is shown as its number.
  EXPECT_EQ(PointAttribute::getTypeName(-3), u"none");
  EXPECT_EQ(PointAttribute::getTypeName(8), u"color");
  EXPECT_EQ(PointAttribute::getTypeName(12), u"12");

  PointAttribute lower(u"color", u"", AttributeType::Color, nullptr);
  AList<PointAttribute*> list;
  list.add(&flags);
  list.add(&colour);
  list.add(&lower);
  // Lookup ignores case and returns the first match. Both "Color" at 1 and "color" at 2 fit, so
  // the result is 1.
  EXPECT_EQ(PointAttribute::indexOf(&list, u"COLOR"), 1);
  EXPECT_EQ(PointAttribute::indexOf(&list, u"missing"), -1);
  // A null name matches nothing, and a null list is treated like an empty one.
  EXPECT_EQ(PointAttribute::indexOf(&list, Strings::NULL_STRING), -1);
  EXPECT_EQ(PointAttribute::indexOf(nullptr, u"f"), -1);
  EXPECT_FALSE(flags.hasName(Strings::NULL_STRING));
}
