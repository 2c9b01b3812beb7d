/*
 * Lists folder contents through kvfind searches, in two ways. KvDirectoryIterator runs one search
 * over a folder and keeps a current entry that is read and stepped by separate calls.
 * KvFileListIterator takes a semicolon-separated list and builds one SearchNode at a time, which
 * yields the matches of its item and, when recursing, the files below matched folders through a
 * walk fed by ListForWalk. Full paths come from BuildEntryName, and an entry it refuses is logged.
 */
#include <kovrane/base/directory_iterator.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include <kovrane/base/allocator.h>
#include <kovrane/platform/folder_walk.h>
#include <kovrane/platform/shell_paths.h>
#include "base_log.h"
#include "find_files.h"

namespace {

// The end of the entries is reported with the general error code; a search that finds nothing to
// start with gives the same result.
constexpr int kEnd = static_cast<int>(KovraneStatus::ERROR);

template <typename T, typename... Args>
T* NewWithBaseAllocator(Args&&... args) {
  return new (kovraneAllocator_new(sizeof(T))) T(static_cast<Args&&>(args)...);
}

// Undoes NewWithBaseAllocator: placement new needs the destructor run by hand, and T must be the
// type that was created because its size is handed back to the allocator.
template <typename T>
void DeleteWithBaseAllocator(T* p) {
  if (p == nullptr) return;
  p->~T();
  kovraneAllocator_delete(p, sizeof(T));
}

// The entry `name` of `folder` has no path the walk can form.
void LogUnformedEntry(const WString& name, const WString& folder) {
  base_log::Printf("KvDirectoryIterator", base_log::kError,
                   u"Folder entry \"%ls\" in \"%ls\" skipped: its path is too long for a file name "
                   u"or cannot be formed",
                   name.c_str(), folder.c_str());
}

}  // namespace

// Escapes the backslash too, so the text stays unambiguous: a line feed becomes \x0A, while a
// literal \x0A becomes \x5Cx0A.
std::string KvPrintableHostName(std::string_view hostName) {
  std::string text;
  for (unsigned char c : hostName) {
    if (c < 0x20 || c >= 0x7F || c == '\\' || c == '"') {
      // Four characters and the terminator. Since c is unsigned, %02X cannot print a sign-extended
      // value of more than two digits.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      text += escape;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

// ---- KvDirectoryIterator

struct KvDirectoryIterator::State {
  kvfind::FindData data;
  kvfind::FindSearch search;
  bool atEnd = true;
  KvFileName folder;
};

KvDirectoryIterator::KvDirectoryIterator(KvFileName const& folder)
    : state_(NewWithBaseAllocator<State>()) {
  state_->folder = folder;
  WString pattern = folder;
  KvFileName::AppendSeparator(pattern);
  pattern += u'*';
  // The first entry is loaded here, so GetCurrentEntry works before any call of ToNext.
  state_->atEnd = !state_->search.First(pattern.c_str(), state_->data);
}

KvDirectoryIterator::~KvDirectoryIterator() { DeleteWithBaseAllocator(state_); }

// Reads without stepping, so repeated calls give the same entry. At the end both outputs stay
// untouched.
int KvDirectoryIterator::GetCurrentEntry(KvFileName& name, bool& isFolder, bool fullPath) {
  if (state_->atEnd) return kEnd;
  isFolder = (state_->data.attributes & kvfind::kAttributeFolder) != 0;
  if (!fullPath) {
    name.SetName(state_->data.fileName.c_str());  // as BuildName of the name alone
  } else if (!KvFileName::BuildEntryName(name, state_->folder.c_str(),
                                         state_->data.fileName.c_str())) {
    // The call still succeeds: isFolder is set and name is left empty, which is how a caller can
    // recognise the entry.
    LogUnformedEntry(state_->data.fileName, state_->folder);
  }
  return 0;
}

int KvDirectoryIterator::ToNext() {
  if (state_->atEnd) return kEnd;
  if (!state_->search.Next(state_->data)) {
    state_->atEnd = true;
    return kEnd;
  }
  return 0;
}

// ---- KvFileListIterator

namespace {

// The entries of the folder `folder` as a search for "<folder>\*" finds them, named with their
// folder; an entry whose path cannot be formed is left out.
platform::Status ListForWalk(std::u16string_view folder, std::vector<platform::FolderEntry>* out) {
  const WString folderText(folder);
  WString pattern = folderText;
  KvFileName::AppendSeparator(pattern);
  pattern += u'*';
  kvfind::FindSearch search;
  kvfind::FindData data;
  for (bool more = search.First(pattern.c_str(), data); more; more = search.Next(data)) {
    KvFileName name;
    if (!KvFileName::BuildEntryName(name, folderText.c_str(), data.fileName.c_str())) {
      LogUnformedEntry(data.fileName, folderText);
      continue;
    }
    platform::FolderEntry entry;
    entry.name = std::move(name);
    entry.attributes.isFolder = (data.attributes & kvfind::kAttributeFolder) != 0;
    entry.attributes.isLink = data.isLink;
    out->push_back(std::move(entry));
  }
  // A folder whose search finds nothing or cannot start counts as empty, not as a failed listing.
  return platform::Status::Ok();
}

}  // namespace

struct KvFileListIterator::SearchNode {
  // The folders matched by the item, walked when recursing; a link to a folder is not walked
  // (a link to an ancestor would never end).
  platform::FolderWalk walk{platform::FolderLinks::kSkip, ListForWalk};
  kvfind::FindSearch search;
  kvfind::FindData data;
  WString pattern;
  bool atEnd = true;
  bool recurse = false;
  WString item;
  WString folder;  // the pattern's folder part, as it stands there ("C:\d\"; empty for none)

  SearchNode(const WString& searchItem, bool walkFolders) : recurse(walkFolders), item(searchItem) {
    if (KvFileName::FixPathName(pattern, item.c_str(), true) != KvFileNameStatus::Ok) {
      // An empty pattern leaves atEnd set below, so an item that cannot be normalised yields no
      // names.
      pattern.clear();
    }
    std::u16string_view folderPart, namePart;
    platform::SplitFindPattern(pattern, &folderPart, &namePart);
    folder.assign(folderPart);
    atEnd = pattern.empty() || !search.First(pattern.c_str(), data);
  }

  void Advance() {
    if (!atEnd && !search.Next(data)) atEnd = true;
  }

  // The current entry with the pattern's folder; false (after the error line) when that path
  // cannot be formed.
  bool FullName(KvFileName& name) const {
    if (KvFileName::BuildEntryName(name, folder.c_str(), data.fileName.c_str())) return true;
    LogUnformedEntry(data.fileName, folder);
    return false;
  }

  // True with `name` set when the node produced a name; false when it has none left.
  bool NextName(KvFileName& name) {
    for (;;) {
      const platform::FolderEntry* entry = nullptr;
      std::u16string_view folder;
      while (walk.Next(&entry, &folder)) {
        if (entry->attributes.isFolder) {
          walk.Enter(entry->name, entry->attributes);
          continue;
        }
        name.assign(entry->name);
        return true;
      }
      if (atEnd) return false;
      const bool isFolder = (data.attributes & kvfind::kAttributeFolder) != 0;
      KvFileName full;
      // The path must be built before Advance overwrites data.
      const bool formed = FullName(full);
      if (!recurse || !isFolder) {
        Advance();
        if (!formed) continue;
        name = std::move(full);
        return true;
      }
      platform::FileAttributes attributes;
      attributes.isFolder = true;
      attributes.isLink = data.isLink;
      if (formed) walk.Enter(full, attributes);
      Advance();
    }
  }
};

KvFileListIterator::~KvFileListIterator() { DeleteWithBaseAllocator(current_); }

KovraneStatus KvFileListIterator::GetNextFileName(KvFileName& name) {
  if (current_ != nullptr && current_->NextName(name)) return KovraneStatus::SUCCESS;
  constexpr uint64_t kNoItemLeft = UINT64_MAX;
  for (;;) {
    DeleteWithBaseAllocator(current_);
    current_ = nullptr;
    if (position_ == kNoItemLeft) return KovraneStatus::ERROR;
    // position_ rests on the semicolon that ended the last item. For "a;;b" it is 1 after "a"; the
    // loop then skips to 3 and takes "b".
    size_t start = static_cast<size_t>(position_);
    while (start < list_.size() && list_[start] == u';') ++start;
    if (start >= list_.size()) {
      position_ = kNoItemLeft;
      return KovraneStatus::ERROR;
    }
    const size_t end = list_.find(u';', start);
    position_ = end == WString::npos ? kNoItemLeft : end;
    const WString item = list_.substr(start, end == WString::npos ? WString::npos : end - start);
    current_ = NewWithBaseAllocator<SearchNode>(item, recurse_);
    // An item without matches does not end the list; the loop drops its node and tries the next
    // item.
    if (current_->NextName(name)) return KovraneStatus::SUCCESS;
  }
}
