// Attribute values in the bytes AttributeValue::write gives them (little-endian, a float's own
// bits, a colour in three bytes), and back as AttributeValue::readFromBuffer reads them, for the
// writer's hot loops.
#pragma once

#include <bit>
#include <cstdint>

#include <kovrane/halvorn_pointcloud_model/attributes.h>

namespace halvorn_pointcloud_format_tzv {

// The float stored little-endian at `at`, as a record's coordinates are.
inline float floatAt(const uint8_t* at) {
  return std::bit_cast<float>(static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                              static_cast<uint32_t>(at[2]) << 16 |
                              static_cast<uint32_t>(at[3]) << 24);
}

// Writes the value with the attribute's type at `at` and returns the bytes written; an unknown
// type raises "Cannot write attribute value type <n>" before writing anything.
inline int encodeAttributeValue(uint8_t* at, int type,
                                const halvorn_pointcloud_model::AttributeValue* value) {
  using halvorn_pointcloud_model::AttributeType;
  auto put = [at](uint64_t bits, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(bits >> (8 * i));
    return bytes;
  };
  switch (type) {
    case AttributeType::Boolean:
      return put(value->getBoolean() ? 1 : 0, 1);
    case AttributeType::Int1:
      return put(static_cast<uint32_t>(value->getInt1()), 1);
    case AttributeType::Int2:
      return put(static_cast<uint32_t>(value->getInt2()), 2);
    case AttributeType::Int4:
      return put(static_cast<uint32_t>(value->getInt4()), 4);
    case AttributeType::Int8:
      return put(static_cast<uint64_t>(value->getInt8().value()), 8);
    case AttributeType::Float4:
      return put(std::bit_cast<uint32_t>(value->getFloat4()), 4);
    case AttributeType::Float8:
      return put(std::bit_cast<uint64_t>(value->getFloat8()), 8);
    case AttributeType::Color:
      return put(static_cast<uint32_t>(value->getColor()), 3);
    default:
      halvorn_pointcloud_model::AttributeValue::write(nullptr, type, value);
      return 0;
  }
}

// Reads the value of the type stored at `at` into `value`, as AttributeValue::readFromBuffer does;
// an unknown type raises "Cannot read attribute value type <n>" before reading anything.
inline void decodeAttributeValue(const uint8_t* at, int type,
                                 halvorn_pointcloud_model::AttributeValue* value) {
  using halvorn_pointcloud_model::AttributeType;
  auto get = [at](int bytes) {
    uint64_t bits = 0;
    for (int i = 0; i < bytes; ++i) bits |= static_cast<uint64_t>(at[i]) << (8 * i);
    return bits;
  };
  switch (type) {
    case AttributeType::Boolean:
      value->setBoolean(at[0] != 0);
      break;
    case AttributeType::Int1:
      value->setInt1(at[0]);
      break;
    case AttributeType::Int2:
      value->setInt2(static_cast<int>(get(2)));
      break;
    case AttributeType::Int4:
      value->setInt4(static_cast<int32_t>(static_cast<uint32_t>(get(4))));
      break;
    case AttributeType::Int8:
      value->setInt8(halvorn_system_runtime::ALong(static_cast<int64_t>(get(8))));
      break;
    case AttributeType::Float4:
      value->setFloat4(std::bit_cast<float>(static_cast<uint32_t>(get(4))));
      break;
    case AttributeType::Float8:
      value->setFloat8(std::bit_cast<double>(get(8)));
      break;
    case AttributeType::Color:
      value->setColor(static_cast<int>(get(3)));
      break;
    default: {
      halvorn_system_runtime::ABuffer none(0);
      halvorn_pointcloud_model::AttributeValue::readFromBuffer(&none, 0, type, value);
      break;
    }
  }
}

}  // namespace halvorn_pointcloud_format_tzv
