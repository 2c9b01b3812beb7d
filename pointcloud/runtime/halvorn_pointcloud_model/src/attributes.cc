/*
 * Stores, compares, folds and encodes single attribute values, and manages the attribute
 * definitions that own them. A value is a type number plus separate int, long, float and double
 * fields; its own operations switch on that number to find the live field, while decoding and
 * encoding switch on a type passed by the caller. PointAttribute builds on this with a default
 * value that must match its type, and with byte sizes worked out from the same type numbers. Those
 * numbers tie together the range check, the codecs, the size table and the name table, so a new
 * type must be added to all of them.
 */
#include <kovrane/halvorn_pointcloud_model/attributes.h>

#include <memory>

#include <kovrane/halvorn_system_io/little_endian.h>
#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>

namespace halvorn_pointcloud_model {

using halvorn_system_io::LittleEndian;
using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Colors;
using halvorn_system_runtime::Strings;

namespace {

// Relies on the type numbers running without a gap from Boolean (1) to Color (8); None (0) is
// refused like any number outside.
bool knownType(int type) { return type >= AttributeType::Boolean && type <= AttributeType::Color; }

void checkReadable(int type) {
  if (!knownType(type)) Assert::fail(u"Cannot read attribute value type " + Strings::fromInt(type));
}

// On a tie or an unordered comparison a stays, because b must be strictly beyond it. So a NaN in b
// is ignored, whereas a NaN already in a is never replaced.
template <typename T>
T pick(T a, T b, bool isMax) {
  return isMax ? (b > a ? b : a) : (b < a ? b : a);
}

}  // namespace

// ---- AttributeValue

AttributeValue::AttributeValue() { ClassRegistry::created(u"AttributeValue"); }

AttributeValue::~AttributeValue() { ClassRegistry::deleted(u"AttributeValue"); }

bool AttributeValue::equals(const AttributeValue* other) const {
  // Numbers are compared only within one type: an int1 of 5 and an int4 of 5 are not equal.
  if (type_ != other->type_) return false;
  switch (type_) {
    case AttributeType::None:
      return true;
    case AttributeType::Int8:
      return longValue_.same(other->longValue_);
    case AttributeType::Float4:
      // Plain floating-point comparison, here and for Float8: 0.0 equals -0.0, and a NaN is
      // unequal even to itself.
      return floatValue_ == other->floatValue_;
    case AttributeType::Float8:
      return doubleValue_ == other->doubleValue_;
    // Booleans, int1, int2, int4 and colours all live in intValue_.
    default:
      return intValue_ == other->intValue_;
  }
}

void AttributeValue::fold(const AttributeValue* other, bool isMax) {
  if (other->isNull()) return;
  // The first real value seeds the range. Starting from zero instead would give a minimum of 0 for
  // the values 5 and 9.
  if (isNull()) {
    other->copyTo(this);
    return;
  }
  if (type_ != other->type_) return;
  switch (type_) {
    case AttributeType::Boolean:
      // With false below true, the maximum is a logical or and the minimum a logical and.
      setBoolean(isMax ? (getBoolean() || other->getBoolean())
                       : (getBoolean() && other->getBoolean()));
      break;
    case AttributeType::Int1:
    case AttributeType::Int2:
    case AttributeType::Int4:
      // Passing type_ back keeps the width of the value: the minimum of two int1 values is still
      // an int1.
      setInt(type_, pick(intValue_, other->intValue_, isMax));
      break;
    case AttributeType::Int8:
      setInt8(isMax ? ALong::max(longValue_, other->longValue_)
                    : ALong::min(longValue_, other->longValue_));
      break;
    case AttributeType::Float4:
      setFloat4(pick(floatValue_, other->floatValue_, isMax));
      break;
    case AttributeType::Float8:
      setFloat8(pick(doubleValue_, other->doubleValue_, isMax));
      break;
    case AttributeType::Color:
      setColor(isMax ? Colors::max(intValue_, other->intValue_)
                     : Colors::min(intValue_, other->intValue_));
      break;
    default:
      break;
  }
}

void AttributeValue::applyMin(const AttributeValue* other) { fold(other, false); }

void AttributeValue::applyMax(const AttributeValue* other) { fold(other, true); }

void AttributeValue::copyTo(AttributeValue* target) const {
  // Only the type and its live field are carried over. The target's other fields keep their
  // earlier contents, which a getter of another type would still return.
  target->type_ = type_;
  switch (type_) {
    case AttributeType::Int8:
      target->longValue_ = longValue_;
      break;
    case AttributeType::Float4:
      target->floatValue_ = floatValue_;
      break;
    case AttributeType::Float8:
      target->doubleValue_ = doubleValue_;
      break;
    case AttributeType::None:
      break;
    default:
      target->intValue_ = intValue_;
      break;
  }
}

// The caller owns the new value.
AttributeValue* AttributeValue::copy() const {
  auto* value = new AttributeValue();
  copyTo(value);
  return value;
}

String AttributeValue::valueToString() const {
  switch (type_) {
    case AttributeType::Boolean:
      return Strings::fromBoolean(getBoolean());
    case AttributeType::Int1:
    case AttributeType::Int2:
    case AttributeType::Int4:
      return Strings::fromInt(intValue_);
    case AttributeType::Int8:
      return longValue_.toString();
    case AttributeType::Float4:
      return Strings::fromDouble(static_cast<double>(floatValue_));
    case AttributeType::Float8:
      return Strings::fromDouble(doubleValue_);
    case AttributeType::Color:
      return Colors::toString(intValue_);
    default:
      return String();
  }
}

String AttributeValue::toString() const {
  return u"[AttributeValue:type=" + PointAttribute::getTypeName(type_) + u",value=" +
         valueToString() + u"]";
}

AttributeValue* AttributeValue::createDefault(int type) {
  // Checked before the allocation, so a refused type leaves nothing to free.
  Assert::isTrue(knownType(type),
                 u"Cannot create attribute value of type " + Strings::fromInt(type));
  auto* value = new AttributeValue();
  switch (type) {
    case AttributeType::Int8:
      value->setInt8(ALong(0));
      break;
    case AttributeType::Float4:
      value->setFloat4(0.0f);
      break;
    case AttributeType::Float8:
      value->setFloat8(0.0);
      break;
    default:
      // The remaining types share intValue_, so zero stands for false, for the integer 0 and for
      // colour 0 alike.
      value->setInt(type, 0);
      break;
  }
  return value;
}

AttributeValue* AttributeValue::createColor(int rgb) {
  auto* value = new AttributeValue();
  value->setColor(rgb);
  return value;
}

AttributeValue* AttributeValue::createFloat4(float v) {
  auto* value = new AttributeValue();
  value->setFloat4(v);
  return value;
}

// The number is stored as given, not narrowed to 8 bits: 300 stays 300 in memory and compares as
// 300.
AttributeValue* AttributeValue::createInt1(int v) {
  auto* value = new AttributeValue();
  value->setInt1(v);
  return value;
}

AttributeValue* AttributeValue::createInt2(int v) {
  auto* value = new AttributeValue();
  value->setInt2(v);
  return value;
}

void AttributeValue::readFromBuffer(const ABuffer* buffer, int offset, int type,
                                    AttributeValue* out) {
  // Raises for types outside 1 to 8, which is why the switch below needs no default case. The
  // caller works out the offset, as nothing here moves it on.
  checkReadable(type);
  switch (type) {
    case AttributeType::Boolean:
      out->setBoolean(LittleEndian::readUInt8(buffer, offset) != 0);
      break;
    case AttributeType::Int1:
      out->setInt1(LittleEndian::readUInt8(buffer, offset));
      break;
    case AttributeType::Int2:
      out->setInt2(LittleEndian::readUInt16(buffer, offset));
      break;
    case AttributeType::Int4:
      out->setInt4(LittleEndian::readInt32(buffer, offset));
      break;
    case AttributeType::Int8:
      out->setInt8(LittleEndian::readInt64(buffer, offset));
      break;
    case AttributeType::Float4:
      out->setFloat4(LittleEndian::readFloat32(buffer, offset));
      break;
    case AttributeType::Float8:
      out->setFloat8(LittleEndian::readFloat64(buffer, offset));
      break;
    case AttributeType::Color:
      out->setColor(LittleEndian::readUInt24(buffer, offset));
      break;
  }
}

AttributeValue* AttributeValue::read(InStream* in, int type) {
  checkReadable(type);
  // The smart pointer frees the value if the stream raises while it is being read; ownership
  // passes to the caller only after a full read.
  auto value = std::make_unique<AttributeValue>();
  readInto(in, type, value.get());
  return value.release();
}

void AttributeValue::readInto(InStream* in, int type, AttributeValue* out) {
  checkReadable(type);
  switch (type) {
    case AttributeType::Boolean:
      out->setBoolean(LittleEndian::readUInt8(in) != 0);
      break;
    case AttributeType::Int1:
      // Past the end the stream gives -1; the value keeps the byte's 8 bits.
      out->setInt1(LittleEndian::readUInt8(in) & 0xFF);
      break;
    case AttributeType::Int2:
      out->setInt2(LittleEndian::readUInt16(in));
      break;
    case AttributeType::Int4:
      out->setInt4(LittleEndian::readInt32(in));
      break;
    case AttributeType::Int8:
      out->setInt8(LittleEndian::readInt64(in));
      break;
    case AttributeType::Float4:
      out->setFloat4(LittleEndian::readFloat32(in));
      break;
    case AttributeType::Float8:
      out->setFloat8(LittleEndian::readFloat64(in));
      break;
    case AttributeType::Color:
      out->setColor(LittleEndian::readUInt24(in));
      break;
  }
}

// The type argument selects the getter, and no conversion takes place. A fresh value set to int4 7
// and written as Float4 gives 0.0, since setInt4 left floatValue_ alone; written as Int2 it gives
// 7, since both types use intValue_.
void AttributeValue::write(OutStream* out, int type, const AttributeValue* value) {
  if (!knownType(type))
    Assert::fail(u"Cannot write attribute value type " + Strings::fromInt(type));
  switch (type) {
    case AttributeType::Boolean:
      LittleEndian::writeUInt8(out, value->getBoolean() ? 1 : 0);
      break;
    case AttributeType::Int1:
      LittleEndian::writeUInt8(out, value->getInt1());
      break;
    case AttributeType::Int2:
      LittleEndian::writeUInt16(out, value->getInt2());
      break;
    case AttributeType::Int4:
      LittleEndian::writeInt32(out, value->getInt4());
      break;
    case AttributeType::Int8:
      LittleEndian::writeInt64(out, value->getInt8());
      break;
    case AttributeType::Float4:
      LittleEndian::writeFloat32(out, value->getFloat4());
      break;
    case AttributeType::Float8:
      LittleEndian::writeFloat64(out, value->getFloat8());
      break;
    case AttributeType::Color:
      LittleEndian::writeUInt24(out, value->getColor());
      break;
  }
}

// ---- PointAttribute

PointAttribute::PointAttribute(const String& name, const String& description, int type,
                               AttributeValue* defaultValue)
    : name_(name), description_(description), type_(type), defaultValue_(nullptr) {
  // Ownership is taken before anything can raise. The destructor does not run for an object whose
  // constructor raises, so this local pointer is what frees a mismatched default.
  std::unique_ptr<AttributeValue> value(
      defaultValue != nullptr ? defaultValue : AttributeValue::createDefault(type));
  if (value->getType() != type) {
    Assert::fail(u"Default value " + value->toString() + u" does not match attribute type " +
                 Strings::fromInt(type));
  }
  defaultValue_ = value.release();
  // Reported last, so a construction that raises makes no created call without its matching
  // deleted call.
  ClassRegistry::created(u"PointAttribute");
}

PointAttribute::~PointAttribute() {
  delete defaultValue_;
  delete minValue_;
  delete maxValue_;
  ClassRegistry::deleted(u"PointAttribute");
}

bool PointAttribute::hasName(const String& name) const {
  if (Strings::isNull(name)) return false;
  return Strings::equalsIgnoreCase(name, name_);
}

// Gives a boolean a whole byte, the size of one value encoded alone; the packing of eight to a
// byte is applied in getByteSizeLong.
int PointAttribute::getTypeByteSize(int type) {
  switch (type) {
    case AttributeType::Boolean:
    case AttributeType::Int1:
      return 1;
    case AttributeType::Int2:
      return 2;
    case AttributeType::Int4:
    case AttributeType::Float4:
      return 4;
    case AttributeType::Int8:
    case AttributeType::Float8:
      return 8;
    case AttributeType::Color:
      return 3;
    default:
      return 0;
  }
}

int PointAttribute::getTypeByteSize() const { return getTypeByteSize(type_); }

// The product is formed as an ALong and narrowed only at the end. 300,000,000 float8 values need
// 2,400,000,000 bytes, more than an int can hold, so counts of that order need getByteSizeLong.
int PointAttribute::getByteSize(int count) const { return getByteSizeLong(ALong(count)).toInt(); }

ALong PointAttribute::getByteSizeLong(ALong count) const {
  if (!count.isPositive()) return ALong(0);
  // Rounds up to whole bytes: 8 booleans give 7 / 8 + 1 = 1 byte, 9 give 8 / 8 + 1 = 2. The count
  // is at least 1 here, as zero and negative counts have already returned 0.
  if (type_ == AttributeType::Boolean) return count.subInt(1).divInt(8).addInt(1);
  return count.mulInt(getTypeByteSize(type_));
}

void PointAttribute::setMinValue(AttributeValue* value) {
  // Takes ownership of the new value; null just drops the old one. The comparison keeps a call
  // with the current pointer from deleting the object it is about to keep.
  if (value != minValue_) delete minValue_;
  minValue_ = value;
}

void PointAttribute::setMaxValue(AttributeValue* value) {
  // The maximum has to be a different object from the minimum, because the destructor deletes
  // both.
  if (value != maxValue_) delete maxValue_;
  maxValue_ = value;
}

PointAttribute* PointAttribute::copy(const String& description) const {
  // The default is duplicated because each attribute deletes its own. Minimum, maximum, index and
  // the standard flag are not carried over: the copy starts with null, null, -1 and false.
  return new PointAttribute(name_, description, type_, defaultValue_->copy());
}

String PointAttribute::toString() const {
  // The default appears in its full bracketed form, for example
  // default=[AttributeValue:type=int1,value=0].
  return u"[PointAttribute:name='" + name_ + u"',type=" + getTypeName(type_) + u",default=" +
         defaultValue_->toString() + u"]";
}

String PointAttribute::getTypeName(int type) {
  static const char16_t* const kNames[] = {u"boolean", u"int1",   u"int2",   u"int4",
                                           u"int8",    u"float4", u"float8", u"color"};
  if (type < 1) return u"none";
  if (type > 8) return Strings::fromInt(type);
  // The table follows the order of the type numbers and starts at 1, so type 3 reads entry 2,
  // int2.
  return kNames[type - 1];
}

int PointAttribute::indexOf(const AList<PointAttribute*>* attributes, const String& name) {
  if (attributes == nullptr || Strings::isNull(name)) return -1;
  const auto& all = attributes->elements();
  for (size_t i = 0; i < all.size(); ++i) {
    // Where names differ only in case, the earlier attribute wins. List entries must not be null,
    // as each one examined is dereferenced.
    if (all[i]->hasName(name)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace halvorn_pointcloud_model
