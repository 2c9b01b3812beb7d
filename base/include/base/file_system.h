// File-system operations of the base library over the platform layer: existence and type tests,
// attributes, sizes and times, copy, move and delete, folder creation, emptying and cloning,
// link targets, the temporary folder and files, free space, the working folder and the folders of
// the program and of the base library.
//
// Every operation takes Windows-form paths, normalises them with KvFileName::FixPathName and
// reports a KvFileNameStatus (or a boolean). File times are Unix seconds. Sharing violations of
// Windows are not emulated. All operations may be called from any thread; the only shared state
// is the cache of slow network servers of DoesPathExist, which has its own lock.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "base/file_name.h"
#include "base/strings.h"
#include "base/types.h"

namespace platform {
class Env;
}

// The access to test, as the C run-time access test takes it.
enum class KvFileNameAccess : uint32_t {
  Exists = 0,
  Write = 2,
  Read = 4,
  ReadWrite = 6,
};

// The operations that KvFileName carries; each static form has a twin on a KvFileName.
struct KvFileSystem {
  // A share path ("\\server\share\...") whose server failed slowly (over 5 s) within the last
  // 20 minutes is answered false at once.
  static bool DoesPathExist(const WChar* path);
  static bool IsDirectory(const WChar* path);  // links followed
  static bool IsDirectory(const KvFileName& name) { return IsDirectory(name.c_str()); }
  static bool IsFileReadOnly(const WChar* path);
  static bool IsFileReadOnly(const KvFileName& name) { return IsFileReadOnly(name.c_str()); }
  static bool IsSymbolicLink(const WChar* path);
  static bool IsSymbolicLink(const KvFileName& name) { return IsSymbolicLink(name.c_str()); }
  // Ok, NotFound, or AccessDenied when the access is not granted.
  static KvFileNameStatus CheckAccess(const WChar* path, KvFileNameAccess mode);
  static KvFileNameStatus CheckAccess(const KvFileName& name, KvFileNameAccess mode) {
    return CheckAccess(name.c_str(), mode);
  }

  static KvFileNameStatus SetFileReadOnly(const WChar* path, bool readOnly);
  static KvFileNameStatus SetFileReadOnly(const KvFileName& name, bool readOnly) {
    return SetFileReadOnly(name.c_str(), readOnly);
  }
  // The size of the file (of a link's final target); NotFound, or OtherError for a broken link.
  static KvFileNameStatus GetFileSize(uint64_t& size, const WChar* path);
  static KvFileNameStatus GetFileSize(uint64_t& size, const KvFileName& name) {
    return GetFileSize(size, name.c_str());
  }
  // Creation (status change on Linux), access and write times; any output may be null.
  static KvFileNameStatus GetFileTime(int64_t* created, int64_t* accessed, int64_t* written,
                                      const WChar* path);
  static KvFileNameStatus GetFileTime(int64_t* created, int64_t* accessed, int64_t* written,
                                      const KvFileName& name) {
    return GetFileTime(created, accessed, written, name.c_str());
  }
  // Sets the access and write times; a null pointer leaves that time. NotFound when the file
  // cannot be opened for writing.
  static KvFileNameStatus SetFileTime(const WChar* path, const int64_t* accessed,
                                      const int64_t* written);
  static KvFileNameStatus SetFileTime(const KvFileName& name, const int64_t* accessed,
                                      const int64_t* written) {
    return SetFileTime(name.c_str(), accessed, written);
  }

  // Copies a file; the copy is never read-only. AccessDenied, NotFound or OtherError.
  static KvFileNameStatus KvCopyFile(const WChar* from, const WChar* to, bool failIfExists);
  static KvFileNameStatus KvCopyFile(const KvFileName& from, const KvFileName& to,
                                     bool failIfExists) {
    return KvCopyFile(from.c_str(), to.c_str(), failIfExists);
  }
  // Moves a file or folder, never replacing the target; tries retries + 1 times, one second
  // apart. OtherError when every attempt failed.
  static KvFileNameStatus KvMoveFile(const WChar* from, const WChar* to, int retries);
  static KvFileNameStatus KvMoveFile(const KvFileName& from, const KvFileName& to, int retries) {
    return KvMoveFile(from.c_str(), to.c_str(), retries);
  }
  // Deletes a file, read-only ones too. NotFound, or DeleteFailed (attributes restored).
  static KvFileNameStatus KvDeleteFile(const WChar* path);
  static KvFileNameStatus KvDeleteFile(const KvFileName& name) { return KvDeleteFile(name.c_str()); }
  // Makes the folder and every missing parent. PathExists when something of that name exists,
  // CreateFailed when a level cannot be made.
  static KvFileNameStatus CreateNewDirectory(const WChar* path);
  // Deletes everything in the folder (links inside are removed, never followed). NotFound when
  // it does not exist; the first failing entry's status otherwise.
  static KvFileNameStatus EmptyDirectory(const WChar* path);
  // EmptyDirectory, then removes the folder (RemoveDirFailed when that fails).
  static KvFileNameStatus EmptyAndRemoveDirectory(const WChar* path);
  // Copies the files of `from` into the new folder `to` (PathExists when it exists), sub-folders
  // too when `recurse`.
  static KvFileNameStatus CloneDirectory(const WChar* from, const WChar* to, bool recurse);
  // The full path of `path` over the working folder (not normalised); OtherError with `out` =
  // path when it cannot be made.
  static KvFileNameStatus KvGetFullPathName(WString& out, const WChar* path);
  // Replaces the name by its full path on success.
  static KvFileNameStatus KvGetFullPathName(KvFileName& name);
  // The final target of the link chain from `path`: SUCCESS when at least one link was read. A
  // relative target counts from the link's own folder.
  static KovraneStatus GetTargetOfSymbolicLink(KvFileName& target, const WChar* path);
  // The target of the link `path`; with followChain, the end of the chain.
  static KovraneStatus GetTargetOfSymbolicLink(KvFileName& target, const WChar* path,
                                               bool followChain);

  // ---- For tests: the services and the clock the operations use (null: the defaults).
  // Returns the one replaced. Not to be called while operations run on other threads.
  static platform::Env* SetEnvForTesting(platform::Env* env);
  static const KvClock* SetClockForTesting(const KvClock* clock);
};

namespace Desktop {

struct FileSystem {
  // The temporary folder with its trailing separator; CreateFailed when it cannot be had.
  static KvFileNameStatus KvGetTempPath(KvFileName& folder);
  // Creates a new empty file named from up to three characters of `prefix` and a hexadecimal
  // number in `folder` (empty: the temporary folder). CreateFailed when it cannot be made.
  static KvFileNameStatus KvGetTempFileName(KvFileName& file, const KvFileName& folder,
                                            const WChar* prefix);
  // The bytes free for this user on the file system of `path`; OtherError on failure.
  static KvFileNameStatus KvGetDiskFreeSpace(uint64_t& freeBytes, const WChar* path);
  static KvFileNameStatus KvGetDiskFreeSpace(uint64_t& freeBytes, const KvFileName& name) {
    return KvGetDiskFreeSpace(freeBytes, name.c_str());
  }
  // The working folder; OtherError (out untouched) when it cannot be read.
  static KvFileNameStatus GetCwd(WString& out);
  // The folder (with a trailing separator) of the module loaded under `moduleName`; of the
  // running program when it is null or not loaded.
  static KvFileName GetExecutableDir(const KvFileName* moduleName);
  // The folder of the file that holds the base library; empty when it cannot be read.
  static KvFileName GetLibraryDir();
};

}  // namespace Desktop
