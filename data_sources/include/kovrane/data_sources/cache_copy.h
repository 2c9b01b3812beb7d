// What a cache copy must carry to be trusted, and where it is kept. The copy's file holds the
// object's bytes and nothing else; its record lives beside them, in the extended attribute
// "user.strevalo.copy" of the file: the mark "KvCopy02", then, little-endian, the byte count
// (64 bits) and the CRC-32 of the bytes (32 bits), then the object's full name in UTF-8 up to the
// end of the value. The writer sets it on the temporary file before that takes the copy's name;
// the reader takes it from the file it opened, so record and bytes are always one file's.
//
// A copy whose bytes were found to match its record is trusted while its file stays at the
// version it had (platform::FileVersion): later reads of it compute no CRC-32 again. Only a
// version whose change time lies two seconds back is trusted so: a change of the file after the
// check then gives it a later change time, so another version, which is checked again.
//
// A file of another user, or one without a record that matches its bytes and the object read (a
// copy cut short or changed, one written by an older library with its record at its end, the
// copy of another object whose name leads to the same file), is no copy of the object: the read
// misses and the download replaces it. On a file system that keeps no extended attributes no copy
// is written or served, and the first time this is met the process logs one warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {
struct FileVersion;
}

class CacheCopy {
 public:
  // The extended attribute that holds a copy's record.
  static constexpr char kAttributeName[] = "user.strevalo.copy";
  // The logger namespace of the warning.
  static constexpr char kLogNamespace[] = "Zumbrel::StrevaloCache";

  // The record of the `size` bytes at `content` as the copy of `objectName`; empty when the name
  // is no well-formed UTF-16 (a lone surrogate), which no record keeps apart from others.
  static std::string record(const uint8_t* content, size_t size, std::u16string_view objectName);

  // True when `record` is the record of the `size` bytes at `content` as the copy of
  // `objectName`.
  static bool matches(std::string_view record, const uint8_t* content, size_t size,
                      std::u16string_view objectName);
  // As matches, for the bytes read from a file that was at `version` once they were read (a
  // change while they were read gives it another): a version found to match before is not
  // checked again, and one that matches now is kept for later reads when its change time lies
  // two seconds back on the clock (see above).
  static bool matchesFile(const platform::FileVersion& version, std::string_view record,
                          const uint8_t* content, size_t size, std::u16string_view objectName);

  // True when a file at `version` with `record` was found to match before and is trusted so
  // (see above): its bytes read at that version need no CRC-32, and the record it holds is still
  // `record` (a change of either gives the file another version).
  static bool isTrusted(const platform::FileVersion& version, std::string_view record);

  // Logs once per process, at WARNING, that the file system holding the copy `path` keeps no
  // extended attributes, so its copies can be neither checked nor served.
  static void warnNoRecords(std::u16string_view path);
};
