/*
 * Finds the version block inside a file by searching its bytes for the block's key, without
 * parsing the file's own format. A caller asks for the size, has the block copied into a buffer of
 * at least that size, and then queries the copy for its fixed value. The size and copy calls each
 * read the whole file again, so they share no state.
 */
#include <kovrane/platform/version_info.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <kovrane/platform/env.h>

namespace platform {
namespace {

constexpr char16_t kKey[] = u"VS_VERSION_INFO";
constexpr size_t kKeyBytes = sizeof(kKey);  // with its null: 32
constexpr size_t kHeaderBytes = 6;          // length, value length, type
// The value starts at the next multiple of 4 after header and key: 6 + 32 = 38, and (38 + 3) & ~3
// = 40.
constexpr size_t kValueOffset = (kHeaderBytes + kKeyBytes + 3) & ~size_t{3};  // 40

// Low byte first, whatever the host's order: the bytes 34 12 give 0x1234. Reading by bytes also
// needs no alignment.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool ReadWholeFile(std::u16string_view path, std::vector<uint8_t>* bytes) {
  std::unique_ptr<File> file;
  if (!Env::Default()
           ->OpenFile(path, FileAccess::kRead, FileDisposition::kOpenExisting, &file)
           .ok())
    return false;
  uint8_t buffer[65536];
  size_t got = 0;
  while (true) {
    if (!file->Read(buffer, sizeof buffer, &got).ok()) return false;
    // A successful read of zero bytes marks the end of the file; shorter reads before it are
    // simply appended.
    if (got == 0) return true;
    bytes->insert(bytes->end(), buffer, buffer + got);
  }
}

// The offset and length of the first well-formed version block of `bytes`.
bool FindBlock(const std::vector<uint8_t>& bytes, size_t* offset, size_t* length) {
  // The key as bytes, low byte first, so that the search can match at odd offsets too.
  uint8_t key[kKeyBytes];
  for (size_t i = 0; i < kKeyBytes / 2; ++i) {
    key[2 * i] = static_cast<uint8_t>(kKey[i] & 0xFF);
    key[2 * i + 1] = static_cast<uint8_t>(kKey[i] >> 8);
  }
  const uint8_t* data = bytes.data();
  const size_t size = bytes.size();
  // Starting at 6 leaves room for the header in front of a match. After a rejected match the
  // search goes on one byte further.
  for (size_t at = kHeaderBytes; at + kKeyBytes <= size; ++at) {
    at = std::search(bytes.begin() + at, bytes.end(), key, key + kKeyBytes) - bytes.begin();
    // Without a match std::search gives the end, so `at` equals size and the loop stops.
    if (at + kKeyBytes > size) break;
    const size_t start = at - kHeaderBytes;
    const size_t blockLength = Read16(data + start);
    const size_t valueLength = Read16(data + start + 2);
    const uint16_t type = Read16(data + start + 4);
    // The key may also occur as plain data, so the header must agree with itself and the block
    // must end within the file before it is accepted.
    if (type == 0 && valueLength >= sizeof(FixedFileInfo) &&
        blockLength >= kValueOffset + valueLength && start + blockLength <= size) {
      *offset = start;
      *length = blockLength;
      return true;
    }
  }
  return false;
}

}  // namespace

uint32_t GetFileVersionInfoSize(std::u16string_view path) {
  std::vector<uint8_t> bytes;
  size_t offset = 0;
  size_t length = 0;
  if (!ReadWholeFile(path, &bytes) || !FindBlock(bytes, &offset, &length)) return 0;
  return static_cast<uint32_t>(length);
}

bool GetFileVersionInfo(std::u16string_view path, uint32_t size, void* data) {
  std::vector<uint8_t> bytes;
  size_t offset = 0;
  size_t length = 0;
  // A larger buffer is accepted, but only `length` bytes of it are written.
  if (data == nullptr || !ReadWholeFile(path, &bytes) || !FindBlock(bytes, &offset, &length) ||
      size < length)
    return false;
  std::memcpy(data, bytes.data() + offset, length);
  return true;
}

bool VerQueryValue(const void* block, std::u16string_view subBlock, const void** value,
                   uint32_t* length) {
  // Only the root query, a single backslash, is answered. The block's size is not passed in, so
  // `block` must point to a whole block; the value returned points into it and lives no longer
  // than it does.
  if (block == nullptr || value == nullptr || length == nullptr || subBlock != u"\\") return false;
  const uint8_t* data = static_cast<const uint8_t*>(block);
  const uint16_t valueLength = Read16(data + 2);
  if (valueLength < sizeof(FixedFileInfo) || Read16(data) < kValueOffset + valueLength)
    return false;
  *value = data + kValueOffset;
  *length = valueLength;
  return true;
}

}  // namespace platform
