/*
 * Walks folder trees depth first without recursion, on a stack of listed folders. The caller
 * enters a root, takes entries from Next, and enters those it wants to descend into; a folder just
 * entered lies on top, so its entries come before the rest of its parent's. Links pass extra
 * checks before they are entered, and unless links are skipped, the identities of entered folders
 * are kept so that none is listed twice.
 */
#include <kovrane/platform/folder_walk.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

#include "posix_env.h"

namespace platform {
namespace {

// The host path of `folder` with every link resolved (realpath); false when it cannot be had.
bool RealHostPath(std::u16string_view folder, std::string* real) {
  std::string host;
  if (!internal::ToHost(folder, &host).ok()) return false;
  char resolved[PATH_MAX];
  if (::realpath(host.c_str(), resolved) == nullptr) return false;
  // The output is written only on success; LeadsBack relies on this, as it takes an empty realPath
  // to mean not resolved yet.
  real->assign(resolved);
  return true;
}

// True when `ancestor` is `path` or a folder above it (both resolved host paths).
bool IsAncestorOrSelf(const std::string& ancestor, const std::string& path) {
  if (path.compare(0, ancestor.size(), ancestor) != 0) return false;
  // A matching prefix must end at a separator: "/a" is above "/a/b" but not above "/ab". The root
  // already ends in '/', so it passes for any absolute path.
  return path.size() == ancestor.size() || ancestor.back() == '/' || path[ancestor.size()] == '/';
}

void Tell(FolderEntered* entered, FolderEntered what) {
  if (entered != nullptr) *entered = what;
}

// The identity of `folder` (links followed), or why it cannot be had.
Status IdentityOf(std::u16string_view folder, FileIdentity* identity) {
  std::string host;
  if (Status s = internal::ToHost(folder, &host); !s) return s;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return internal::PathStatus(errno, host);
  // Inode numbers are unique only within one device, so both parts are needed.
  identity->device = static_cast<uint64_t>(st.st_dev);
  identity->inode = static_cast<uint64_t>(st.st_ino);
  return Status();
}

}  // namespace

// Anything that is not a link passes. A link lying in a sticky, world-writable folder such as /tmp
// passes only if it belongs to the effective user or to the folder's owner; failure to examine
// either gives false.
bool MayFollowLink(std::u16string_view path) {
  std::string host;
  if (!internal::ToHost(path, &host).ok()) return false;
  struct stat link;
  if (::lstat(host.c_str(), &link) != 0) return false;
  if (!S_ISLNK(link.st_mode)) return true;
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  const size_t slash = host.find_last_of('/');
  // "link" gives ".", "/link" gives "/", and "/a/link" gives "/a".
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : host.substr(0, slash);
  struct stat folder;
  if (::stat(parent.c_str(), &folder) != 0) return false;
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

FolderWalk::FolderWalk(FolderLinks links, Lister lister, Admission admit)
    : links_(links), lister_(std::move(lister)), admit_(std::move(admit)) {}

Status FolderWalk::Enter(std::u16string_view folder, FolderEntered* entered) {
  // Set first, so that every early return, errors included, leaves a defined answer.
  Tell(entered, FolderEntered::kLeftOut);
  if (links_ != FolderLinks::kSkip) {
    FileIdentity identity;
    if (Status s = IdentityOf(folder, &identity); !s) return s;
    // Recorded before admission and listing, so a folder turned away there also counts as already
    // entered next time.
    if (!entered_.insert(identity).second) {
      Tell(entered, FolderEntered::kAlreadyEntered);
      return Status();
    }
  }
  if (admit_ && !admit_(folder)) return Status();
  Level level;
  level.folder.assign(folder);
  if (Status s = lister_(folder, &level.entries); !s) return s;
  // Pushed only after the listing succeeded, so Next never meets a half-filled level.
  levels_.push_back(std::move(level));
  Tell(entered, FolderEntered::kEntered);
  return Status();
}

Status FolderWalk::Enter(std::u16string_view folder, const FileAttributes& attributes,
                         FolderEntered* entered) {
  if (attributes.isLink && links_ == FolderLinks::kSkip) {
    Tell(entered, FolderEntered::kLeftOut);
    return Status();
  }
  if (attributes.isLink && !MayFollowLink(folder)) {
    Tell(entered, FolderEntered::kUntrustedLink);
    return Status();
  }
  // The identity set knows only folders entered so far. In a walk begun at /a/b, a link to /a
  // would pass it, yet leads above the start; LeadsBack catches that.
  if (attributes.isLink && links_ == FolderLinks::kFollowDown && LeadsBack(folder)) {
    Tell(entered, FolderEntered::kLeadsBack);
    return Status();
  }
  return Enter(folder, entered);
}

bool FolderWalk::LeadsBack(std::u16string_view folder) {
  std::string target;
  // A path that cannot be resolved counts as leading back, so the link is not followed.
  if (!RealHostPath(folder, &target)) return true;
  for (Level& level : levels_) {
    // Resolved once per level and kept there for later links.
    if (level.realPath.empty() && !RealHostPath(level.folder, &level.realPath)) return true;
    if (IsAncestorOrSelf(target, level.realPath)) return true;
  }
  return false;
}

bool FolderWalk::Next(const FolderEntry** entry, std::u16string_view* folder) {
  while (!levels_.empty()) {
    // The entry and folder handed out point into this level, so they must not be used once a later
    // call has popped it.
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
