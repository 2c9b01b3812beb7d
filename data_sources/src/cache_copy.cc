#include <kovrane/data_sources/cache_copy.h>

#include <utf8.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

#include <kovrane/base/clock.h>
#include <kovrane/base/mutex.h>
#include <kovrane/logging/logger.h>
#include <kovrane/platform/env.h>

namespace {

constexpr char kMark[8] = {'K', 'v', 'C', 'o', 'p', 'y', '0', '2'};
// The mark, the byte count and the CRC-32.
constexpr size_t kFixedSize = sizeof kMark + 8 + 4;

std::atomic<bool> g_warned{false};

// How far back a version's change time must lie before the version is trusted: later than any
// step of a file system's clock (a second at the coarsest).
constexpr int64_t kSettledNanoseconds = 2'000'000'000;

// The versions of copies whose bytes matched their records, by file, with those records. Kept
// small: when full it is emptied, and the copies read next are checked again.
class CheckedCopies {
 public:
  bool contains(const platform::FileVersion& version, std::string_view record) {
    KvPlainLock guard(m_mutex);
    auto it = m_copies.find({version.device, version.inode});
    return it != m_copies.end() && it->second.first == version && it->second.second == record;
  }
  void add(const platform::FileVersion& version, std::string_view record) {
    KvPlainLock guard(m_mutex);
    if (m_copies.size() >= kMaxCopies) m_copies.clear();
    m_copies[{version.device, version.inode}] = {version, std::string(record)};
  }

 private:
  static constexpr size_t kMaxCopies = 4096;
  KvPlainMutex m_mutex;
  std::map<std::pair<uint64_t, uint64_t>, std::pair<platform::FileVersion, std::string>> m_copies
      KV_GUARDED_BY(m_mutex);
};

CheckedCopies& checkedCopies() {
  static CheckedCopies* copies = new CheckedCopies;  // used by reads until the process ends
  return *copies;
}

bool settled(const platform::FileVersion& version) {
  int64_t nowMs = 0;
  if (KvClock::Get().GetCurrentTimeUtc().ToUnixMilliseconds(nowMs) != KovraneStatus::SUCCESS) {
    return false;
  }
  return version.changed <= nowMs * 1'000'000 - kSettledNanoseconds;
}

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

namespace {

// True when `record` is the record of a copy of `size` bytes of `objectName`, its CRC-32 aside.
bool describes(std::string_view record, size_t size, std::u16string_view objectName) {
  if (record.size() < kFixedSize || std::memcmp(record.data(), kMark, sizeof kMark) != 0) {
    return false;
  }
  if (getLittleEndian(record.data() + 8, 8) != size) return false;
  std::string name;
  return nameBytes(objectName, name) && record.substr(kFixedSize) == name;
}

bool checksumMatches(std::string_view record, const uint8_t* content, size_t size) {
  return getLittleEndian(record.data() + 16, 4) == checksum(content, size);
}

}  // namespace

bool CacheCopy::matches(std::string_view record, const uint8_t* content, size_t size,
                        std::u16string_view objectName) {
  return describes(record, size, objectName) && checksumMatches(record, content, size);
}

bool CacheCopy::matchesFile(const platform::FileVersion& version, std::string_view record,
                            const uint8_t* content, size_t size, std::u16string_view objectName) {
  // Another user who may write a folder of the cache could put a whole copy with its record
  // there: only this user's own files are copies.
  if (!version.mine || !describes(record, size, objectName)) return false;
  // A file that grew or shrank after the read is checked as it was read, and not kept.
  const bool whole = version.size == size;
  if (whole && checkedCopies().contains(version, record)) return true;
  if (!checksumMatches(record, content, size)) return false;
  if (whole && settled(version)) checkedCopies().add(version, record);
  return true;
}

bool CacheCopy::isTrusted(const platform::FileVersion& version, std::string_view record) {
  return version.mine && checkedCopies().contains(version, record);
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
