#include "data_sources/cache_copy.h"

#include <utf8.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <iterator>

#include "logging/logger.h"

namespace {

constexpr char kMark[8] = {'K', 'v', 'C', 'o', 'p', 'y', '0', '2'};
// The mark, the byte count and the CRC-32.
constexpr size_t kFixedSize = sizeof kMark + 8 + 4;

std::atomic<bool> g_warned{false};

void putLittleEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

uint64_t getLittleEndian(const char* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t{static_cast<uint8_t>(in[i])} << (8 * i);
  return value;
}

uint32_t checksum(const uint8_t* content, size_t size) {
  return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), content, size));
}

// The UTF-8 form of a well-formed name; false for a lone surrogate.
bool nameBytes(std::u16string_view name, std::string& out) {
  try {
    utf8::utf16to8(name.begin(), name.end(), std::back_inserter(out));
    return true;
  } catch (const utf8::exception&) {
    return false;
  }
}

}  // namespace

std::string CacheCopy::record(const uint8_t* content, size_t size, std::u16string_view objectName) {
  std::string name;
  if (!nameBytes(objectName, name)) return std::string();
  std::string out(kMark, sizeof kMark);
  putLittleEndian(out, size, 8);
  putLittleEndian(out, checksum(content, size), 4);
  return out + name;
}

bool CacheCopy::matches(std::string_view record, const uint8_t* content, size_t size,
                        std::u16string_view objectName) {
  if (record.size() < kFixedSize || std::memcmp(record.data(), kMark, sizeof kMark) != 0) {
    return false;
  }
  if (getLittleEndian(record.data() + 8, 8) != size) return false;
  std::string name;
  if (!nameBytes(objectName, name) || record.substr(kFixedSize) != name) return false;
  return getLittleEndian(record.data() + 16, 4) == checksum(content, size);
}

void CacheCopy::warnNoRecords(std::u16string_view path) {
  if (g_warned.exchange(true)) return;
  const std::u16string shown(path);
  NativeLogging::LoggingManager::GetLogger(kLogNamespace)
      ->WarningPrintf(
          u"The file system of the cache copy %ls keeps no extended attributes: no "
          u"copy in it can be checked, so none is written there or served",
          shown.c_str());
}
