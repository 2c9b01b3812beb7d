// Expanding the search paths of a batch into import files.
#include <algorithm>
#include <string>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/folder_walk.h>
#include <kovrane/platform/shell_paths.h>
#include <kovrane/rmz_formats/import_batch.h>
#include "batch_text.h"

namespace zt_formats {

namespace {

using internal::JoinPath;

// Every file below `folder` (depth first, in listing order) whose extension (the text after the
// last "." of its name, the whole name when it has none) is `wanted`, case counting. Names that
// begin with "." are skipped; links to folders are not followed. A folder that cannot be listed
// ends the scan.
platform::Status ScanFolder(const WString& folder, const std::u16string& wanted,
                            std::vector<ScanInfo>& out) {
  platform::FolderWalk walk(
      platform::FolderLinks::kSkip,
      [](std::u16string_view path, std::vector<platform::FolderEntry>* entries) {
        return platform::FindMatchingEntries(platform::Env::Current(), JoinPath(path, u"*.*"),
                                             entries);
      });
  platform::Status status = walk.Enter(folder);
  const platform::FolderEntry* entry = nullptr;
  std::u16string_view in;
  while (status.ok() && walk.Next(&entry, &in)) {
    if (entry->name.empty() || entry->name.front() == u'.') continue;
    const WString path = JoinPath(in, entry->name);
    if (entry->attributes.isFolder) {
      status = walk.Enter(path, entry->attributes);
      continue;
    }
    const size_t dot = entry->name.rfind(u'.');
    const std::u16string_view extension = dot == std::u16string::npos
                                              ? std::u16string_view(entry->name)
                                              : std::u16string_view(entry->name).substr(dot + 1);
    if (extension == wanted) {
      ScanInfo scan;
      scan.setFilename(path.c_str());
      out.push_back(scan);
    }
  }
  return status;
}

}  // namespace

void ImportBatch::extractFilesFromPath(const WString& searchPath) {
  // Forward slashes separate as backslashes do, so a POSIX path names the same folder.
  WString path(searchPath);
  std::replace(path.begin(), path.end(), u'/', u'\\');
  const size_t lastDot = path.rfind(u'.');
  const bool threeLetterExtension = lastDot != WString::npos && lastDot + 4 == path.size();

  if (!recursiveSearch_ || threeLetterExtension) {
    const size_t separator = path.rfind(u'\\');
    const WString folder =
        separator == WString::npos ? WString() : WString(path.substr(0, separator));
    std::vector<platform::FolderEntry> entries;
    platform::FindMatchingEntries(platform::Env::Current(), path, &entries);
    for (const platform::FolderEntry& entry : entries) {
      addImportFile(JoinPath(folder, entry.name).c_str());
    }
    return;
  }

  std::u16string start(path);
  const size_t extension = platform::PathFindExtension(start);
  const std::u16string wanted = extension < start.size() ? start.substr(extension + 1) : u"";
  platform::PathRemoveFileSpec(start);
  std::vector<ScanInfo> found;
  ScanFolder(WString(start), wanted, found);
  importFiles_.insert(importFiles_.end(), found.begin(), found.end());
}

}  // namespace zt_formats
