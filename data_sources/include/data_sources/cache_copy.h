// The form of a cache copy on disk: the object's bytes, then a record of whose copy it is and
// that it is whole. The record is the object's full name (its UTF-16 units), then, little-endian,
// the name's byte count (32 bits), the CRC-32 of the object's bytes (32 bits) and their count
// (64 bits), and last the mark "KvCopy01". A file that does not end so (a copy cut short, one
// written by an older library, the copy of another object whose name leads to the same file) is
// no copy of the object: the read misses and the download replaces it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class CacheCopy {
 public:
  // Bytes of the record besides the name.
  static constexpr size_t kFixedRecordSize = 24;

  // The record that follows the `size` bytes at `content` in the copy of `objectName`.
  static std::vector<uint8_t> record(const uint8_t* content, size_t size,
                                     std::u16string_view objectName);

  // When bytes[from, end) is a whole copy of `objectName`: the record is dropped, so that the
  // object's bytes end the vector, and the result is true. Otherwise the bytes stay as they are
  // and the result is false.
  static bool takeObject(std::vector<uint8_t>& bytes, size_t from, std::u16string_view objectName);
};
