#include "find_files.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/directory_iterator.h"
#include "base_log.h"
#include "platform/shell_paths.h"

namespace kvfind {
namespace {

using View = std::u16string_view;

FindData ToFindData(const platform::FolderEntry& entry) {
  FindData data;
  data.attributes = entry.attributes.isFolder ? kAttributeFolder : 0;
  data.isLink = entry.attributes.isLink;
  data.size = entry.attributes.size;
  data.created = entry.attributes.created;
  data.accessed = entry.attributes.accessed;
  data.written = entry.attributes.written;
  data.fileName.assign(entry.name);
  return data;
}

void LogSkippedNames(const std::vector<std::string>& skippedHostNames, std::u16string_view pattern) {
  if (skippedHostNames.empty()) return;
  View folder, name;
  platform::SplitFindPattern(pattern, &folder, &name);
  const WString folderText = folder.empty() ? WString(u".") : WString(folder);
  for (const std::string& hostName : skippedHostNames) {
    base_log::Printf("KvDirectoryIterator", base_log::kWarning,
                     "Folder entry \"%s\" in \"%ls\" skipped: its name cannot be carried",
                     KvPrintableHostName(hostName).c_str(), folderText.c_str());
  }
}

}  // namespace

bool FindSearch::First(const WChar* pattern, FindData& data) {
  valid_ = false;
  entries_.clear();
  index_ = 0;
  const View text = pattern == nullptr ? View() : View(pattern);
  std::vector<std::string> skippedHostNames;
  const platform::Status status =
      platform::FindMatchingEntries(platform::Env::Default(), text, &entries_, &skippedHostNames);
  LogSkippedNames(skippedHostNames, text);
  if (!status.ok() || entries_.empty()) return false;
  valid_ = true;
  data = ToFindData(entries_.front());
  return true;
}

bool FindSearch::Next(FindData& data) {
  if (!valid_ || index_ + 1 >= entries_.size()) return false;
  data = ToFindData(entries_[++index_]);
  return true;
}

}  // namespace kvfind
