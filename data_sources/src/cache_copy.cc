#include "data_sources/cache_copy.h"

#include <zlib.h>

#include <cstring>

namespace {

constexpr char kMark[8] = {'K', 'v', 'C', 'o', 'p', 'y', '0', '1'};

void putLittleEndian(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t getLittleEndian(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t{in[i]} << (8 * i);
  return value;
}

uint32_t checksum(const uint8_t* content, size_t size) {
  return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), content, size));
}

}  // namespace

std::vector<uint8_t> CacheCopy::record(const uint8_t* content, size_t size,
                                       std::u16string_view objectName) {
  std::vector<uint8_t> out;
  out.reserve(objectName.size() * 2 + kFixedRecordSize);
  for (char16_t unit : objectName) putLittleEndian(out, unit, 2);
  putLittleEndian(out, objectName.size() * 2, 4);
  putLittleEndian(out, checksum(content, size), 4);
  putLittleEndian(out, size, 8);
  out.insert(out.end(), kMark, kMark + sizeof kMark);
  return out;
}

bool CacheCopy::takeObject(std::vector<uint8_t>& bytes, size_t from,
                           std::u16string_view objectName) {
  if (from > bytes.size()) return false;
  const size_t total = bytes.size() - from;
  const size_t nameBytes = objectName.size() * 2;
  if (total < kFixedRecordSize + nameBytes) return false;
  const uint8_t* end = bytes.data() + bytes.size();
  if (std::memcmp(end - sizeof kMark, kMark, sizeof kMark) != 0) return false;
  const uint64_t size = getLittleEndian(end - 16, 8);
  const uint64_t crc = getLittleEndian(end - 20, 4);
  if (getLittleEndian(end - 24, 4) != nameBytes) return false;
  if (size != total - kFixedRecordSize - nameBytes) return false;
  const uint8_t* name = end - kFixedRecordSize - nameBytes;
  for (size_t i = 0; i < objectName.size(); ++i) {
    if (getLittleEndian(name + 2 * i, 2) != objectName[i]) return false;
  }
  const uint8_t* content = bytes.data() + from;
  if (checksum(content, static_cast<size_t>(size)) != crc) return false;
  bytes.resize(from + static_cast<size_t>(size));
  return true;
}
