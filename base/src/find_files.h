// The Windows directory search (FindFirstFileExW / FindNextFileW) over the platform's folder
// listing: a pattern is a folder followed by a last component that may hold "*" and "?".
#pragma once

#include <cstddef>
#include <cstdint>

#include <vector>

#include <kovrane/base/strings.h>
#include <kovrane/platform/env.h>

namespace kvfind {

constexpr uint32_t kAttributeFolder = 0x10;

// One entry, as the Windows find data carries it.
struct FindData {
  uint32_t attributes = 0;  // kAttributeFolder for a folder or a link to one
  bool isLink = false;
  WString fileName;
};

// One search, as platform::FindMatchingKinds finds: entries sorted as NTFS lists them, without
// "." and ".."; a last component without wildcards is that one entry, looked up ignoring case
// when no entry has the exact name. Names the listing could not carry are logged.
class FindSearch {
 public:
  // Starts the search; false (an invalid handle) when the folder cannot be listed or nothing
  // matches. On success `data` is the first entry.
  bool First(const WChar* pattern, FindData& data);
  // The next entry; false at the end.
  bool Next(FindData& data);
  bool IsValid() const { return valid_; }

 private:
  platform::FolderKinds found_;
  size_t index_ = 0;
  bool valid_ = false;
};

}  // namespace kvfind
