// File and what Env says of files and folders: an open file and its wrapper for tests, the ways
// to open one, attributes, versions, folder listings and lock files.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <kovrane/platform/status.h>

namespace platform {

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
// nanoseconds since 1970; and whether it belongs to this process's user.
struct FileVersion {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t changed = 0;
  int64_t written = 0;
  bool mine = false;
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
  // *at = whether the name `path` leads to this very file (same device and inode), a regular
  // file and no link, found with one look at the name. A missing name is success with false.
  virtual Status IsAt(std::u16string_view path, bool* at) = 0;
  // As IsAt; when *at, *version is this file's version now, from that same look (the open file
  // is not asked again).
  virtual Status VersionAt(std::u16string_view path, FileVersion* version, bool* at) = 0;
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
  Status IsAt(std::u16string_view path, bool* at) override { return target_->IsAt(path, at); }
  Status VersionAt(std::u16string_view path, FileVersion* version, bool* at) override {
    return target_->VersionAt(path, version, at);
  }

 private:
  std::unique_ptr<File> target_;
};

// Attributes of one file or folder. Times are Unix seconds (fractions dropped toward zero).
struct FileAttributes {
  bool isFolder = false;  // a folder, or a link whose target is a folder
  bool isLink = false;    // a symbolic link (the attributes are the link's own otherwise)
  bool readOnly = false;  // no write bit set
  uint64_t size = 0;      // bytes (0 for a folder)
  int64_t created = 0;    // birth time where the file system keeps one, else change time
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

}  // namespace platform

KOVRANE_EXPORTS_END
