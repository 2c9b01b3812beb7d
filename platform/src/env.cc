// The operations Env builds from its own calls, the same for every Env.
#include <kovrane/platform/env.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace platform {

namespace {

// The folder holding `path`, in the same form: "C:\a" for "C:\a\b", the root "C:\" or "\" itself
// when the file lies in it, "." for a bare name.
std::u16string_view FolderOf(std::u16string_view path) {
  const size_t separator = path.find_last_of(u"\\/");
  if (separator == std::u16string_view::npos) return u".";
  const bool driveRoot = separator == 2 && path[1] == u':';
  return path.substr(0, separator == 0 || driveRoot ? separator + 1 : separator);
}

// What SetCurrentForTesting installed; null for the host's.
std::atomic<Env*> g_current{nullptr};

}  // namespace

Env* Env::Current() {
  Env* env = g_current.load(std::memory_order_acquire);
  return env != nullptr ? env : Default();
}

Env* Env::SetCurrentForTesting(Env* env) {
  return g_current.exchange(env, std::memory_order_acq_rel);
}

Status Env::ListFolderKinds(std::u16string_view path, FolderKinds* listing) {
  listing->names.clear();
  listing->entries.clear();
  FolderListing full;
  const Status status = ListFolder(path, &full);
  for (const FolderEntry& entry : full.entries) {
    listing->Add(entry.name, entry.attributes.isFolder, entry.attributes.isLink);
  }
  listing->skippedHostNames = std::move(full.skippedHostNames);
  return status;
}

Status Env::ReplaceFile(std::u16string_view from, std::u16string_view to) {
  // The new content reaches the disk before its name does, and the name before we report.
  if (Status s = SyncFile(from); !s) return s;
  if (Status s = RenameOver(from, to); !s) return s;
  return SyncFolder(FolderOf(to));
}

Status Env::CreateFreshFile(std::u16string_view path, std::unique_ptr<File>* result) {
  result->reset();
  const size_t separator = path.find_last_of(u"\\/");
  const size_t nameStart = separator == std::u16string_view::npos ? 0 : separator + 1;
  if (nameStart == path.size()) return Status(ErrorCause::kInvalidName, EINVAL);
  std::unique_ptr<File> file;
  std::u16string fresh;
  if (Status s = CreateUniqueFile(path.substr(0, nameStart), u".new", &file, &fresh); !s) return s;
  if (Status s = RenameOver(fresh, path); !s) {
    bool at = false;
    if (file->IsAt(fresh, &at) && at) DeleteFile(fresh);
    return s;
  }
  bool at = false;
  if (Status s = file->IsAt(path, &at); !s) return s;
  if (!at)
    return Status(ErrorCause::kUnusableFile, EEXIST, "a file another process put in its place");
  *result = std::move(file);
  return Status();
}

}  // namespace platform
