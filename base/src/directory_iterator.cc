#include "base/directory_iterator.h"

#include <cstdint>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "base/allocator.h"
#include "platform/folder_walk.h"
#include "find_files.h"

namespace {

constexpr int kEnd = static_cast<int>(KovraneStatus::ERROR);

template <typename T, typename... Args>
T* NewWithBaseAllocator(Args&&... args) {
  return new (kovraneAllocator_new(sizeof(T))) T(static_cast<Args&&>(args)...);
}

template <typename T>
void DeleteWithBaseAllocator(T* p) {
  if (p == nullptr) return;
  p->~T();
  kovraneAllocator_delete(p, sizeof(T));
}

}  // namespace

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
  state_->atEnd = !state_->search.First(pattern.c_str(), state_->data);
}

KvDirectoryIterator::~KvDirectoryIterator() { DeleteWithBaseAllocator(state_); }

int KvDirectoryIterator::GetCurrentEntry(KvFileName& name, bool& isFolder, bool fullPath) {
  if (state_->atEnd) return kEnd;
  isFolder = (state_->data.attributes & kvfind::kAttributeFolder) != 0;
  name.BuildName(nullptr, fullPath ? state_->folder.c_str() : nullptr,
                 state_->data.fileName.c_str(), nullptr);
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
// folder.
platform::Status ListForWalk(std::u16string_view folder, std::vector<platform::FolderEntry>* out) {
  KvFileName item;
  item.assign(folder);
  item.AppendToPath(u"*");
  WString pattern;
  if (KvFileName::FixPathName(pattern, item.c_str(), true) != KvFileNameStatus::Ok) {
    return platform::Status::Ok();
  }
  WString device, directory;
  KvFileName::ParseName(&device, &directory, nullptr, nullptr, pattern.c_str());
  kvfind::FindSearch search;
  kvfind::FindData data;
  for (bool more = search.First(pattern.c_str(), data); more; more = search.Next(data)) {
    KvFileName name;
    name.BuildName(device.c_str(), directory.c_str(), data.fileName.c_str(), nullptr);
    platform::FolderEntry entry;
    entry.name = std::move(name);
    entry.attributes.isFolder = (data.attributes & kvfind::kAttributeFolder) != 0;
    entry.attributes.isLink = data.isLink;
    out->push_back(std::move(entry));
  }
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
  WString device;
  WString directory;

  SearchNode(const WString& searchItem, bool walkFolders) : recurse(walkFolders), item(searchItem) {
    if (KvFileName::FixPathName(pattern, item.c_str(), true) != KvFileNameStatus::Ok) {
      pattern.clear();
    }
    KvFileName::ParseName(&device, &directory, nullptr, nullptr, pattern.c_str());
    atEnd = pattern.empty() || !search.First(pattern.c_str(), data);
  }

  void Advance() {
    if (!atEnd && !search.Next(data)) atEnd = true;
  }

  KvFileName FullName() const {
    KvFileName name;
    name.BuildName(device.c_str(), directory.c_str(), data.fileName.c_str(), nullptr);
    return name;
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
      if (!recurse || !isFolder) {
        name = FullName();
        Advance();
        return true;
      }
      platform::FileAttributes attributes;
      attributes.isFolder = true;
      attributes.isLink = data.isLink;
      walk.Enter(FullName(), attributes);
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
    if (current_->NextName(name)) return KovraneStatus::SUCCESS;
  }
}
