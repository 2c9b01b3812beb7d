// Whether code may be loaded from a place: a plug-in file, or a folder whose files are loaded.
//
// Windows keeps code that others could change out of a process by the access rights of its
// folders. Here a file or folder is trusted when only root or this process's user can change it:
// it belongs to one of them and neither its group nor others may write to it. Links are followed
// (the target is judged). Paths are Windows-form UTF-16 text. Thread-safe.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class LoadTrust {
  kTrusted,  // code may be loaded from it
  kMissing,  // nothing of that name exists
  kRefused,  // it exists but others could change it, or it cannot be examined
};

// Judges `path`. For kRefused, *reason (may be null) says why in a few words, e.g. "its group or
// others may write to it (allow writing to its owner only)".
LoadTrust CheckLoadTrust(std::u16string_view path, std::string* reason);

// As CheckLoadTrust, and every folder above `path` up to the root is judged too, both on the way
// as written and on the way its links lead to: each must belong to root or to this user, and
// neither its group nor others may write to it unless it has the sticky bit (as /tmp has; no one
// may then move or remove what is not theirs in it, and what lies below is judged in turn). For
// kRefused, *reason names the folder: "the folder C:\tmp\open above it: its group or others
// may write to it (allow writing to its owner only)".
LoadTrust CheckLoadTrustFromRoot(std::u16string_view path, std::string* reason);

// The path with every link and every "." and ".." resolved, in Windows form; false when it does
// not exist or cannot be resolved.
bool ResolveLinks(std::u16string_view path, std::u16string* resolved);

// The identity of a file or folder (links followed): equal for two paths naming the same one.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
  auto operator<=>(const FileIdentity&) const = default;
};

// True with *identity set when `path` names an existing file or folder; false otherwise.
bool GetFileIdentity(std::u16string_view path, FileIdentity* identity);

}  // namespace platform

KOVRANE_EXPORTS_END
