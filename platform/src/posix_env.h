// The host Env, shared by the sources that implement its parts.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include <kovrane/platform/env.h>

namespace platform::internal {

class PosixEnv final : public Env {
 public:
  Status OpenFile(std::u16string_view path, FileAccess access, FileDisposition disposition,
                  std::unique_ptr<File>* result) override;
  bool PathExists(std::u16string_view path) override;
  Status GetAttributes(std::u16string_view path, FileAttributes* attributes) override;
  Status CheckAccess(std::u16string_view path, int mode) override;
  Status SetReadOnly(std::u16string_view path, bool readOnly) override;
  Status SetFileTimes(std::u16string_view path, const int64_t* accessed,
                      const int64_t* written) override;
  Status DeleteFile(std::u16string_view path) override;
  Status MoveFile(std::u16string_view from, std::u16string_view to) override;
  Status RenameOver(std::u16string_view from, std::u16string_view to) override;
  Status SyncFile(std::u16string_view path) override;
  Status SyncFolder(std::u16string_view path) override;
  Status CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists) override;
  Status LockFile(std::u16string_view path, std::unique_ptr<FileLock>* result) override;
  Status CreateFolder(std::u16string_view path) override;
  Status RemoveFolder(std::u16string_view path) override;
  Status ListFolder(std::u16string_view path, FolderListing* listing) override;
  Status ListFolderKinds(std::u16string_view path, FolderKinds* listing) override;
  Status CreateSymbolicLink(std::u16string_view link, std::u16string_view target) override;
  Status ReadSymbolicLink(std::u16string_view path, std::u16string* target) override;
  Status GetWorkingFolder(std::u16string* folder) override;
  Status SetWorkingFolder(std::u16string_view folder) override;
  Status GetTempFolder(std::u16string* folder) override;
  Status CreateTempFile(std::u16string_view folder, std::u16string_view prefix,
                        std::u16string* path) override;
  Status GetFreeDiskSpace(std::u16string_view path, uint64_t* freeBytes) override;
  Status StartProcess(const ProcessOptions& options, std::unique_ptr<Process>* result) override;
  Status OpenFileNoFollow(std::u16string_view path, FileAccess access, FileDisposition disposition,
                          std::unique_ptr<File>* result) override;
  Status CreateUniqueFile(std::u16string_view prefix, std::u16string_view suffix,
                          std::unique_ptr<File>* result, std::u16string* path) override;
  Status CreatePrivateFolder(std::u16string_view path) override;
  Status CreatePrivateUniqueFile(std::u16string_view prefix, std::u16string_view suffix,
                                 std::unique_ptr<File>* result, std::u16string* path) override;
};

// The host form of `path` in *host; an error status for a path that cannot reach the host (an
// embedded null, an unmapped share).
Status ToHost(std::u16string_view path, std::string* host);

// The status for `error` raised on `host`: a missing entry whose parent folder is missing too
// is kPathNotFound, as Windows tells the two apart.
Status PathStatus(int error, const std::string& host);

// The rule for files whose content the process trusts (loadable code, the registry store): it
// belongs to root or to this process's user, and neither its group nor others may write to it.
// Null when `st` passes; otherwise the reason in a few words, e.g. "its group or others may
// write to it (allow writing to its owner only)".
const char* UntrustedReason(const struct stat& st);

// One UTF-16 unit upper-cased as NTFS and the registry compare names (simple case mapping;
// surrogates unchanged).
char16_t UpperUnit(char16_t c);

// True when `s` starts with a drive letter and a colon ("C:").
inline bool HasDrive(std::u16string_view s) {
  return s.size() >= 2 && s[1] == u':' &&
         ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z'));
}

// A standard output whose reader went away stops a program that asked for stop requests
// (InstallStopRequestHandlers) as SIGPIPE would; otherwise nothing.
void RequestStopForBrokenOutput();

}  // namespace platform::internal
