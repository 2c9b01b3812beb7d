// Work files: a file written beside its target and put in place only when complete.
//
// A work file is named "<target>.<16 lower-case hexadecimal digits>.tmp" (Env::CreateUniqueFile:
// made exclusively, no link followed, a name no one can guess) and is held under a lock (flock)
// for as long as its WorkFile lives. The lock belongs to the kernel and goes with its process, so
// a later writer of the same target tells a work file that a killed process left behind from one
// that is being written, and removes only the first (RemoveLeftWorkFiles). Paths are Windows-form
// UTF-16 text. Thread-safe.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <kovrane/platform/env.h>

namespace platform {

class WorkFile {
 public:
  // Makes a new work file of `target` through `env` and holds it. Causes as
  // Env::CreateUniqueFile gives them (kPathNotFound when the target's folder is missing).
  static Status Create(Env* env, std::u16string_view target, std::unique_ptr<WorkFile>* result);
  // Deletes the work file unless it was put in place (only while its name leads to it).
  ~WorkFile();
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;

  const std::u16string& path() const { return path_; }
  // The file open for writing, once: later calls give null.
  std::unique_ptr<File> TakeFile() { return std::move(file_); }
  // Puts the work file in the target's place (Env::RenameOver, causes as it gives them).
  Status PutInPlace();

 private:
  WorkFile(Env* env, std::u16string target, std::u16string path, std::unique_ptr<File> file,
           int lockFd);

  Env* env_;
  std::u16string target_;
  std::u16string path_;
  std::unique_ptr<File> file_;
  int lockFd_;
  bool inPlace_ = false;
};

// Whether `name` (a file name, no folder) is a work-file name of the target named `targetName`:
// "<targetName>.<16 lower-case hexadecimal digits>.tmp".
bool IsWorkFileName(std::u16string_view name, std::u16string_view targetName);

// Removes from the target's folder the work files of `target` that no WorkFile holds: regular
// files of this process's user alone, opened without following a link and without waiting on a
// FIFO, each deleted only while its name still leads to the file that was checked. Anything else
// at such a name, and every other name, is left alone. *removed (may be null) gets the paths
// removed, in the form of `target`. Fails only when the folder cannot be listed (kPathNotFound when
// it is missing).
Status RemoveLeftWorkFiles(std::u16string_view target, std::vector<std::u16string>* removed);

}  // namespace platform

KOVRANE_EXPORTS_END
