// Env: the operating-system services the system calls, over the host (POSIX).
//
// The system is written against the Windows file system and process services. Env gives the
// same services in the shape those calls have: paths are Windows-form UTF-16 text (every path is
// mapped with ToHostPath before it reaches the host, every path the host hands back is presented
// with FromHostPath), errors carry the Windows-like cause that callers tell apart, and the
// behaviours that differ on Linux are emulated here:
//   - read-only means "no write bits" and is checked by Env itself, so writing, truncating,
//     replacing or deleting a read-only file fails with kAccessDenied even for root;
//   - a move never replaces its target (renameat2 RENAME_NOREPLACE; across file systems a file is
//     copied and the source deleted);
//   - folder listings come sorted as NTFS lists them and without names the system cannot carry;
//   - children get their arguments as a list (no shell) and inherit only their own pipe ends.
//
// Env::Default() is the host implementation; it lives for the whole process and is never
// deleted. Env::Current() is the one the system calls: the host's, or what a test put in its
// place with Env::SetCurrentForTesting. Every Env operation is thread-safe, except
// SetWorkingFolder, which changes the process-wide working folder under the other threads' feet as
// it does on Windows. A File, a Stream or a Process object is used by one thread at a time, except
// for a File's positional calls (ReadAt, WriteAt, CopyRangeFrom), which several threads may make at
// once, writes to ranges that do not overlap.
//
// Tests replace chosen services with an EnvWrapper subclass that forwards everything else to the
// real Env, installed with Env::SetCurrentForTesting, so the fault paths (a full disk, a failed
// rename, a child that dies) run for real.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

// The parts of the interface, each in its header of its own; included here for the callers
// of Env, who use them all.
#include <kovrane/platform/file.h>
#include <kovrane/platform/path_services.h>
#include <kovrane/platform/process.h>
#include <kovrane/platform/process_services.h>
#include <kovrane/platform/status.h>
#include <kovrane/platform/stream.h>
#include <kovrane/platform/threads.h>

namespace platform {

class Env {
 public:
  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  virtual ~Env() = default;

  // The host implementation, shared by the whole process.
  static Env* Default();
  // The Env the system's services go through: Default() unless a test has set another.
  // Thread-safe.
  static Env* Current();
  // Makes `env` (null: Default()) the Env that Current() returns and returns the one it replaces
  // (null for Default()). `env` must outlive its use; the caller puts the previous one back.
  static Env* SetCurrentForTesting(Env* env);

  // ---- Files

  // Opens or creates the file `path`. On success *result holds the open file. Fails with
  // kIsFolder for a folder, kAccessDenied for write access to a read-only file, kNotFound /
  // kPathNotFound / kAlreadyExists as `disposition` says. A new file is made readable and
  // writable (subject to the umask).
  virtual Status OpenFile(std::u16string_view path, FileAccess access, FileDisposition disposition,
                          std::unique_ptr<File>* result) = 0;

  // True when `path` names an existing file or folder (links followed, as _waccess does).
  virtual bool PathExists(std::u16string_view path) = 0;
  // The attributes of `path` itself (a link is not followed, but its folder bit is its
  // target's). kNotFound or kPathNotFound when it does not exist.
  virtual Status GetAttributes(std::u16string_view path, FileAttributes* attributes) = 0;
  // Tests access as _waccess does: `mode` 0 existence, 2 write, 4 read, 6 both. Ok when granted;
  // kNotFound when missing; kAccessDenied when not granted (write to a read-only file included).
  virtual Status CheckAccess(std::u16string_view path, int mode) = 0;
  // Sets (clears every write bit) or clears (gives the owner write access) the read-only state.
  virtual Status SetReadOnly(std::u16string_view path, bool readOnly) = 0;
  // Sets the last-access and last-write times (Unix seconds); a null pointer leaves that time.
  virtual Status SetFileTimes(std::u16string_view path, const int64_t* accessed,
                              const int64_t* written) = 0;

  // Deletes a file or a link (not what it points to). kAccessDenied for a read-only file,
  // kIsFolder for a folder, kNotFound when missing.
  virtual Status DeleteFile(std::u16string_view path) = 0;
  // Moves a file or folder. Never replaces: kAlreadyExists when `to` exists. Across file systems
  // a file is copied (content, mode, times) and the source deleted; a folder fails there.
  virtual Status MoveFile(std::u16string_view from, std::u16string_view to) = 0;
  // Moves a file to `to`, replacing an existing file there in one step (MoveFileExW with
  // MOVEFILE_REPLACE_EXISTING): a reader sees either the old file or the new one, never none,
  // and after a crash `to` holds one of them whole. The steps are SyncFile(from), RenameOver,
  // then SyncFolder on the folder of `to`; the first that fails ends the replace with its
  // status (a failed folder sync after the rename: the new file is in place but may not last).
  // Causes as RenameOver gives them. Env implements it over the three calls, so a wrapper that
  // replaces one of them changes the replace too.
  virtual Status ReplaceFile(std::u16string_view from, std::u16string_view to);
  // The rename step of ReplaceFile alone, syncing nothing: kAccessDenied for a read-only
  // target, kIsFolder when `to` or `from` is a folder, kNotFound when `from` is missing. Across
  // file systems the file is copied beside the target, synced, put in place when complete, and
  // the source deleted.
  virtual Status RenameOver(std::u16string_view from, std::u16string_view to) = 0;
  // Writes the data of the file `path` through to the disk (fsync). A link is left alone (its
  // entry is its folder's). kNotFound / kPathNotFound when missing.
  virtual Status SyncFile(std::u16string_view path) = 0;
  // Writes the entries of the folder `path` through to the disk, so that a file renamed or
  // created in it is still there after a crash. kNotFound / kPathNotFound when missing.
  virtual Status SyncFolder(std::u16string_view path) = 0;
  // Copies a file's content, mode and times. With `failIfExists` an existing target gives
  // kAlreadyExists; otherwise it is replaced (a read-only target gives kAccessDenied). The copy
  // is written apart and put in place only when complete, so a failed copy leaves the target as
  // it was.
  virtual Status CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists) = 0;
  // Takes the exclusive lock of the lock file `path` without waiting, creating the file when it
  // is missing; *result holds the lock until it is destroyed, which deletes the file (see
  // FileLock). kLocked while another FileLock holds it, in this process or another. The lock
  // belongs to the kernel: it is dropped when its process dies, and a lock file left behind that
  // way is taken over by the next caller. Children do not inherit it. As the lock file may lie in
  // a folder that others can write, the name is opened without following a link and without
  // waiting on a FIFO, and must lead to an empty regular file (or one the call makes): a link, a
  // FIFO, a socket or a device gives kUnusableFile with detail() "a symbolic link", "a FIFO",
  // "a socket" or "a device"; a file with content gives kUnusableFile with "a file with content";
  // a folder kIsFolder. Causes of creating or opening the file otherwise (kPathNotFound for a
  // missing folder, kAccessDenied for a folder or an existing file this user may not use, ...).
  virtual Status LockFile(std::u16string_view path, std::unique_ptr<FileLock>* result) = 0;

  // ---- Folders

  // Makes one folder. kAlreadyExists when something of that name exists, kPathNotFound when its
  // parent is missing.
  virtual Status CreateFolder(std::u16string_view path) = 0;
  // Removes an empty folder (or a link to a folder, as a folder link is removed on Windows).
  // kNotEmpty when it holds entries.
  virtual Status RemoveFolder(std::u16string_view path) = 0;
  // Lists the folder `path` (see FolderListing). kNotFound / kPathNotFound when it does not
  // exist, kPathNotFound when it is no folder.
  virtual Status ListFolder(std::u16string_view path, FolderListing* listing) = 0;
  // As ListFolder, with each entry's name and kind alone (see FolderKinds), which the host
  // mostly knows without looking at each entry. By default made from ListFolder, so a wrapper
  // that overrides ListFolder sees these listings too.
  virtual Status ListFolderKinds(std::u16string_view path, FolderKinds* listing);

  // ---- Links

  // Makes `link` a symbolic link to `target` (stored in host form: a Windows-form absolute target
  // reads back as "C:\...", a relative one stays relative).
  virtual Status CreateSymbolicLink(std::u16string_view link, std::u16string_view target) = 0;
  // The target of the link `path` as stored, in Windows form. kOther (EINVAL) when `path` is no
  // link.
  virtual Status ReadSymbolicLink(std::u16string_view path, std::u16string* target) = 0;

  // ---- Process-wide places

  // The working folder in Windows form ("C:\work"), no trailing separator except at a root.
  virtual Status GetWorkingFolder(std::u16string* folder) = 0;
  // Changes the working folder.
  virtual Status SetWorkingFolder(std::u16string_view folder) = 0;
  // The temporary folder (TMPDIR, else "/tmp") in Windows form with a trailing separator, as
  // GetTempPathW gives it ("C:\tmp\").
  virtual Status GetTempFolder(std::u16string* folder) = 0;
  // Creates a new empty file in `folder`, named as GetTempFileNameW names it: up to three
  // characters of `prefix`, four upper-case hexadecimal digits, ".tmp". *path is its full name.
  // Never opens an existing file; kPathNotFound when the folder is missing.
  virtual Status CreateTempFile(std::u16string_view folder, std::u16string_view prefix,
                                std::u16string* path) = 0;
  // The bytes free for this user on the file system holding `path`.
  virtual Status GetFreeDiskSpace(std::u16string_view path, uint64_t* freeBytes) = 0;

  // ---- Processes

  // Starts a child (see ProcessOptions). kNotFound when the program does not exist, kAccessDenied
  // when it cannot be run, kInvalidName for an empty argument list; a limit reached (descriptors,
  // processes, memory) fails with kOther and the host's errno (EMFILE, ENFILE, EAGAIN, ENOMEM; see
  // IsResourceLimit). Pipes are made close-on-exec, so the child inherits only its own ends;
  // SIGPIPE is ignored in this process from the first call on (a write to a dead child is then an
  // error) and restored to default in the child, which starts with no signal blocked.
  virtual Status StartProcess(const ProcessOptions& options, std::unique_ptr<Process>* result) = 0;

  // ---- Files in folders that others may write (caches, output folders)
  // These come after the older calls, which keep their places for programs built before.

  // Opens or creates `path` as OpenFile does, for a file in a folder that others may write: a
  // link at the name itself is not followed (folders on the way are), a FIFO is not waited on,
  // and the name must lead to a regular file. A link, a FIFO, a socket or a device gives
  // kUnusableFile with detail() "a symbolic link", "a FIFO", "a socket" or "a device", and
  // nothing is created, emptied or opened through it; a folder gives kIsFolder. Other causes as
  // OpenFile gives them (kCreateNew fails with kAlreadyExists for whatever stands at the name).
  // With FileAccess::kAppend (a log file) the name must moreover lead to a file of this process's
  // user when its folder is one that the folder's group or others may write: a file of another
  // user there gives kUnusableFile with detail() "a file of another user", and is not changed.
  // The file is opened close-on-exec, as every file of Env is.
  virtual Status OpenFileNoFollow(std::u16string_view path, FileAccess access,
                                  FileDisposition disposition, std::unique_ptr<File>* result) = 0;
  // Makes a new empty file, open for reading and writing in *result, named `prefix`, sixteen
  // lower-case hexadecimal digits drawn from the host's random source, and `suffix` ("C:\c\x."
  // and ".tmp" give "C:\c\x.5f3a09c1d2e4b687.tmp"): no one can guess the name, and the file is
  // made exclusively without following a link, so nothing another process put there is ever
  // opened (a name that exists is drawn again). *path is its full name. kPathNotFound when the
  // folder is missing; other causes as OpenFile gives them. Made readable and writable (subject
  // to the umask), as OpenFile makes a new file.
  virtual Status CreateUniqueFile(std::u16string_view prefix, std::u16string_view suffix,
                                  std::unique_ptr<File>* result, std::u16string* path) = 0;

  // ---- Threads
  // These come after the older calls, which keep their places for programs built before.
  // platform::StartThread and platform::StartDetachedThread (threads.h) start every thread of
  // the process through Env::Current(); by default these start the host's threads.

  // Starts a thread that runs `body`, to be joined through *thread (see platform::StartThread).
  virtual bool StartThread(std::function<void()> body, std::thread* thread, std::string* reason);
  // Starts a detached thread that runs entry(argument) (see platform::StartDetachedThread).
  virtual bool StartDetachedThread(ThreadEntry entry, void* argument, size_t stackSize);

  // ---- Files private to this process's user (a cache's copies)
  // These come after the older calls, which keep their places for programs built before.

  // Makes one folder as CreateFolder does, that only its owner may list, enter or change (0700;
  // the umask can only narrow it).
  virtual Status CreatePrivateFolder(std::u16string_view path) = 0;
  // Makes a new file as CreateUniqueFile does, that only its owner may read or write (0600; the
  // umask can only narrow it).
  virtual Status CreatePrivateUniqueFile(std::u16string_view prefix, std::u16string_view suffix,
                                         std::unique_ptr<File>* result, std::u16string* path) = 0;

  // ---- Files made anew in folders that others may write
  // This comes after the older calls, which keep their places for programs built before.

  // Makes the file `path` new and empty, open for reading and writing in *result, for a writer
  // in a folder that others may write: nothing that stands at the name is opened, emptied or
  // followed. The file is made with CreateUniqueFile under a fresh name in the same folder
  // (sixteen hexadecimal digits and ".new"), then renamed to `path` with RenameOver, which
  // replaces a file or link at the name (in a folder with the sticky bit only one of this
  // user). Causes of CreateUniqueFile, then of RenameOver (the fresh file is deleted again);
  // kUnusableFile with detail() "a file another process put in its place" when the name no
  // longer leads to the file right after the rename; kInvalidName for a path that names no file.
  // Env implements it over those calls, so a wrapper that replaces one of them changes it too.
  virtual Status CreateFreshFile(std::u16string_view path, std::unique_ptr<File>* result);
};

// Forwards every call to another Env. Tests derive from it and override the one call to fail.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  Status OpenFile(std::u16string_view path, FileAccess access, FileDisposition disposition,
                  std::unique_ptr<File>* result) override {
    return target_->OpenFile(path, access, disposition, result);
  }
  bool PathExists(std::u16string_view path) override { return target_->PathExists(path); }
  Status GetAttributes(std::u16string_view path, FileAttributes* attributes) override {
    return target_->GetAttributes(path, attributes);
  }
  Status CheckAccess(std::u16string_view path, int mode) override {
    return target_->CheckAccess(path, mode);
  }
  Status SetReadOnly(std::u16string_view path, bool readOnly) override {
    return target_->SetReadOnly(path, readOnly);
  }
  Status SetFileTimes(std::u16string_view path, const int64_t* accessed,
                      const int64_t* written) override {
    return target_->SetFileTimes(path, accessed, written);
  }
  Status DeleteFile(std::u16string_view path) override { return target_->DeleteFile(path); }
  Status MoveFile(std::u16string_view from, std::u16string_view to) override {
    return target_->MoveFile(from, to);
  }
  // ReplaceFile and CreateFreshFile are not forwarded: Env's own run their steps through this
  // wrapper.
  Status RenameOver(std::u16string_view from, std::u16string_view to) override {
    return target_->RenameOver(from, to);
  }
  Status SyncFile(std::u16string_view path) override { return target_->SyncFile(path); }
  Status SyncFolder(std::u16string_view path) override { return target_->SyncFolder(path); }
  Status CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists) override {
    return target_->CopyFile(from, to, failIfExists);
  }
  Status LockFile(std::u16string_view path, std::unique_ptr<FileLock>* result) override {
    return target_->LockFile(path, result);
  }
  Status CreateFolder(std::u16string_view path) override { return target_->CreateFolder(path); }
  Status RemoveFolder(std::u16string_view path) override { return target_->RemoveFolder(path); }
  Status ListFolder(std::u16string_view path, FolderListing* listing) override {
    return target_->ListFolder(path, listing);
  }
  Status CreateSymbolicLink(std::u16string_view link, std::u16string_view target) override {
    return target_->CreateSymbolicLink(link, target);
  }
  Status ReadSymbolicLink(std::u16string_view path, std::u16string* target) override {
    return target_->ReadSymbolicLink(path, target);
  }
  Status GetWorkingFolder(std::u16string* folder) override {
    return target_->GetWorkingFolder(folder);
  }
  Status SetWorkingFolder(std::u16string_view folder) override {
    return target_->SetWorkingFolder(folder);
  }
  Status GetTempFolder(std::u16string* folder) override { return target_->GetTempFolder(folder); }
  Status CreateTempFile(std::u16string_view folder, std::u16string_view prefix,
                        std::u16string* path) override {
    return target_->CreateTempFile(folder, prefix, path);
  }
  Status GetFreeDiskSpace(std::u16string_view path, uint64_t* freeBytes) override {
    return target_->GetFreeDiskSpace(path, freeBytes);
  }
  Status StartProcess(const ProcessOptions& options, std::unique_ptr<Process>* result) override {
    return target_->StartProcess(options, result);
  }
  Status OpenFileNoFollow(std::u16string_view path, FileAccess access, FileDisposition disposition,
                          std::unique_ptr<File>* result) override {
    return target_->OpenFileNoFollow(path, access, disposition, result);
  }
  Status CreateUniqueFile(std::u16string_view prefix, std::u16string_view suffix,
                          std::unique_ptr<File>* result, std::u16string* path) override {
    return target_->CreateUniqueFile(prefix, suffix, result, path);
  }
  bool StartThread(std::function<void()> body, std::thread* thread, std::string* reason) override {
    return target_->StartThread(std::move(body), thread, reason);
  }
  bool StartDetachedThread(ThreadEntry entry, void* argument, size_t stackSize) override {
    return target_->StartDetachedThread(entry, argument, stackSize);
  }
  Status CreatePrivateFolder(std::u16string_view path) override {
    return target_->CreatePrivateFolder(path);
  }
  Status CreatePrivateUniqueFile(std::u16string_view prefix, std::u16string_view suffix,
                                 std::unique_ptr<File>* result, std::u16string* path) override {
    return target_->CreatePrivateUniqueFile(prefix, suffix, result, path);
  }

 private:
  Env* target_;
};

}  // namespace platform

KOVRANE_EXPORTS_END
