// Folder iteration: KvDirectoryIterator walks the entries of one folder; KvFileListIterator walks
// the file names that a list of wildcard paths separated by ";" matches, optionally descending
// into the folders they match.
//
// Entries come in the order NTFS lists them (ordinal after upper-casing each UTF-16 unit); "."
// and ".." are never reported; hidden entries are. A link to a folder counts as a folder. Names
// that the host allows but the system cannot carry are left out. Iterators are single-thread
// objects; entries added or removed during a walk may or may not be reported.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>
#include <string>
#include <string_view>

#include <kovrane/base/file_name.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>

class KvDirectoryIterator {
 public:
  // Starts the search of the folder's entries. A folder that does not exist or cannot be listed
  // gives an iterator that is at its end from the start.
  explicit KvDirectoryIterator(KvFileName const& folder);
  ~KvDirectoryIterator();
  KvDirectoryIterator(const KvDirectoryIterator&) = delete;
  KvDirectoryIterator& operator=(const KvDirectoryIterator&) = delete;

  // 0 while there is a current entry: `name` is the entry (the folder, one separator and the
  // entry's name when fullPath is true, else the name alone, normalised) and isFolder tells
  // whether it is a folder or a link to one. An entry whose full path cannot be formed (too long
  // for a file name, see KvFileName::BuildEntryName) gives an empty `name` and an error line.
  // 0x8000 at the end, outputs untouched. May be called repeatedly for the same entry.
  int GetCurrentEntry(KvFileName& name, bool& isFolder, bool fullPath);
  // Steps to the next entry: 0 when there is one, 0x8000 at the end (and from then on).
  int ToNext();

 private:
  struct State;
  State* state_;
};

class KvFileListIterator {
 public:
  // `list`: wildcard paths separated by ";" (empty items are skipped). With `recurse`, matched
  // folders are walked at every depth (all their entries, whatever the pattern) instead of being
  // reported; links to folders are neither walked nor reported then. An entry whose path cannot
  // be formed (see KvFileName::BuildEntryName) is left out with an error line.
  KvFileListIterator(const WChar* list, bool recurse)
      : current_(nullptr), list_(list), position_(0), recurse_(recurse) {}
  ~KvFileListIterator();
  KvFileListIterator(const KvFileListIterator&) = delete;
  KvFileListIterator& operator=(const KvFileListIterator&) = delete;

  // SUCCESS with `name` set to the next matched name; ERROR once the list is used up (and on
  // every later call).
  KovraneStatus GetNextFileName(KvFileName& name);

 private:
  struct SearchNode;

  SearchNode* current_;
  WString list_;
  uint64_t position_;  // where the next item starts; all bits set once no item is left
  bool recurse_;
};

// A host file name for a log line: control bytes, bytes of 0x7F and above, backslash and double
// quote as "\xNN", so that the text is printable ASCII whatever the bytes were.
std::string KvPrintableHostName(std::string_view hostName);

namespace KovraneR0200 {
using ::KvDirectoryIterator;
using ::KvFileListIterator;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
