// OwnFiles: the files a writer makes in a folder that others may write (an output folder, a
// temporary folder), and the one way it makes, reopens, moves and deletes them there.
//
// Another user who may write the folder can put a link, a FIFO or a file of theirs at any name
// before the writer uses it, or in its place afterwards. So a file is never made by opening its
// name: it is made exclusively under a fresh name no one can guess, without following a link,
// and then renamed to its name, which replaces a link or a file standing there and never touches
// what a link leads to (Env::CreateFreshFile). In a folder with the sticky bit the rename over a
// file of another user is refused (kAccessDenied), and nothing of theirs is changed.
//
// The set remembers each file it made by its identity (device and inode). Reopening, moving or
// deleting a name afterwards needs the name to lead, without a link, to that same file; a name
// that leads elsewhere gives kUnusableFile with detail() "not the file made here" and nothing is
// opened, moved or deleted through it; a name the set did not make gives kNotFound.
//
// Every call goes through the Env given, so a test's wrapper sees the calls of its fault (a full
// disk, a failed rename). Paths are Windows-form UTF-16 text, each file known by the one form of
// its path that the writer uses. Thread-safe.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <kovrane/platform/env.h>
#include <kovrane/platform/load_trust.h>
#include <kovrane/platform/mutex.h>
#include <kovrane/platform/status.h>

namespace platform {

class OwnFiles {
 public:
  // Over `env` (null: Env::Current()), which must outlive the set.
  explicit OwnFiles(Env* env = nullptr);
  OwnFiles(const OwnFiles&) = delete;
  OwnFiles& operator=(const OwnFiles&) = delete;

  // Makes the file `path` new and empty, open for reading and writing in *result, replacing a
  // file or link at the name (Env::CreateFreshFile, whose causes it gives).
  Status Create(std::u16string_view path, std::unique_ptr<File>* result);
  // Opens the file `path` that the set made, for reading (FileAccess::kRead) or for writing
  // without emptying it (kWrite, at its start; kReadWrite). kNotFound when the set made no file
  // of that name or it is gone; kUnusableFile when the name leads elsewhere.
  Status Open(std::u16string_view path, FileAccess access, std::unique_ptr<File>* result);
  // Moves the file `from` that the set made to `to`, replacing what stands there in one step, as
  // Env::ReplaceFile does (and through it); afterwards the set knows the file as `to`. Causes of
  // Open for `from`, then of Env::ReplaceFile; kUnusableFile when `to` does not lead to the file
  // right after the move.
  Status Replace(std::u16string_view from, std::u16string_view to);
  // As Replace, through Env::MoveFile: kAlreadyExists when something stands at `to`.
  Status Rename(std::u16string_view from, std::u16string_view to);
  // Deletes the file `path` that the set made, while the name leads to it. Causes of Open, then of
  // Env::DeleteFile.
  Status Delete(std::u16string_view path);
  // True when the set made a file of the name (that it has not deleted or moved away since).
  bool Made(std::u16string_view path) const;

 private:
  // The identity of the file the set made of the name `path`; false when it made none.
  bool Known(std::u16string_view path, FileIdentity* identity) const;
  // Success when `path` leads, without a link, to the file `identity`; kNotFound when nothing
  // stands there, kUnusableFile when something else does.
  static Status LeadsTo(std::u16string_view path, const FileIdentity& identity);
  // Success when `path` leads to the file the set made of that name (*identity).
  Status CheckMade(std::u16string_view path, FileIdentity* identity);
  Status Move(std::u16string_view from, std::u16string_view to, bool replace);

  Env* const env_;
  mutable Mutex mutex_;
  std::map<std::u16string, FileIdentity, std::less<>> made_ KV_GUARDED_BY(mutex_);
};

}  // namespace platform

KOVRANE_EXPORTS_END
