/*
 * Runs a directory search as one snapshot: First asks the platform for the matches, keeps them in
 * found_ and hands out entry 0, and Next then steps index_ through the stored list without asking
 * the platform again. Next returns false until a First has succeeded.
 */
#include "find_files.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kovrane/base/directory_iterator.h>
#include <kovrane/platform/shell_paths.h>
#include "base_log.h"

namespace kvfind {
namespace {

using View = std::u16string_view;

void ToFindData(const platform::FolderKinds& found, size_t index, FindData& data) {
  const platform::FolderKinds::Entry& entry = found.entries[index];
  data.attributes = entry.isFolder ? kAttributeFolder : 0;
  data.isLink = entry.isLink;
  data.fileName.assign(found.NameOf(entry));
}

void LogSkippedNames(const std::vector<std::string>& skippedHostNames,
                     std::u16string_view pattern) {
  if (skippedHostNames.empty()) return;
  View folder, name;
  platform::SplitFindPattern(pattern, &folder, &name);
  // An owned copy, because "%ls" needs terminated text and a view does not promise a terminator.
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
  index_ = 0;
  const View text = pattern == nullptr ? View() : View(pattern);
  std::vector<std::string> skippedHostNames;
  const platform::Status status =
      platform::FindMatchingKinds(platform::Env::Current(), text, &found_, &skippedHostNames);
  // Logged before the status check, so skipped names are reported even when the search then fails
  // or has no entries.
  LogSkippedNames(skippedHostNames, text);
  if (!status.ok() || found_.entries.empty()) return false;
  valid_ = true;
  ToFindData(found_, 0, data);
  return true;
}

bool FindSearch::Next(FindData& data) {
  // At the end index_ stays on the last entry, so further calls keep returning false and leave
  // data untouched. With 3 entries, Next succeeds from index_ 0 and 1 and fails at 2.
  if (!valid_ || index_ + 1 >= found_.entries.size()) return false;
  ToFindData(found_, ++index_, data);
  return true;
}

}  // namespace kvfind
