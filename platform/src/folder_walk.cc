#include "platform/folder_walk.h"

#include <utility>

namespace platform {

FolderWalk::FolderWalk(FolderLinks links, Lister lister, Admission admit)
    : links_(links), lister_(std::move(lister)), admit_(std::move(admit)) {}

Status FolderWalk::Enter(std::u16string_view folder) {
  if (links_ == FolderLinks::kFollowOnce) {
    FileIdentity identity;
    if (!GetFileIdentity(folder, &identity) || !entered_.insert(identity).second) return Status();
  }
  if (admit_ && !admit_(folder)) return Status();
  Level level;
  level.folder.assign(folder);
  if (Status s = lister_(folder, &level.entries); !s) return s;
  levels_.push_back(std::move(level));
  return Status();
}

Status FolderWalk::Enter(std::u16string_view folder, const FileAttributes& attributes) {
  if (attributes.isLink && links_ == FolderLinks::kSkip) return Status();
  return Enter(folder);
}

bool FolderWalk::Next(const FolderEntry** entry, std::u16string_view* folder) {
  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (level.next < level.entries.size()) {
      *entry = &level.entries[level.next++];
      *folder = level.folder;
      return true;
    }
    levels_.pop_back();
  }
  return false;
}

}  // namespace platform
