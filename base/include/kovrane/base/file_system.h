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

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>

#include <kovrane/base/clock.h>
#include <kovrane/base/file_name.h>
#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>

// The file-system operations are static members of KvFileName (file_name.h); this older name of
// theirs stays for the callers that use it.
using KvFileSystem = KvFileName;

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

namespace KovraneR0200 {
using ::KvFileSystem;
namespace Desktop = ::Desktop;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
