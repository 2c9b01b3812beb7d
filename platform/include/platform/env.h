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

#include "platform/export.h"
KOVRANE_EXPORTS_BEGIN

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace platform {

// The causes of a failure that callers distinguish, as the Windows error codes tell them apart.
enum class ErrorCause {
  kNone = 0,
  kNotFound,       // the file or folder itself does not exist (ERROR_FILE_NOT_FOUND)
  kPathNotFound,   // a folder on the way does not exist (ERROR_PATH_NOT_FOUND)
  kAlreadyExists,  // the target exists (ERROR_ALREADY_EXISTS / ERROR_FILE_EXISTS)
  kAccessDenied,   // permission, read-only file or file system (ERROR_ACCESS_DENIED)
  kNotEmpty,       // the folder is not empty (ERROR_DIR_NOT_EMPTY)
  kIsFolder,       // a folder where a file was expected
  kDiskFull,       // no space or quota left (ERROR_DISK_FULL)
  kInvalidName,    // the name cannot be used (ERROR_INVALID_NAME)
  kTimedOut,       // a wait ran out of time (WAIT_TIMEOUT)
  kLocked,         // another holder has the lock (ERROR_LOCK_VIOLATION)
  kOther,
  // The name leads to what the call refuses to use: a link it does not follow, a FIFO, a socket,
  // a device, or a file with content where an empty one is expected (ERROR_CANT_ACCESS_FILE).
  // Status::detail() says which.
  kUnusableFile,
  // A wait was cut short by a stop request: Ctrl-C or SIGTERM (see InstallStopRequestHandlers)
  // (ERROR_CANCELLED).
  kStopped,
  kNotSupported,  // the file system does not offer the service (ERROR_NOT_SUPPORTED)
};

// The result of an operation: success, or a cause with the host's errno kept for messages, and
// for some causes a short static text on what was found ("a FIFO").
class Status {
 public:
  Status() = default;
  Status(ErrorCause cause, int sysError, const char* detail = nullptr)
      : cause_(cause), sysError_(sysError), detail_(detail) {}

  static Status Ok() { return Status(); }
  // The status for a host errno value (0 gives success).
  static Status FromErrno(int error);

  bool ok() const { return cause_ == ErrorCause::kNone; }
  explicit operator bool() const { return ok(); }
  ErrorCause cause() const { return cause_; }
  // The host's errno value, 0 on success.
  int sysError() const { return sysError_; }
  // What was found, such as "a symbolic link" or "a FIFO" for kUnusableFile; null when not set.
  const char* detail() const { return detail_; }
  // The Windows error code a Windows call would report for this cause (0 on success):
  // 2, 3, 183, 5, 145, 5 (a folder), 112, 123, 258 (time-out), 33 (locked), 31 (other),
  // 1920 (unusable file), 1223 (stopped), 50 (not supported).
  uint32_t windowsError() const;
  // A short English description ("not found (No such file or directory)"; with a detail, the
  // detail in place of the host's text: "unusable file (a FIFO)").
  std::string ToString() const;

 private:
  ErrorCause cause_ = ErrorCause::kNone;
  int sysError_ = 0;
  const char* detail_ = nullptr;
};

// kAppend is write access where every write goes to the end of the file as the host appends
// (O_APPEND): writers that share the file, in this process or others, never write over or into
// each other's bytes. It is the access of log files.
enum class FileAccess { kRead, kWrite, kReadWrite, kAppend };

// What to do when the file exists or does not, as CreateFileW's creation disposition.
enum class FileDisposition {
  kOpenExisting,      // open; fails with kNotFound when missing
  kCreateNew,         // create exclusively; fails with kAlreadyExists when present
  kCreateAlways,      // create, or truncate an existing file to zero
  kOpenAlways,        // open, creating the file when missing
  kTruncateExisting,  // open and truncate; fails with kNotFound when missing (needs write access)
};

enum class SeekOrigin { kBegin, kCurrent, kEnd };

// How far File::CopyRangeFrom got.
struct RangeCopy {
  uint64_t copied = 0;        // bytes in place in the target
  bool sourceFailed = false;  // the error came from reading the source
};

// What tells one state of a file from every other: the file (device and inode), its size and
// the times of its last change (of bytes or attributes; no call can set it back) and write, in
// nanoseconds since 1970.
struct FileVersion {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t changed = 0;
  int64_t written = 0;
  bool operator==(const FileVersion&) const = default;
};

// An open file. The destructor closes it (errors of that close are lost: call Close to see them).
class File {
 public:
  virtual ~File() = default;
  // Reads up to `count` bytes at the current position into `buffer`; *bytesRead is the number
  // read, 0 at the end of the file. Error status on failure (*bytesRead then 0).
  virtual Status Read(void* buffer, size_t count, size_t* bytesRead) = 0;
  // Reads up to `count` bytes at `offset` without moving the position (short only at the end).
  virtual Status ReadAt(uint64_t offset, void* buffer, size_t count, size_t* bytesRead) = 0;
  // Writes all `count` bytes at the current position. Error status (kDiskFull when the disk is
  // full) when not all of them could be written.
  virtual Status Write(const void* data, size_t count) = 0;
  // Moves the position; *newPosition (may be null) receives it. Fails for a negative result.
  virtual Status Seek(int64_t offset, SeekOrigin origin, uint64_t* newPosition) = 0;
  // The size of the file in bytes.
  virtual Status GetSize(uint64_t* size) = 0;
  // Makes the file end at the current position (SetEndOfFile).
  virtual Status Truncate() = 0;
  // Writes the file's data through to the disk.
  virtual Status Flush() = 0;
  // Closes the file; further calls fail. Closing twice is harmless.
  virtual Status Close() = 0;
  // The calls below come after the older ones, which keep their places for programs built before.
  // Writes all `count` bytes at `offset` without moving the position; the file grows as needed
  // (bytes between its old end and `offset` read as zeros). Errors as Write.
  virtual Status WriteAt(uint64_t offset, const void* data, size_t count) = 0;
  // Copies `count` bytes of `source` from `sourceOffset` on into this file at `offset`, moving
  // neither position. Ok with result->copied < count only when the source ends first. On
  // failure result->copied bytes are in place and result->sourceFailed tells whether reading
  // failed (the status is then the source's) or writing. The bytes go through source->ReadAt
  // and this file's writes in large pieces.
  virtual Status CopyRangeFrom(File* source, uint64_t sourceOffset, uint64_t offset, uint64_t count,
                               RangeCopy* result) = 0;
  // Writes all `count` bytes at the current position (the end, for a file opened with
  // FileAccess::kAppend) in one write where the host allows it, so that a writer sharing the file
  // finds them whole. When only a part could be written (the disk filled up), the part is taken
  // back again (the file is cut where it ended before) while nothing was written after it;
  // *partLeft (may be null) tells whether a part had to stay. Error status as Write.
  virtual Status WriteWhole(const void* data, size_t count, bool* partLeft) = 0;
  // Extended attributes of the open file: named values that its file system keeps beside the
  // bytes (ext4, XFS, Btrfs and tmpfs keep those of the "user." namespace; ramfs, vfat and many
  // network file systems keep none). They are the open file's own: a rename of its name to
  // another file changes nothing here.
  // Reads the attribute `name` into *value. kNotFound when the file has none of that name,
  // kNotSupported when its file system keeps none.
  virtual Status GetExtendedAttribute(std::string_view name, std::string* value) = 0;
  // Sets the attribute `name` to the `size` bytes at `data`, replacing a value it had.
  // kNotSupported as above; kDiskFull when the file system has no room for the value (each
  // keeps at most a few kilobytes per file, ext4 one block).
  virtual Status SetExtendedAttribute(std::string_view name, const void* data, size_t size) = 0;
  // The version of the open file now.
  virtual Status GetVersion(FileVersion* version) = 0;
};

// Forwards every call to another File, which it owns. Tests derive from it and override the one
// call to fail. CopyRangeFrom is forwarded whole (the target writes the bytes itself), so a wrapper
// that fails writes overrides it too; a copy from a wrapper reads through its ReadAt.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> target) : target_(std::move(target)) {}
  File* target() const { return target_.get(); }

  Status Read(void* buffer, size_t count, size_t* bytesRead) override {
    return target_->Read(buffer, count, bytesRead);
  }
  Status ReadAt(uint64_t offset, void* buffer, size_t count, size_t* bytesRead) override {
    return target_->ReadAt(offset, buffer, count, bytesRead);
  }
  Status Write(const void* data, size_t count) override { return target_->Write(data, count); }
  Status WriteAt(uint64_t offset, const void* data, size_t count) override {
    return target_->WriteAt(offset, data, count);
  }
  Status CopyRangeFrom(File* source, uint64_t sourceOffset, uint64_t offset, uint64_t count,
                       RangeCopy* result) override {
    return target_->CopyRangeFrom(source, sourceOffset, offset, count, result);
  }
  Status WriteWhole(const void* data, size_t count, bool* partLeft) override {
    return target_->WriteWhole(data, count, partLeft);
  }
  Status Seek(int64_t offset, SeekOrigin origin, uint64_t* newPosition) override {
    return target_->Seek(offset, origin, newPosition);
  }
  Status GetSize(uint64_t* size) override { return target_->GetSize(size); }
  Status Truncate() override { return target_->Truncate(); }
  Status Flush() override { return target_->Flush(); }
  Status Close() override { return target_->Close(); }
  Status GetExtendedAttribute(std::string_view name, std::string* value) override {
    return target_->GetExtendedAttribute(name, value);
  }
  Status SetExtendedAttribute(std::string_view name, const void* data, size_t size) override {
    return target_->SetExtendedAttribute(name, data, size);
  }
  Status GetVersion(FileVersion* version) override { return target_->GetVersion(version); }

 private:
  std::unique_ptr<File> target_;
};

// Attributes of one file or folder. Times are Unix seconds (fractions dropped toward zero).
struct FileAttributes {
  bool isFolder = false;    // a folder, or a link whose target is a folder
  bool isLink = false;      // a symbolic link (the attributes are the link's own otherwise)
  bool readOnly = false;    // no write bit set
  uint64_t size = 0;        // bytes (0 for a folder)
  int64_t created = 0;      // birth time where the file system keeps one, else change time
  int64_t accessed = 0;
  int64_t written = 0;
};

// One entry of a folder listing.
struct FolderEntry {
  std::u16string name;  // the entry's own name, no folder
  FileAttributes attributes;
};

// A listing: the entries sorted as NTFS lists them (ordinal after upper-casing each UTF-16
// unit), without "." and "..", and, apart, the host names that were left out because the system
// cannot carry them (see IsCarriableHostName), as raw host bytes for the caller's log.
struct FolderListing {
  std::vector<FolderEntry> entries;
  std::vector<std::string> skippedHostNames;
};

// A listing of the entries' names and kinds alone, held compactly: every name in one buffer,
// back to back; the entries in the order of FolderListing.
struct FolderKinds {
  struct Entry {
    uint32_t offset = 0;  // of the entry's name in `names`
    uint32_t length = 0;
    bool isFolder = false;  // a folder, or a link whose target is a folder
    bool isLink = false;
  };
  std::u16string names;
  std::vector<Entry> entries;
  std::vector<std::string> skippedHostNames;

  std::u16string_view NameOf(const Entry& entry) const {
    return std::u16string_view(names).substr(entry.offset, entry.length);
  }
  // Appends an entry (after the others).
  void Add(std::u16string_view name, bool isFolder, bool isLink) {
    entries.push_back({static_cast<uint32_t>(names.size()), static_cast<uint32_t>(name.size()),
                       isFolder, isLink});
    names += name;
  }
};

// A held lock on a lock file (see Env::LockFile). The destructor releases it: the lock file is
// deleted while the lock is still held, but only while its name still leads to the file that was
// locked (same device and inode); then the lock is dropped.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// A byte stream over a pipe end or a standard stream. The destructor closes it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what is available, up to `count` bytes, waiting for at least one; *bytesRead is 0 at
  // the end (the other end closed). Error status on failure.
  virtual Status Read(void* buffer, size_t count, size_t* bytesRead) = 0;
  // Writes all `count` bytes, looping over partial writes. Fails (kOther with EPIPE) when the
  // reading end is gone.
  virtual Status Write(const void* data, size_t count) = 0;
  // Closes this end; further calls fail. Closing twice is harmless.
  virtual void Close() = 0;
  // The calls below come after the older ones, which keep their places for programs built before.
  // Waits up to `timeoutMs` milliseconds (0: only looks; negative: without limit) until a Read
  // would not wait: bytes are there, or the other end is closed. Ok then; kTimedOut when the
  // time ran out; kStopped when a stop request came first (see InstallStopRequestHandlers).
  virtual Status WaitReadable(int64_t timeoutMs) = 0;
  // Reads as Read does, but waits at most `timeoutMs` milliseconds (negative: without limit) for
  // the first byte: kTimedOut or kStopped (as WaitReadable) with *bytesRead 0 when none came.
  virtual Status ReadWithin(void* buffer, size_t count, size_t* bytesRead, int64_t timeoutMs) = 0;
  // Writes all `count` bytes as Write does, unless `timeoutMs` milliseconds (negative: without
  // limit) pass first while the reader takes none (kTimedOut) or a stop request comes
  // (kStopped); part of the bytes may then have been written.
  virtual Status WriteWithin(const void* data, size_t count, int64_t timeoutMs) = 0;
};

// What to start: `arguments[0]` is the program's path (Windows form), the rest are handed to
// the child exactly as given, one argv entry each (no shell, no quote removal: callers that hold
// quoted command-line text split it with SplitCommandLine first).
struct ProcessOptions {
  std::vector<std::u16string> arguments;
  bool pipeStdin = false;   // else the child shares this process's stream
  bool pipeStdout = false;
  bool pipeStderr = false;
  // The child leads a process group of its own, so what it starts stays in that group: Kill
  // ends the whole group, and so does the first wait or reap that sees the child end (what the
  // child left running would otherwise keep the pipes and streams it shares). Ctrl-C at the
  // terminal does not reach the group.
  bool ownProcessGroup = false;
  // The child is killed (SIGKILL) when the thread that starts it ends, which for a program's
  // main thread is when the program dies, however it dies.
  bool endWithParent = false;
};

enum class WaitResult { kExited, kTimedOut, kFailed };

// A started child. Destroying it closes the parent's pipe ends; a child that was not waited for
// keeps running and is reaped in the background when it ends, so no zombie stays behind.
class Process {
 public:
  virtual ~Process() = default;
  virtual int pid() const = 0;
  // The parent's ends of the pipes asked for, else null. They stay owned by the Process.
  virtual Stream* StdinPipe() = 0;
  virtual Stream* StdoutPipe() = 0;
  virtual Stream* StderrPipe() = 0;
  // Waits up to `timeoutMs` milliseconds (negative: without limit) for the child to end.
  // kExited once it has ended (also on later calls), kTimedOut while it runs, kFailed when it
  // cannot be waited for.
  virtual WaitResult Wait(int64_t timeoutMs) = 0;
  // After kExited: the child's exit code as the system reads it (see ExitCodeFromWaitStatus),
  // nullopt when it died by a signal or has not been seen ending.
  virtual std::optional<int32_t> ExitCode() const = 0;
  // Ends the child at once (SIGKILL), with its whole process group when it leads one of its own
  // (ProcessOptions::ownProcessGroup). Succeeds too when it had already ended.
  virtual Status Kill() = 0;
};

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
  virtual Status OpenFile(std::u16string_view path, FileAccess access,
                          FileDisposition disposition, std::unique_ptr<File>* result) = 0;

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
  // ReplaceFile is not forwarded: Env's own runs the three steps below through this wrapper.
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

 private:
  Env* target_;
};

// Compares two names as NTFS orders a listing: ordinal after upper-casing each UTF-16 unit
// (ties, such as "a" and "A" side by side on Linux, fall back to plain ordinal order).
bool LessInListingOrder(std::u16string_view a, std::u16string_view b);

// True when the folder-entry name `name` matches the search pattern `pattern` as
// FindFirstFileExW matches it: letters compare ignoring case; "*" matches any run; "?" matches one
// character, or none at a "." or at the end of the name ("????.txt" matches "ab.txt"); a "*"
// just before a "." stops short of the name's last "." ("*.txt"); a "." before "*", "?" or at the
// end of the pattern also matches the end of the name ("a.*" and "a." match "a"); "*.*" matches
// every name.
bool MatchesFindPattern(std::u16string_view name, std::u16string_view pattern);

// The full path of `path` as GetFullPathNameW gives it: a relative path, a rooted path without a
// drive ("\x") and a drive-relative path ("C:x") are completed from `env`'s working folder,
// forward slashes become backslashes, repeated separators collapse (the leading pair of a UNC
// path stays), "." and ".." segments are resolved (never above the root), a trailing separator
// stays. A path with the "\\?\" prefix is returned unchanged. kInvalidName for an empty path
// or one holding a null; the working folder's error when it cannot be read.
Status GetFullPathName(Env* env, std::u16string_view path, std::u16string* fullPath);

// ---- Processes: helpers the callers share

// Splits command-line text into arguments as the Windows C run-time does for a program's argv:
// white space separates, double quotes group (and are removed), 2n backslashes before a quote
// give n backslashes, 2n+1 give n and a literal quote, "" inside quotes gives a quote; the first
// argument (the program) ends at the next quote or white space without backslash rules.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

// The exit code the system reads from a raw wait status: the 8-bit code as a signed value (255
// is -1), or nullopt when the child died by a signal (a failure) or the status is no exit.
std::optional<int32_t> ExitCodeFromWaitStatus(int waitStatus);

// Linux keeps 8 bits of an exit code, read back as -128..127. The code a program exits with to
// report `result`: the result itself when it fits, else kExitCodeResultOutOfRange.
inline constexpr int kExitCodeResultOutOfRange = -128;
int ExitCodeForResult(int32_t result);

// Ignores SIGPIPE process-wide, so writing to a pipe whose reader is gone fails with EPIPE.
// Idempotent and thread-safe.
void IgnoreBrokenPipeSignal();

// True when `status` says a limit of this process or of the system was reached: too many open
// descriptors, processes or threads, or no memory (EMFILE, ENFILE, EAGAIN, ENOMEM).
bool IsResourceLimit(const Status& status);

// Ctrl-C (SIGINT) and SIGTERM as requests to stop. From the first call on, the first of them
// sets the stop request instead of ending the process, and cuts short the waits of
// Stream::WaitReadable and Stream::WriteWithin (kStopped); a second one ends the process as the
// signal does by default. Idempotent and thread-safe; children start with the default handling.
void InstallStopRequestHandlers();
// 0 while no stop was requested, else the number of the signal that asked (SIGINT 2, SIGTERM 15).
int StopRequestSignal();
// "SIGINT" or "SIGTERM" for a stop signal's number, else "signal <n>".
std::string StopSignalName(int signal);
// Sets or clears the stop request as a signal would (tests).
void SetStopRequestForTesting(int signal);

// Redirects this process's standard output to its standard error and gives a private duplicate
// of the original standard output in *originalStdout (close-on-exec, so children do not inherit
// it). Everything printed to standard output afterwards (by libraries too) goes to standard
// error; what is written to the duplicate reaches the original. Not thread-safe against other
// users of the standard streams.
Status RedirectStdoutToStderr(std::unique_ptr<Stream>* originalStdout);

}  // namespace platform

KOVRANE_EXPORTS_END
