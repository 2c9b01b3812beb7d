// Attribute types, typed attribute values with their byte encodings, and point-attribute
// definitions.
//
// Encodings (little-endian): boolean 1 byte (any non-zero byte reads as true), int1 1 byte and
// int2 2 bytes (both read back unsigned), int4 4 bytes, int8 8 bytes, float4 and float8 IEEE,
// color 3 bytes (blue, green, red).
#pragma once

#include <kovrane/halvorn_system_io/streams.h>
#include <kovrane/halvorn_system_runtime/abuffer.h>
#include <kovrane/halvorn_system_runtime/containers.h>
#include <kovrane/halvorn_system_runtime/numbers.h>

namespace halvorn_pointcloud_model {

using halvorn_system_io::InStream;
using halvorn_system_io::OutStream;
using halvorn_system_runtime::ABuffer;
using halvorn_system_runtime::AList;
using halvorn_system_runtime::ALong;
using halvorn_system_runtime::String;

struct AttributeType {
  static constexpr int None = 0;
  static constexpr int Boolean = 1;
  static constexpr int Int1 = 2;
  static constexpr int Int2 = 3;
  static constexpr int Int4 = 4;
  static constexpr int Int8 = 5;
  static constexpr int Float4 = 6;
  static constexpr int Float8 = 7;
  static constexpr int Color = 8;
};

// One typed value; type 0 is the empty value. Setters set the type and the one field of that
// type; getters read their field whatever the type.
class AttributeValue {
 public:
  AttributeValue();
  AttributeValue(const AttributeValue&) = delete;
  AttributeValue& operator=(const AttributeValue&) = delete;
  virtual ~AttributeValue();

  virtual int getType() const { return type_; }
  virtual void clear() { type_ = AttributeType::None; }
  virtual bool isNull() const { return type_ == AttributeType::None; }
  virtual bool getBoolean() const { return intValue_ != 0; }
  virtual int getBooleanInt() const { return intValue_; }
  virtual void setBoolean(bool value) { setInt(AttributeType::Boolean, value ? 1 : 0); }
  virtual void setBooleanInt(int value) { setInt(AttributeType::Boolean, value != 0 ? 1 : 0); }
  virtual int getInt1() const { return intValue_; }
  virtual void setInt1(int value) { setInt(AttributeType::Int1, value); }
  virtual int getInt2() const { return intValue_; }
  virtual void setInt2(int value) { setInt(AttributeType::Int2, value); }
  virtual int getInt4() const { return intValue_; }
  virtual void setInt4(int value) { setInt(AttributeType::Int4, value); }
  virtual ALong getInt8() const { return longValue_; }
  virtual void setInt8(ALong value) {
    type_ = AttributeType::Int8;
    longValue_ = value;
  }
  virtual float getFloat4() const { return floatValue_; }
  virtual void setFloat4(float value) {
    type_ = AttributeType::Float4;
    floatValue_ = value;
  }
  virtual double getFloat8() const { return doubleValue_; }
  virtual void setFloat8(double value) {
    type_ = AttributeType::Float8;
    doubleValue_ = value;
  }
  virtual int getColor() const { return intValue_; }
  virtual void setColor(int rgb) { setInt(AttributeType::Color, rgb); }
  // Same type and, by type, the same number (exact); two empty values are equal.
  virtual bool equals(const AttributeValue* other) const;
  // Running minimum / maximum: an empty other changes nothing, an empty this takes other, values
  // of different types leave this as it is.
  virtual void applyMin(const AttributeValue* other);
  virtual void applyMax(const AttributeValue* other);
  // The target takes this type and the field of this type.
  virtual void copyTo(AttributeValue* target) const;
  virtual AttributeValue* copy() const;
  virtual String valueToString() const;
  // "[AttributeValue:type=<name>,value=<value>]"
  virtual String toString() const;

  // Raises "Cannot create attribute value of type <n>" outside 1 to 8.
  static AttributeValue* createDefault(int type);
  static AttributeValue* createColor(int rgb);
  static AttributeValue* createFloat4(float value);
  static AttributeValue* createInt1(int value);
  static AttributeValue* createInt2(int value);

  // Decoding raises "Cannot read attribute value type <n>" and encoding "Cannot write attribute
  // value type <n>" for a type outside 1 to 8, before touching any byte.
  static void readFromBuffer(const ABuffer* buffer, int offset, int type, AttributeValue* out);
  static AttributeValue* read(InStream* in, int type);
  static void readInto(InStream* in, int type, AttributeValue* out);
  // Encodes the value's number of the given type (the attribute's, not the value's own).
  static void write(OutStream* out, int type, const AttributeValue* value);

 private:
  void setInt(int type, int value) {
    type_ = type;
    intValue_ = value;
  }
  // The running minimum (isMax false) or maximum of this and other.
  void fold(const AttributeValue* other, bool isMax);

  int type_ = AttributeType::None;
  int intValue_ = 0;
  ALong longValue_;
  float floatValue_ = 0.0f;
  double doubleValue_ = 0.0;
};

// The definition of one attribute. Owns its default, minimum and maximum values.
class PointAttribute {
 public:
  // Takes ownership of the default (null: the zero of the type). Raises "Cannot create attribute
  // value of type <n>" or "Default value <text> does not match attribute type <n>".
  PointAttribute(const String& name, const String& description, int type,
                 AttributeValue* defaultValue);
  PointAttribute(const PointAttribute&) = delete;
  PointAttribute& operator=(const PointAttribute&) = delete;
  virtual ~PointAttribute();

  virtual String getName() const { return name_; }
  virtual void setName(const String& name) { name_ = name; }
  // False for the null string; else the names compared ignoring the case of A to Z.
  virtual bool hasName(const String& name) const;
  virtual String getDescription() const { return description_; }
  virtual int getType() const { return type_; }
  virtual int getTypeByteSize() const;
  // Bytes for count values; booleans packed eight to a byte.
  virtual int getByteSize(int count) const;
  virtual ALong getByteSizeLong(ALong count) const;
  virtual AttributeValue* getDefaultValue() const { return defaultValue_; }
  virtual AttributeValue* getMinValue() const { return minValue_; }
  virtual void setMinValue(AttributeValue* value);
  virtual AttributeValue* getMaxValue() const { return maxValue_; }
  virtual void setMaxValue(AttributeValue* value);
  virtual int getIndex() const { return index_; }
  virtual void setIndex(int index) { index_ = index; }
  // A new attribute with this name, type and a copy of the default, and the given description.
  virtual PointAttribute* copy(const String& description) const;
  virtual bool isStandard() const { return standard_; }
  virtual PointAttribute* setStandard(bool standard) {
    standard_ = standard;
    return this;
  }
  // "[PointAttribute:name='<name>',type=<type>,default=<value text>]"
  virtual String toString() const;

  // "none" below 1, the type names for 1 to 8, the number itself above 8.
  static String getTypeName(int type);
  // Bytes per value of a type (0 outside 1 to 8).
  static int getTypeByteSize(int type);
  // The first attribute of the list whose name matches (hasName), or -1.
  static int indexOf(const AList<PointAttribute*>* attributes, const String& name);

 private:
  String name_;
  String description_;
  int type_;
  AttributeValue* defaultValue_;
  AttributeValue* minValue_ = nullptr;
  AttributeValue* maxValue_ = nullptr;
  int index_ = -1;
  bool standard_ = false;
};

}  // namespace halvorn_pointcloud_model
