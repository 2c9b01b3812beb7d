// Attribute values in the bytes AttributeValue::write gives them (little-endian, a float's own
// bits, a colour in three bytes), for the writer's hot loops.
#pragma once

#include <bit>
#include <cstdint>

#include "halvorn_pointcloud_model/attributes.h"

namespace halvorn_pointcloud_format_tzv {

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

}  // namespace halvorn_pointcloud_format_tzv
