/*
 * Carries out file and folder operations on top of the current platform::Env, turning its results
 * into status codes. Paths are mostly normalised first, and the work then goes to Env by path, so
 * little is kept between calls. The one shared state is a mutex-guarded cache of slow share
 * servers, consulted by existence checks. Link targets are read one step at a time and then
 * followed as a chain. Deleting and cloning folders walk the entries recursively and stop at the
 * first failure, leaving what was done so far in place.
 */
#include <kovrane/base/file_system.h>

#include <map>
#include <mutex>
#include <string>

#include <kovrane/base/directory_iterator.h>
#include <kovrane/base/duration.h>
#include <kovrane/base/mutex.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/library.h>

namespace {

using Status = KvFileNameStatus;

platform::Env* Env() { return platform::Env::Current(); }

const KvClock& Clock() { return KvClock::Get(); }

double NowUnixMs() {
  int64_t ms = 0;
  Clock().GetCurrentTimeUtc().ToUnixMilliseconds(ms);
  return static_cast<double>(ms);
}

// The normalised path, or empty text when normalisation refuses it.
WString Normalise(const WChar* path, bool keepTrailingSeparator) {
  WString out;
  if (KvFileName::FixPathName(out, path, keepTrailingSeparator) != Status::Ok) out.clear();
  return out;
}

// The tests run left to right and stop at the first mismatch, so a short string is not read past
// its terminator. Paths starting with "\\?" are not shares here and take the ordinary route.
bool IsShareComponent(const WChar* path) {
  return path != nullptr && path[0] == u'\\' && path[1] == u'\\' && path[2] != u'?';
}

// Links a chain may pass before it counts as a loop (the limit Windows sets on reparse points).
constexpr int kMaxLinks = 63;

// The target of the link at `path` (normalised keeping its separator); a relative target counts
// from the link's own folder.
bool ReadLink(const WChar* path, KvFileName& target) {
  WString link;
  if (KvFileName::FixPathName(link, path, true) != Status::Ok) return false;
  std::u16string stored;
  if (!Env()->ReadSymbolicLink(link, &stored).ok()) return false;
  KvFileName text;
  text.SetName(stored.c_str());
  if (!text.empty() && !text.IsAbsolutePath()) {
    // The trailing separator is taken off so that the directory part is the folder holding the
    // link: for a link "c:\a\l" a stored "b" counts from "c:\a".
    WString linkWithoutSeparator = Normalise(path, false);
    WString resolved;
    KvFileName::ResolveRelativePath(
        resolved, text.c_str(), KvFileName::GetDirectoryName(linkWithoutSeparator.c_str()).c_str());
    text.SetName(resolved.c_str());
  }
  // Assigned only once everything has succeeded, so a caller's target is untouched on failure.
  target = text;
  return true;
}

// Follows links from `target` while they read, up to kMaxLinks.
void FollowChain(KvFileName& target) {
  // A failed read is the normal end of a chain: the last target was no link. A loop ends by the
  // count instead, and target then holds whichever link was reached, with no error reported.
  for (int i = 0; i < kMaxLinks; ++i) {
    KvFileName next;
    if (!ReadLink(target.c_str(), next)) return;
    target = next;
  }
}

bool GetAttributes(const WString& path, platform::FileAttributes& attributes) {
  return Env()->GetAttributes(path, &attributes).ok();
}

// The cache of share servers that failed slowly: server -> time of the failure.
struct ServerCache {
  KvPlainMutex mutex;
  // Made at the first slow failure.
  std::map<WString, double>* failures KV_GUARDED_BY(mutex) KV_PT_GUARDED_BY(mutex) = nullptr;
};

// Initialisation of a local static is thread-safe, and as the object is never destroyed, the cache
// stays usable while other statics are torn down.
ServerCache& Servers() {
  static ServerCache* cache = new ServerCache();  // lives until the process ends
  return *cache;
}

constexpr double kSlowFailureMs = 5000;
// 1200000 ms are 20 minutes.
constexpr double kRememberMs = 1200000;

// The caller must have checked IsShareComponent, since the first two characters are skipped
// unread. The whole path is probed but a failure is kept per server: after a slow miss on
// "\\srv\a", "\\srv\b" is also answered false, without a probe, until the entry expires.
bool ShareExists(const WChar* path) {
  const WChar* start = path + 2;
  const WChar* end = start;
  while (*end != 0 && *end != u'\\') ++end;
  const WString server(start, end);
  // Taken before the probe, so it serves both to judge the age of an old entry and to measure how
  // long this probe takes.
  const double now = NowUnixMs();
  ServerCache& cache = Servers();
  {
    // The lock covers only the lookup. Held across the probe, it would make one unresponsive
    // server block checks of all the others; the price is that two threads may probe the same
    // server at once.
    KvPlainLock lock(cache.mutex);
    if (cache.failures != nullptr) {
      auto entry = cache.failures->find(server);
      if (entry != cache.failures->end()) {
        if (now - entry->second < kRememberMs) return false;
        // An expired entry is dropped and the server is asked again below.
        cache.failures->erase(entry);
      }
    }
  }
  const bool exists = Env()->PathExists(std::u16string_view(path));
  // Only slow misses are remembered: one that takes 40 ms is probed again next time, one that
  // takes 6000 ms is stored. The stored time is the start of the probe, so the waiting counts
  // towards the 20 minutes.
  if (!exists && NowUnixMs() - now > kSlowFailureMs) {
    KvPlainLock lock(cache.mutex);
    if (cache.failures == nullptr) cache.failures = new std::map<WString, double>();
    (*cache.failures)[server] = now;
  }
  return exists;
}

// Deletes what a walk found: links themselves (never what they point to), folders with their
// content, files.
Status DeleteEntry(const KvFileName& entry, bool isFolder) {
  platform::FileAttributes attributes;
  // Must come before the folder case: a link to a folder treated as a folder would have the
  // content of its target deleted.
  if (GetAttributes(entry, attributes) && attributes.isLink) {
    return Env()->DeleteFile(entry).ok() ? Status::Ok : Status::DeleteFailed;
  }
  // Recursion runs through here: EmptyAndRemoveDirectory empties the folder, which calls
  // DeleteEntry for its entries in turn.
  if (isFolder) return KvFileName::EmptyAndRemoveDirectory(entry.c_str());
  KvFileName::SetFileReadOnly(entry.c_str(), false);
  return KvFileName::KvDeleteFile(entry.c_str());
}

}  // namespace

bool KvFileName::DoesPathExist(const WChar* path) {
  // Shares are tested on the raw path, before normalisation, and are answered through the server
  // cache.
  if (IsShareComponent(path)) return ShareExists(path);
  WString p;
  if (KvFileName::FixPathName(p, path, false) != Status::Ok) return false;
  return Env()->PathExists(p);
}

bool KvFileName::IsSymbolicLink(const WChar* path) {
  platform::FileAttributes attributes;
  return GetAttributes(Normalise(path, false), attributes) && attributes.isLink;
}

// A link counts as a directory if the end of its chain is one. If the link cannot be read, q stays
// the link's own path and its own attributes decide.
bool KvFileName::IsDirectory(const WChar* path) {
  const WString p = Normalise(path, false);
  WString q = p;
  if (IsSymbolicLink(p.c_str())) {
    KvFileName target;
    if (ReadLink(p.c_str(), target)) {
      FollowChain(target);
      q = target;
    }
  }
  // A link target may be stored with a trailing separator. Taking it off turns "\" into empty
  // text, so a bare root is answered false.
  if (!q.empty() && q.back() == u'\\') q.pop_back();
  if (q.empty()) return false;
  platform::FileAttributes attributes;
  return GetAttributes(q, attributes) && attributes.isFolder;
}

bool KvFileName::IsFileReadOnly(const WChar* path) {
  platform::FileAttributes attributes;
  return GetAttributes(Normalise(path, true), attributes) && attributes.readOnly;
}

KvFileNameStatus KvFileName::CheckAccess(const WChar* path, KvFileNameAccess mode) {
  const platform::Status status =
      Env()->CheckAccess(Normalise(path, false), static_cast<int>(mode));
  if (status.ok()) return Status::Ok;
  switch (status.cause()) {
    case platform::ErrorCause::kNotFound:
    case platform::ErrorCause::kPathNotFound:
      return Status::NotFound;
    case platform::ErrorCause::kAccessDenied:
      return Status::AccessDenied;
    default:
      return Status::OtherError;
  }
}

KvFileNameStatus KvFileName::SetFileReadOnly(const WChar* path, bool readOnly) {
  const WString p = Normalise(path, true);
  platform::FileAttributes attributes;
  if (!GetAttributes(p, attributes)) return Status::OtherError;
  Env()->SetReadOnly(p, readOnly);
  return Status::Ok;
}

// For a link the size is that of the final target. The caller's size is written only on success.
KvFileNameStatus KvFileName::GetFileSize(uint64_t& size, const WChar* path) {
  WString p;
  if (IsSymbolicLink(path)) {
    KvFileName target;
    if (!ReadLink(path, target)) return Status::OtherError;
    FollowChain(target);
    p = target;
  } else {
    p = Normalise(path, true);
  }
  platform::FileAttributes attributes;
  if (!GetAttributes(p, attributes)) return Status::NotFound;
  size = attributes.size;
  return Status::Ok;
}

// Any of the three pointers may be null if that time is not wanted. Unlike GetFileSize, this
// follows no link chain itself.
KvFileNameStatus KvFileName::GetFileTime(int64_t* created, int64_t* accessed, int64_t* written,
                                         const WChar* path) {
  platform::FileAttributes attributes;
  if (!GetAttributes(Normalise(path, true), attributes)) return Status::NotFound;
  // The platform gives Unix seconds, fractions dropped: no file-time round trip needed (it would
  // wrap for times before 1970).
  if (created != nullptr) *created = attributes.created;
  if (accessed != nullptr) *accessed = attributes.accessed;
  if (written != nullptr) *written = attributes.written;
  return Status::Ok;
}

KvFileNameStatus KvFileName::SetFileTime(const WChar* path, const int64_t* accessed,
                                         const int64_t* written) {
  const WString p = Normalise(path, true);
  // Opened for reading and writing, as the times are set through a handle.
  std::unique_ptr<platform::File> file;
  if (!Env()
           ->OpenFile(p, platform::FileAccess::kReadWrite, platform::FileDisposition::kOpenExisting,
                      &file)
           .ok()) {
    return Status::NotFound;
  }
  // The open served as a test that the file is there and can be written; the times are then set by
  // path, after the handle is closed.
  file->Close();
  Env()->SetFileTimes(p, accessed, written);
  return Status::Ok;
}

KvFileNameStatus KvFileName::KvCopyFile(const WChar* from, const WChar* to, bool failIfExists) {
  const WString source = Normalise(from, true);
  const WString target = Normalise(to, true);
  const platform::Status status = Env()->CopyFile(source, target, failIfExists);
  if (status.ok()) {
    // A copy may inherit the read-only mark of its source; clearing it lets the copy be changed or
    // deleted later.
    SetFileReadOnly(target.c_str(), false);
    return Status::Ok;
  }
  if (status.cause() == platform::ErrorCause::kAccessDenied) return Status::AccessDenied;
  if (status.cause() == platform::ErrorCause::kNotFound) return Status::NotFound;
  return Status::OtherError;
}

// The count is of extra attempts: with retries = 2 there are up to three moves and two sleeps, all
// on the calling thread. Zero or less means a single attempt. Any failure is retried, whatever its
// cause.
KvFileNameStatus KvFileName::KvMoveFile(const WChar* from, const WChar* to, int retries) {
  for (;;) {
    if (Env()->MoveFile(Normalise(from, true), Normalise(to, true)).ok()) return Status::Ok;
    if (retries <= 0) return Status::OtherError;
    Clock().Sleep(KvDuration(1000000000));
    --retries;
  }
}

KvFileNameStatus KvFileName::KvDeleteFile(const WChar* path) {
  // Tested first so that a missing file is told apart from one that cannot be deleted.
  if (!DoesPathExist(path)) return Status::NotFound;
  const WString p = Normalise(path, true);
  platform::FileAttributes saved;
  const bool haveSaved = GetAttributes(p, saved);
  // Windows refuses to delete a read-only file, so the mark is cleared first and put back below if
  // the deletion still fails. Links are left alone in both steps.
  if (haveSaved && saved.readOnly && !saved.isLink) Env()->SetReadOnly(p, false);
  if (Env()->DeleteFile(p).ok()) return Status::Ok;
  if (haveSaved && saved.readOnly && !saved.isLink) Env()->SetReadOnly(p, true);
  return Status::DeleteFailed;
}

KvFileNameStatus KvFileName::CreateNewDirectory(const WChar* path) {
  WString p;
  const Status fixed = KvFileName::FixPathName(p, path, false);
  if (fixed != Status::Ok) return fixed;
  // Anything already at the path gives this result, a file as well as a folder.
  if (DoesPathExist(p.c_str())) return Status::PathExists;

  const bool share = p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\';
  size_t scan;
  int skip = 0;  // leading levels never made (server and share, or "?" and the drive)
  if (share) {
    scan = 2;
    // For "\\srv\share\a" the levels are "\\srv", "\\srv\share" and the full path; the first two
    // are only counted, and creation starts at the third.
    skip = 2;
  } else {
    const size_t colon = p.find(u':');
    // A rooted path without a drive ("\srv\data", as a POSIX path is held) is made level by
    // level from its root, as one with a drive.
    if (colon != WString::npos) {
      // Steps over the colon and the separator after it: in "c:\a\b" the scan starts at 3, so the
      // first level is "c:\a" and not the drive.
      scan = colon + 2;
    } else {
      // With neither drive nor root the scan starts at the end, so the whole path is tried as a
      // single level and its parents are not made.
      scan = !p.empty() && p[0] == u'\\' ? 1 : p.size();
    }
  }
  int levels = 0;
  for (;;) {
    // The scan may start past the end, as for "c:" where it is 3 and the size 2; the whole path is
    // then the last level.
    const size_t separator = scan < p.size() ? p.find(u'\\', scan) : WString::npos;
    const WString level = separator == WString::npos ? p : p.substr(0, separator);
    ++levels;
    if (levels > skip && !IsDirectory(level.c_str())) {
      const platform::Status made = Env()->CreateFolder(level);
      // Another process may make the folder between the check and this call, so "already exists"
      // is no failure.
      if (!made.ok() && made.cause() != platform::ErrorCause::kAlreadyExists) {
        return Status::CreateFailed;
      }
    }
    if (separator == WString::npos) break;
    scan = separator + 1;
  }
  if (share) {
    if (levels < 2) return Status::CreateFailed;
    // With two levels nothing was created, so the answer depends on whether the share itself can
    // be reached as a directory.
    if (levels == 2) return IsDirectory(p.c_str()) ? Status::Ok : Status::CreateFailed;
  }
  return Status::Ok;
}

KvFileNameStatus KvFileName::EmptyDirectory(const WChar* path) {
  WString p;
  const Status fixed = KvFileName::FixPathName(p, path, false);
  if (fixed != Status::Ok) return fixed;
  KvFileName folder;
  folder.SetName(p.c_str());
  if (!DoesPathExist(folder.c_str())) return Status::NotFound;
  KvDirectoryIterator entries(folder);
  KvFileName entry;
  bool isFolder = false;
  // Zero means that an entry was read; any other value ends the loop, and 0x8000 merely stands in
  // when ToNext finds nothing more.
  for (int more = entries.GetCurrentEntry(entry, isFolder, true); more == 0;
       more = entries.ToNext() == 0 ? entries.GetCurrentEntry(entry, isFolder, true) : 0x8000) {
    const Status status = DeleteEntry(entry, isFolder);
    if (status != Status::Ok) return status;
  }
  return Status::Ok;
}

KvFileNameStatus KvFileName::EmptyAndRemoveDirectory(const WChar* path) {
  // The folder has to be empty before RemoveFolder, so a failure while emptying is returned at
  // once and the folder stays.
  const Status emptied = EmptyDirectory(path);
  if (emptied != Status::Ok) return emptied;
  KvFileName folder;
  folder.SetName(Normalise(path, false).c_str());
  return Env()->RemoveFolder(folder).ok() ? Status::Ok : Status::RemoveDirFailed;
}

KvFileNameStatus KvFileName::CloneDirectory(const WChar* from, const WChar* to, bool recurse) {
  WString p;
  Status fixed = KvFileName::FixPathName(p, from, false);
  if (fixed != Status::Ok) return fixed;
  KvFileName source;
  source.SetName(p.c_str());
  if (!IsDirectory(source.c_str())) return Status::NotFound;
  fixed = KvFileName::FixPathName(p, to, false);
  if (fixed != Status::Ok) return fixed;
  KvFileName destination;
  destination.SetName(p.c_str());
  // The destination must not exist yet: PathExists is passed on to the caller, so a clone is never
  // merged into an existing folder. The same holds for subfolders during recursion.
  const Status made = CreateNewDirectory(destination.c_str());
  if (made != Status::Ok) return made;

  KvDirectoryIterator entries(source);
  KvFileName entry;
  bool isFolder = false;
  for (int more = entries.GetCurrentEntry(entry, isFolder, true); more == 0;
       more = entries.ToNext() == 0 ? entries.GetCurrentEntry(entry, isFolder, true) : 0x8000) {
    const KvFileName fileName(KvFileName::PartBasenameAndExtension, entry.c_str());
    KvFileName target;
    target.BuildName(nullptr, destination.c_str(), fileName.c_str(), nullptr);
    Status status = Status::Ok;
    if (isFolder) {
      // Without recurse, subfolders are skipped altogether; not even empty ones are made.
      if (recurse) status = CloneDirectory(entry.c_str(), target.c_str(), true);
    } else {
      status = KvCopyFile(entry.c_str(), target.c_str(), false);
    }
    if (status != Status::Ok) return status;
  }
  return Status::Ok;
}

// On failure out still gets a value: the path as given, or empty text for null. The overload below
// leaves its name unchanged instead.
KvFileNameStatus KvFileName::KvGetFullPathName(WString& out, const WChar* path) {
  std::u16string full;
  if (path == nullptr || !platform::GetFullPathName(Env(), path, &full).ok()) {
    out = path != nullptr ? WString(path) : WString();
    return Status::OtherError;
  }
  out = full;
  return Status::Ok;
}

KvFileNameStatus KvFileName::KvGetFullPathName(KvFileName& name) {
  WString full;
  const Status status = KvGetFullPathName(full, name.c_str());
  if (status == Status::Ok) name.assign(full);
  return status;
}

// Fails only if the path itself cannot be read as a link. Same result as the overload below with
// followChain set; without it, that one stops at the first target.
KovraneStatus KvFileName::GetTargetOfSymbolicLink(KvFileName& target, const WChar* path) {
  if (!ReadLink(path, target)) return KovraneStatus::ERROR;
  FollowChain(target);
  return KovraneStatus::SUCCESS;
}

KovraneStatus KvFileName::GetTargetOfSymbolicLink(KvFileName& target, const WChar* path,
                                                  bool followChain) {
  if (!ReadLink(path, target)) return KovraneStatus::ERROR;
  if (followChain) FollowChain(target);
  return KovraneStatus::SUCCESS;
}

namespace Desktop {

KvFileNameStatus FileSystem::KvGetTempPath(KvFileName& folder) {
  std::u16string text;
  if (!Env()->GetTempFolder(&text).ok()) return Status::CreateFailed;
  folder.SetName(text.c_str());
  return Status::Ok;
}

KvFileNameStatus FileSystem::KvGetTempFileName(KvFileName& file, const KvFileName& folder,
                                               const WChar* prefix) {
  // Works on a copy, so the caller's folder stays empty when the temporary folder is used in its
  // place.
  KvFileName where = folder;
  if (where.empty() && KvGetTempPath(where) != Status::Ok) return Status::CreateFailed;
  std::u16string path;
  if (!Env()->CreateTempFile(where, prefix != nullptr ? prefix : u"", &path).ok()) {
    return Status::CreateFailed;
  }
  file.SetName(path.c_str());
  return Status::Ok;
}

KvFileNameStatus FileSystem::KvGetDiskFreeSpace(uint64_t& freeBytes, const WChar* path) {
  uint64_t bytes = 0;
  if (!Env()->GetFreeDiskSpace(Normalise(path, false), &bytes).ok()) return Status::OtherError;
  freeBytes = bytes;
  return Status::Ok;
}

KvFileNameStatus FileSystem::GetCwd(WString& out) {
  std::u16string folder;
  if (!Env()->GetWorkingFolder(&folder).ok()) return Status::OtherError;
  out = folder;
  return Status::Ok;
}

KvFileName FileSystem::GetExecutableDir(const KvFileName* moduleName) {
  // Without a module name the handle stays null, which in Windows terms stands for the program's
  // own file.
  platform::ModuleHandle module = nullptr;
  if (moduleName != nullptr) module = platform::GetModuleHandle(*moduleName);
  const std::u16string file = platform::GetModuleFileName(module);
  KvFileName name;
  name.SetName(file.c_str());
  return name.GetDirectoryName();
}

KvFileName FileSystem::GetLibraryDir() {
  platform::ModuleHandle module =
      platform::GetModuleFromAddress(reinterpret_cast<const void*>(&FileSystem::GetLibraryDir));
  if (module == nullptr) return KvFileName();
  const std::u16string file = platform::GetModuleFileName(module);
  if (file.empty()) return KvFileName();
  KvFileName name;
  name.SetName(file.c_str());
  return name.GetDirectoryName();
}

}  // namespace Desktop
