// A depth-first walk of a folder tree with one rule for links to folders.
//
// The walk hands out the entries of each folder in the order its listing gives them; a folder
// that the caller enters has its own entries handed out next, before the rest of its parent's
// (pre-order). How a folder is listed is the caller's choice (a Lister); whether a folder is
// entered is the walk's, by its FolderLinks policy, so every walker follows links the same way.
// A FolderWalk is used by one thread at a time.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstddef>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <kovrane/platform/env.h>
#include <kovrane/platform/load_trust.h>

namespace platform {

enum class FolderLinks {
  // A link to a folder is handed out as an entry but never entered (a link to an ancestor would
  // never end).
  kSkip,
  // Links are followed; each folder, known by its identity, is entered once, so a link back to a
  // folder on the way is not entered again.
  kFollowOnce,
  // As kFollowOnce, but a link is not entered when it leads back up: to the walk's root, to a
  // folder on the way down to the link, or to an ancestor of one of them (a link to "/" or to
  // the root's parent would walk far beyond the root), nor when where it leads cannot be told.
  kFollowDown,
};
// Under kFollowOnce and kFollowDown a link met in the walk is moreover entered only when
// MayFollowLink lets it.

// What Enter did with a folder.
enum class FolderEntered {
  kEntered,         // its entries come next
  kLeftOut,         // a link under kSkip, a folder the admission turned away, or one that is gone
  kAlreadyEntered,  // the same folder (by identity) was entered before in this walk
  kLeadsBack,       // a link that leads back up the walk (kFollowDown)
  kUntrustedLink,   // a link MayFollowLink does not let through
};

// False for a symbolic link that lies in a folder with the sticky bit that others may write (a
// shared folder such as /tmp) and that belongs neither to this process's user nor to the
// folder's owner: another user may have planted it there to lead this one elsewhere (the rule
// of the kernel's protected_symlinks, kept whether or not the kernel keeps it). True for every
// other path, a link elsewhere or no link at all; a link that cannot be examined is false.
bool MayFollowLink(std::u16string_view path);

class FolderWalk {
 public:
  // Lists `folder` into *entries: Ok with the entries (names as the caller will use them), or the
  // listing's error.
  using Lister =
      std::function<Status(std::u16string_view folder, std::vector<FolderEntry>* entries)>;
  // Asked before a folder is listed, after the link rule has let it in; false leaves it out.
  using Admission = std::function<bool(std::u16string_view folder)>;

  FolderWalk(FolderLinks links, Lister lister, Admission admit = {});

  // Enters `folder`, named by the caller (followed even when it is a link): its entries come
  // next. Ok when entered or left out (see Admission, kFollowOnce and kFollowDown); else the
  // listing's error (under kFollowOnce and kFollowDown, kNotFound or kPathNotFound too for a
  // folder that is no longer there), and nothing is entered. *entered (may be null) tells which.
  Status Enter(std::u16string_view folder, FolderEntered* entered = nullptr);
  // Enters a folder met in the walk, whose entry has `attributes`: as Enter(folder), but a link
  // is left out under kSkip, one that MayFollowLink refuses under the other two, and one that
  // leads back up under kFollowDown.
  Status Enter(std::u16string_view folder, const FileAttributes& attributes,
               FolderEntered* entered = nullptr);

  // The next entry: true with *entry and *folder (as entered) set, both valid until the next
  // call of Next; false once every entered folder is done.
  bool Next(const FolderEntry** entry, std::u16string_view* folder);

 private:
  struct Level {
    std::u16string folder;
    std::vector<FolderEntry> entries;
    size_t next = 0;
    std::string realPath;  // the host path with every link resolved; made when first needed
  };

  // True when the link `folder` leads to a folder on the way down or to an ancestor of one.
  bool LeadsBack(std::u16string_view folder);

  FolderLinks links_;
  Lister lister_;
  Admission admit_;
  std::deque<Level> levels_;  // a deque: entries handed out stay in place while levels are added
  std::set<FileIdentity> entered_;
};

}  // namespace platform

KOVRANE_EXPORTS_END
