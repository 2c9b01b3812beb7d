#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include <kovrane/platform/codepage.h>
#include <kovrane/platform/environment.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "posix_env.h"

namespace platform {

namespace internal {

Status ToHost(std::u16string_view path, std::string* host) {
  if (path.find(u'\0') != std::u16string_view::npos) {
    return Status(ErrorCause::kInvalidName, EINVAL);
  }
  *host = ToHostPath(path);
  if (host->empty()) return Status(ErrorCause::kPathNotFound, ENOENT);
  return Status();
}

namespace {
std::string ParentOf(const std::string& host) {
  std::string p = host;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}
}  // namespace

Status PathStatus(int error, const std::string& host) {
  if (error == ENOENT) {
    struct stat st;
    if (::stat(ParentOf(host).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Status(ErrorCause::kPathNotFound, error);
    }
  }
  return Status::FromErrno(error);
}

}  // namespace internal

using internal::PathStatus;
using internal::ToHost;

namespace {

bool ReadOnlyMode(mode_t mode) { return (mode & 0222) == 0; }

int64_t Seconds(const struct timespec& t) {
  // Drop the fraction toward zero, also before 1970.
  return (t.tv_sec < 0 && t.tv_nsec > 0) ? t.tv_sec + 1 : t.tv_sec;
}

void FillAttributes(const struct stat& own, const struct stat* target, FileAttributes* out) {
  out->isLink = S_ISLNK(own.st_mode);
  out->isFolder =
      out->isLink ? (target != nullptr && S_ISDIR(target->st_mode)) : S_ISDIR(own.st_mode);
  out->readOnly = !out->isLink && ReadOnlyMode(own.st_mode);
  out->size = (out->isLink || S_ISDIR(own.st_mode)) ? 0 : static_cast<uint64_t>(own.st_size);
  out->created = Seconds(own.st_ctim);
  out->accessed = Seconds(own.st_atim);
  out->written = Seconds(own.st_mtim);
}

// The attributes of `path` (relative to the folder `dirFd`) itself. 0, or the errno value.
// The creation time is the birth time where the file system keeps one, else the change time.
int ReadAttributes(int dirFd, const char* path, FileAttributes* out) {
  struct stat own;
  if (::fstatat(dirFd, path, &own, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  struct stat target;
  bool haveTarget = S_ISLNK(own.st_mode) && ::fstatat(dirFd, path, &target, 0) == 0;
  *out = FileAttributes();
  FillAttributes(own, haveTarget ? &target : nullptr, out);
  struct statx birth;
  if (::statx(dirFd, path, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &birth) == 0 &&
      (birth.stx_mask & STATX_BTIME) != 0) {
    struct timespec t = {static_cast<time_t>(birth.stx_btime.tv_sec),
                         static_cast<long>(birth.stx_btime.tv_nsec)};
    out->created = Seconds(t);
  }
  return 0;
}

// Retries a call interrupted by a signal.
template <typename F>
auto NoIntr(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

Status WriteAll(int fd, const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t n = NoIntr([&] { return ::write(fd, p, count); });
    if (n < 0) return Status::FromErrno(errno);
    if (n == 0) return Status(ErrorCause::kDiskFull, ENOSPC);
    p += n;
    count -= static_cast<size_t>(n);
  }
  return Status();
}

Status WriteAllAt(int fd, uint64_t offset, const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t n = NoIntr([&] { return ::pwrite(fd, p, count, static_cast<off_t>(offset)); });
    if (n < 0) return Status::FromErrno(errno);
    if (n == 0) return Status(ErrorCause::kDiskFull, ENOSPC);
    p += n;
    offset += static_cast<uint64_t>(n);
    count -= static_cast<size_t>(n);
  }
  return Status();
}

// Writes the data of the open `fd` through to the disk. EINVAL (a file that keeps nothing to
// sync, such as a pipe) counts as done.
Status SyncDescriptor(int fd) {
  if (::fsync(fd) != 0 && errno != EINVAL) return Status::FromErrno(errno);
  return Status();
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  // A file whose device and inode are known from its open.
  PosixFile(int fd, const struct stat& st)
      : fd_(fd), device_(st.st_dev), inode_(st.st_ino), identified_(true) {}
  ~PosixFile() override { Close(); }

  Status Read(void* buffer, size_t count, size_t* bytesRead) override {
    *bytesRead = 0;
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    ssize_t n = NoIntr([&] { return ::read(fd_, buffer, count); });
    if (n < 0) return Status::FromErrno(errno);
    *bytesRead = static_cast<size_t>(n);
    return Status();
  }

  Status ReadAt(uint64_t offset, void* buffer, size_t count, size_t* bytesRead) override {
    *bytesRead = 0;
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    char* p = static_cast<char*>(buffer);
    while (count > 0) {
      ssize_t n = NoIntr([&] { return ::pread(fd_, p, count, static_cast<off_t>(offset)); });
      if (n < 0) return Status::FromErrno(errno);
      if (n == 0) break;
      p += n;
      offset += static_cast<uint64_t>(n);
      count -= static_cast<size_t>(n);
      *bytesRead += static_cast<size_t>(n);
    }
    return Status();
  }

  Status Write(const void* data, size_t count) override {
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    return WriteAll(fd_, data, count);
  }

  Status WriteAt(uint64_t offset, const void* data, size_t count) override {
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    return WriteAllAt(fd_, offset, data, count);
  }

  // Through a buffer rather than copy_file_range: on ext4 the kernel's page-by-page copy is
  // slower than a read and a write of large pieces, and its callers spin on the file's lock.
  Status CopyRangeFrom(File* source, uint64_t sourceOffset, uint64_t offset, uint64_t count,
                       RangeCopy* result) override {
    *result = RangeCopy();
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    constexpr uint64_t kPiece = 1 << 20;
    std::vector<char> buffer(static_cast<size_t>(std::min(count, kPiece)));
    while (result->copied < count) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(count - result->copied, kPiece));
      size_t got = 0;
      Status s = source->ReadAt(sourceOffset + result->copied, buffer.data(), n, &got);
      if (!s) {
        result->sourceFailed = true;
        return s;
      }
      if (got == 0) break;  // the source ended
      s = WriteAllAt(fd_, offset + result->copied, buffer.data(), got);
      if (!s) return s;
      result->copied += got;
    }
    return Status();
  }

  Status WriteWhole(const void* data, size_t count, bool* partLeft) override {
    if (partLeft != nullptr) *partLeft = false;
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    int error = 0;
    // A regular file takes the whole write at once unless the disk fills up or a signal comes.
    while (done < count) {
      const ssize_t n = NoIntr([&] { return ::write(fd_, p + done, count - done); });
      if (n <= 0) {
        error = n < 0 ? errno : ENOSPC;
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (done == count) return Status();
    if (done > 0) {
      // The position is the end of the part just written; it is taken back while it is the end
      // of the file.
      const off_t end = ::lseek(fd_, 0, SEEK_CUR);
      struct stat st;
      const bool last =
          end >= static_cast<off_t>(done) && ::fstat(fd_, &st) == 0 && st.st_size == end;
      if (!last || NoIntr([&] { return ::ftruncate(fd_, end - static_cast<off_t>(done)); }) != 0) {
        if (partLeft != nullptr) *partLeft = true;
      }
    }
    return Status::FromErrno(error);
  }

  Status Seek(int64_t offset, SeekOrigin origin, uint64_t* newPosition) override {
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    int whence = origin == SeekOrigin::kBegin     ? SEEK_SET
                 : origin == SeekOrigin::kCurrent ? SEEK_CUR
                                                  : SEEK_END;
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (pos < 0) return Status::FromErrno(errno);
    if (newPosition != nullptr) *newPosition = static_cast<uint64_t>(pos);
    return Status();
  }

  Status GetSize(uint64_t* size) override {
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Status::FromErrno(errno);
    *size = static_cast<uint64_t>(st.st_size);
    return Status();
  }

  Status Truncate() override {
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) return Status::FromErrno(errno);
    if (NoIntr([&] { return ::ftruncate(fd_, pos); }) != 0) return Status::FromErrno(errno);
    return Status();
  }

  Status Flush() override {
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    return SyncDescriptor(fd_);
  }

  Status Close() override {
    if (fd_ < 0) return Status();
    int fd = fd_;
    fd_ = -1;
    // The descriptor is gone after close even when it reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) return Status::FromErrno(errno);
    return Status();
  }

  Status GetExtendedAttribute(std::string_view name, std::string* value) override {
    value->clear();
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    const std::string key(name);
    // Most values are short: one call reads them.
    char small[256];
    const ssize_t got = ::fgetxattr(fd_, key.c_str(), small, sizeof small);
    if (got >= 0) {
      value->assign(small, static_cast<size_t>(got));
      return Status();
    }
    if (errno != ERANGE) return AttributeStatus(errno);
    for (;;) {
      // Asked for its size first; a value that grows meanwhile is asked for again.
      const ssize_t size = ::fgetxattr(fd_, key.c_str(), nullptr, 0);
      if (size < 0) return AttributeStatus(errno);
      value->resize(static_cast<size_t>(size));
      const ssize_t got = ::fgetxattr(fd_, key.c_str(), value->data(), value->size());
      if (got >= 0) {
        value->resize(static_cast<size_t>(got));
        return Status();
      }
      if (errno != ERANGE) {
        value->clear();
        return AttributeStatus(errno);
      }
    }
  }

  Status SetExtendedAttribute(std::string_view name, const void* data, size_t size) override {
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    const std::string key(name);
    if (::fsetxattr(fd_, key.c_str(), data, size, 0) != 0) return AttributeStatus(errno);
    return Status();
  }

  Status IsAt(std::u16string_view path, bool* at) override {
    struct stat st;
    return LookAt(path, &st, at);
  }

  Status VersionAt(std::u16string_view path, FileVersion* version, bool* at) override {
    struct stat st;
    if (Status s = LookAt(path, &st, at); !s || !*at) return s;
    *version = VersionOf(st);
    return Status();
  }

  Status GetVersion(FileVersion* version) override {
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Status::FromErrno(errno);
    *version = VersionOf(st);
    return Status();
  }

 private:
  static FileVersion VersionOf(const struct stat& st) {
    auto nanoseconds = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    FileVersion version;
    version.device = static_cast<uint64_t>(st.st_dev);
    version.inode = static_cast<uint64_t>(st.st_ino);
    version.size = static_cast<uint64_t>(st.st_size);
    version.changed = nanoseconds(st.st_ctim);
    version.written = nanoseconds(st.st_mtim);
    version.mine = st.st_uid == ::geteuid();
    return version;
  }

  // IsAt, with what the look at the name found in *st.
  Status LookAt(std::u16string_view path, struct stat* st, bool* at) {
    *at = false;
    if (fd_ < 0) return Status(ErrorCause::kOther, EBADF);
    dev_t device = device_;
    ino_t inode = inode_;
    if (!identified_) {
      if (::fstat(fd_, st) != 0) return Status::FromErrno(errno);
      device = st->st_dev;
      inode = st->st_ino;
    }
    std::string host;
    if (Status s = internal::ToHost(path, &host); !s) return s;
    if (::lstat(host.c_str(), st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Status();
      return Status::FromErrno(errno);
    }
    *at = S_ISREG(st->st_mode) && st->st_dev == device && st->st_ino == inode;
    return Status();
  }

  // ENODATA is "no attribute of that name"; E2BIG and ERANGE a value larger than the file
  // system keeps.
  static Status AttributeStatus(int error) {
    if (error == ENODATA) return Status(ErrorCause::kNotFound, error);
    if (error == E2BIG || error == ERANGE) return Status(ErrorCause::kDiskFull, error);
    return Status::FromErrno(error);
  }

  int fd_;
  // Set once at the open, when known.
  const dev_t device_ = 0;
  const ino_t inode_ = 0;
  const bool identified_ = false;
};

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Copies the whole content of `in` to `out`, then the mode and times of `source`.
Status CopyContent(int in, int out, const struct stat& source) {
  std::vector<char> buffer(128 * 1024);
  for (;;) {
    ssize_t n = NoIntr([&] { return ::read(in, buffer.data(), buffer.size()); });
    if (n < 0) return Status::FromErrno(errno);
    if (n == 0) break;
    Status s = WriteAll(out, buffer.data(), static_cast<size_t>(n));
    if (!s) return s;
  }
  if (::fchmod(out, source.st_mode & 07777) != 0) return Status::FromErrno(errno);
  struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (::futimens(out, times) != 0) return Status::FromErrno(errno);
  return Status();
}

// Copies the regular file `from` to the new file `to`, which must not exist. A failed copy
// leaves no `to` behind.
Status CopyToNewFile(const std::string& from, const std::string& to) {
  FdCloser in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return PathStatus(errno, from);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return Status::FromErrno(errno);
  if (S_ISDIR(st.st_mode)) return Status(ErrorCause::kIsFolder, EISDIR);
  FdCloser out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return PathStatus(errno, to);
  Status s = CopyContent(in.get(), out.get(), st);
  if (s && ::close(out.release()) != 0 && errno != EINTR) s = Status::FromErrno(errno);
  if (!s) ::unlink(to.c_str());
  return s;
}

// Copies the regular file `src` (whose state is `in`) beside `dst` and renames the copy over it
// when complete, synced first when `sync` is set. A failed copy leaves `dst` as it was.
Status CopyOver(const std::string& src, const std::string& dst, const struct stat& in, bool sync) {
  std::string folder;
  {
    auto slash = dst.rfind('/');
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : dst.substr(0, slash));
  }
  struct stat folderStat;
  if (::stat(folder.c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode)) {
    return Status(ErrorCause::kPathNotFound, ENOENT);
  }
  std::string pattern = folder + "/.kvcopy-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  FdCloser out(::mkostemp(name.data(), O_CLOEXEC));
  if (out.get() < 0) return Status::FromErrno(errno);
  FdCloser source(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  Status s = source.get() < 0 ? PathStatus(errno, src) : CopyContent(source.get(), out.get(), in);
  if (s && sync) s = SyncDescriptor(out.get());
  if (s && ::close(out.release()) != 0 && errno != EINTR) s = Status::FromErrno(errno);
  if (s && ::rename(name.data(), dst.c_str()) != 0) s = PathStatus(errno, dst);
  if (!s) ::unlink(name.data());
  return s;
}

// Why the file `st` (its own state, a link not followed) is no regular file, or success.
// `error` is the errno value kept with the refusal.
Status CheckRegularFile(const struct stat& st, int error) {
  if (S_ISDIR(st.st_mode)) return Status(ErrorCause::kIsFolder, EISDIR);
  if (S_ISLNK(st.st_mode)) return Status(ErrorCause::kUnusableFile, error, "a symbolic link");
  if (S_ISFIFO(st.st_mode)) return Status(ErrorCause::kUnusableFile, error, "a FIFO");
  if (S_ISSOCK(st.st_mode)) return Status(ErrorCause::kUnusableFile, error, "a socket");
  if (!S_ISREG(st.st_mode)) return Status(ErrorCause::kUnusableFile, error, "a device");
  return Status();
}

// The status of an open of `host` without following a link that failed with `error`: what the
// name leads to where the error does not tell it (ELOOP for a link, ENXIO for a FIFO without a
// reader or a socket), else the cause of `error`.
Status UnopenedNameStatus(int error, const std::string& host) {
  struct stat named;
  if (error != EEXIST && ::lstat(host.c_str(), &named) == 0) {
    if (Status s = CheckRegularFile(named, error); !s) return s;
  }
  return PathStatus(error, host);
}

// The open flags of an access.
int AccessFlags(FileAccess access) {
  switch (access) {
    case FileAccess::kRead:
      return O_RDONLY;
    case FileAccess::kWrite:
      return O_WRONLY;
    case FileAccess::kReadWrite:
      return O_RDWR;
    case FileAccess::kAppend:
      return O_WRONLY | O_APPEND;
  }
  return O_RDONLY;
}

// Why the open file `st` at `host` may not take log lines: a file of another user in a folder
// that its group or others may write (or whose folder cannot be told). Success otherwise.
Status CheckOwnFileInSharedFolder(const std::string& host, const struct stat& st) {
  if (st.st_uid == ::geteuid()) return Status();
  struct stat folder;
  if (::stat(internal::ParentOf(host).c_str(), &folder) == 0 &&
      (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return Status();
  }
  return Status(ErrorCause::kUnusableFile, EACCES, "a file of another user");
}

// Fills `data` from the host's random source.
void RandomBytes(void* data, size_t count) {
  char* p = static_cast<char*>(data);
  while (count > 0) {
    const ssize_t n = ::getrandom(p, count, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // No getrandom (an old kernel or a filter): the C++ library's device.
      std::random_device device;
      for (; count > 0; --count) *p++ = static_cast<char>(device());
      return;
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
}

// Opens the host path `host` with `flags` and syncs it.
Status SyncHostPath(const std::string& host, int flags) {
  FdCloser fd(NoIntr([&] { return ::open(host.c_str(), flags | O_CLOEXEC); }));
  if (fd.get() < 0) return PathStatus(errno, host);
  return SyncDescriptor(fd.get());
}

}  // namespace

Status internal::PosixEnv::OpenFile(std::u16string_view path, FileAccess access,
                                    FileDisposition disposition, std::unique_ptr<File>* result) {
  result->reset();
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;

  const bool writes = access != FileAccess::kRead;
  if (disposition == FileDisposition::kTruncateExisting && !writes) {
    return Status(ErrorCause::kAccessDenied, EINVAL);
  }
  struct stat st;
  if (::stat(host.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status(ErrorCause::kIsFolder, EISDIR);
    if (disposition == FileDisposition::kCreateNew)
      return Status(ErrorCause::kAlreadyExists, EEXIST);
    const bool changes = writes || disposition == FileDisposition::kCreateAlways;
    if (changes && ReadOnlyMode(st.st_mode)) return Status(ErrorCause::kAccessDenied, EACCES);
  }

  int flags = O_CLOEXEC | AccessFlags(access);
  switch (disposition) {
    case FileDisposition::kOpenExisting:
      break;
    case FileDisposition::kCreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
    case FileDisposition::kCreateAlways:
      flags |= O_CREAT | O_TRUNC;
      break;
    case FileDisposition::kOpenAlways:
      flags |= O_CREAT;
      break;
    case FileDisposition::kTruncateExisting:
      flags |= O_TRUNC;
      break;
  }
  // Creating always on a read-only access still has to empty the file.
  if (disposition == FileDisposition::kCreateAlways && !writes) {
    flags = (flags & ~(O_RDONLY | O_TRUNC)) | O_RDWR;
  }
  int fd = NoIntr([&] { return ::open(host.c_str(), flags, 0666); });
  if (fd < 0) return PathStatus(errno, host);
  if (disposition == FileDisposition::kCreateAlways && !writes) {
    if (::ftruncate(fd, 0) != 0) {
      int e = errno;
      ::close(fd);
      return Status::FromErrno(e);
    }
  }
  if (::fstat(fd, &st) != 0) {
    *result = std::make_unique<PosixFile>(fd);
    return Status();
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Status(ErrorCause::kIsFolder, EISDIR);
  }
  *result = std::make_unique<PosixFile>(fd, st);
  return Status();
}

Status internal::PosixEnv::OpenFileNoFollow(std::u16string_view path, FileAccess access,
                                            FileDisposition disposition,
                                            std::unique_ptr<File>* result) {
  result->reset();
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;

  const bool writes = access != FileAccess::kRead;
  if (disposition == FileDisposition::kTruncateExisting && !writes) {
    return Status(ErrorCause::kAccessDenied, EINVAL);
  }
  struct stat st;
  if (::lstat(host.c_str(), &st) == 0) {
    if (disposition == FileDisposition::kCreateNew) {
      return Status(ErrorCause::kAlreadyExists, EEXIST);
    }
    if (Status s = CheckRegularFile(st, 0); !s) return s;
    const bool changes = writes || disposition == FileDisposition::kCreateAlways;
    if (changes && ReadOnlyMode(st.st_mode)) return Status(ErrorCause::kAccessDenied, EACCES);
  }

  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | AccessFlags(access);
  // Emptied only once the name is known to lead to a regular file (see below).
  switch (disposition) {
    case FileDisposition::kOpenExisting:
      break;
    case FileDisposition::kCreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
    case FileDisposition::kCreateAlways:
      flags |= O_CREAT;
      break;
    case FileDisposition::kOpenAlways:
      flags |= O_CREAT;
      break;
    case FileDisposition::kTruncateExisting:
      break;
  }
  if (disposition == FileDisposition::kCreateAlways && !writes) {
    flags = (flags & ~O_ACCMODE) | O_RDWR;
  }
  FdCloser fd(NoIntr([&] { return ::open(host.c_str(), flags, 0666); }));
  if (fd.get() < 0) return UnopenedNameStatus(errno, host);
  if (::fstat(fd.get(), &st) != 0) return Status::FromErrno(errno);
  if (Status s = CheckRegularFile(st, 0); !s) return s;
  if (access == FileAccess::kAppend) {
    if (Status s = CheckOwnFileInSharedFolder(host, st); !s) return s;
  }
  const bool empties = disposition == FileDisposition::kCreateAlways ||
                       disposition == FileDisposition::kTruncateExisting;
  if (empties && NoIntr([&] { return ::ftruncate(fd.get(), 0); }) != 0) {
    return Status::FromErrno(errno);
  }
  // Reads and writes of a regular file wait as usual (F_SETFL takes the flags it can change).
  if (::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Status::FromErrno(errno);
  *result = std::make_unique<PosixFile>(fd.release(), st);
  return Status();
}

namespace {

// CreateUniqueFile, the file readable and writable by all (less the umask) or by its owner only.
Status CreateUniqueFileWithMode(std::u16string_view prefix, std::u16string_view suffix,
                                std::unique_ptr<File>* result, std::u16string* path,
                                bool privateFile) {
  result->reset();
  // 64 random bits: a name that exists already is as good as never drawn twice.
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t random = 0;
    RandomBytes(&random, sizeof random);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
    std::u16string candidate(prefix);
    candidate += Utf8ToUtf16(hex);
    candidate += suffix;
    std::string host;
    if (Status s = ToHost(candidate, &host); !s) return s;
    const int fd = NoIntr([&] {
      return ::open(host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    privateFile ? 0600 : 0666);
    });
    if (fd >= 0) {
      *result = std::make_unique<PosixFile>(fd);
      *path = std::move(candidate);
      return Status();
    }
    if (errno != EEXIST) return PathStatus(errno, host);
  }
  return Status(ErrorCause::kAlreadyExists, EEXIST);
}

}  // namespace

Status internal::PosixEnv::CreateUniqueFile(std::u16string_view prefix, std::u16string_view suffix,
                                            std::unique_ptr<File>* result, std::u16string* path) {
  return CreateUniqueFileWithMode(prefix, suffix, result, path, false);
}

Status internal::PosixEnv::CreatePrivateUniqueFile(std::u16string_view prefix,
                                                   std::u16string_view suffix,
                                                   std::unique_ptr<File>* result,
                                                   std::u16string* path) {
  return CreateUniqueFileWithMode(prefix, suffix, result, path, true);
}

bool internal::PosixEnv::PathExists(std::u16string_view path) {
  std::string host;
  if (!ToHost(path, &host)) return false;
  return ::access(host.c_str(), F_OK) == 0;
}

Status internal::PosixEnv::GetAttributes(std::u16string_view path, FileAttributes* attributes) {
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;
  if (int e = ReadAttributes(AT_FDCWD, host.c_str(), attributes); e != 0) {
    return PathStatus(e, host);
  }
  return Status();
}

Status internal::PosixEnv::CheckAccess(std::u16string_view path, int mode) {
  if (mode != 0 && mode != 2 && mode != 4 && mode != 6) return Status(ErrorCause::kOther, EINVAL);
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return PathStatus(errno, host);
  if ((mode & 2) != 0 && !S_ISDIR(st.st_mode) && ReadOnlyMode(st.st_mode)) {
    return Status(ErrorCause::kAccessDenied, EACCES);
  }
  int amode = mode == 0 ? F_OK : (((mode & 2) != 0 ? W_OK : 0) | ((mode & 4) != 0 ? R_OK : 0));
  if (::access(host.c_str(), amode) != 0) return PathStatus(errno, host);
  return Status();
}

Status internal::PosixEnv::SetReadOnly(std::u16string_view path, bool readOnly) {
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return PathStatus(errno, host);
  mode_t mode = st.st_mode & 07777;
  mode = readOnly ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  if (::chmod(host.c_str(), mode) != 0) return PathStatus(errno, host);
  return Status();
}

Status internal::PosixEnv::SetFileTimes(std::u16string_view path, const int64_t* accessed,
                                        const int64_t* written) {
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;
  struct timespec times[2];
  times[0].tv_sec = accessed ? static_cast<time_t>(*accessed) : 0;
  times[0].tv_nsec = accessed ? 0 : UTIME_OMIT;
  times[1].tv_sec = written ? static_cast<time_t>(*written) : 0;
  times[1].tv_nsec = written ? 0 : UTIME_OMIT;
  if (::utimensat(AT_FDCWD, host.c_str(), times, 0) != 0) return PathStatus(errno, host);
  return Status();
}

Status internal::PosixEnv::DeleteFile(std::u16string_view path) {
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) return PathStatus(errno, host);
  if (S_ISDIR(st.st_mode)) return Status(ErrorCause::kIsFolder, EISDIR);
  if (!S_ISLNK(st.st_mode) && ReadOnlyMode(st.st_mode)) {
    return Status(ErrorCause::kAccessDenied, EACCES);
  }
  if (::unlink(host.c_str()) != 0) return PathStatus(errno, host);
  return Status();
}

Status internal::PosixEnv::MoveFile(std::u16string_view from, std::u16string_view to) {
  std::string src, dst;
  if (Status s = ToHost(from, &src); !s) return s;
  if (Status s = ToHost(to, &dst); !s) return s;
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return PathStatus(errno, src);

  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) {
    return Status();
  }
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without RENAME_NOREPLACE.
    struct stat existing;
    if (::lstat(dst.c_str(), &existing) == 0) return Status(ErrorCause::kAlreadyExists, EEXIST);
    if (::rename(src.c_str(), dst.c_str()) == 0) return Status();
    error = errno;
  }
  if (error != EXDEV) return PathStatus(error, dst);

  // Another file system: copy the file (or re-make the link), then delete the source.
  struct stat existing;
  if (::lstat(dst.c_str(), &existing) == 0) return Status(ErrorCause::kAlreadyExists, EEXIST);
  if (S_ISDIR(st.st_mode)) return Status::FromErrno(EXDEV);
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> buffer(static_cast<size_t>(st.st_size) + 1);
    ssize_t n = ::readlink(src.c_str(), buffer.data(), buffer.size());
    if (n < 0) return Status::FromErrno(errno);
    if (::symlink(std::string(buffer.data(), static_cast<size_t>(n)).c_str(), dst.c_str()) != 0) {
      return PathStatus(errno, dst);
    }
  } else if (Status s = CopyToNewFile(src, dst); !s) {
    return s;
  }
  if (::unlink(src.c_str()) != 0) {
    int e = errno;
    ::unlink(dst.c_str());
    return Status::FromErrno(e);
  }
  return Status();
}

Status internal::PosixEnv::RenameOver(std::u16string_view from, std::u16string_view to) {
  std::string src, dst;
  if (Status s = ToHost(from, &src); !s) return s;
  if (Status s = ToHost(to, &dst); !s) return s;
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return PathStatus(errno, src);
  if (S_ISDIR(st.st_mode)) return Status(ErrorCause::kIsFolder, EISDIR);
  struct stat existing;
  if (::lstat(dst.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return Status(ErrorCause::kIsFolder, EISDIR);
    if (!S_ISLNK(existing.st_mode) && ReadOnlyMode(existing.st_mode)) {
      return Status(ErrorCause::kAccessDenied, EACCES);
    }
  }
  if (::rename(src.c_str(), dst.c_str()) == 0) return Status();
  int error = errno;
  if (error != EXDEV) return PathStatus(error, dst);
  // Another file system: the copy is written apart, synced and renamed over the target.
  struct stat in;
  if (::stat(src.c_str(), &in) != 0) return PathStatus(errno, src);
  if (Status s = CopyOver(src, dst, in, true); !s) return s;
  if (::unlink(src.c_str()) != 0) return Status::FromErrno(errno);
  return Status();
}

Status internal::PosixEnv::SyncFile(std::u16string_view path) {
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) return PathStatus(errno, host);
  if (S_ISLNK(st.st_mode)) return Status();
  return SyncHostPath(host, O_RDONLY);
}

Status internal::PosixEnv::SyncFolder(std::u16string_view path) {
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;
  return SyncHostPath(host, O_RDONLY | O_DIRECTORY);
}

Status internal::PosixEnv::CopyFile(std::u16string_view from, std::u16string_view to,
                                    bool failIfExists) {
  std::string src, dst;
  if (Status s = ToHost(from, &src); !s) return s;
  if (Status s = ToHost(to, &dst); !s) return s;
  struct stat in;
  if (::stat(src.c_str(), &in) != 0) return PathStatus(errno, src);
  if (S_ISDIR(in.st_mode)) return Status(ErrorCause::kIsFolder, EISDIR);
  struct stat existing;
  const bool exists = ::stat(dst.c_str(), &existing) == 0;
  if (exists) {
    if (failIfExists) return Status(ErrorCause::kAlreadyExists, EEXIST);
    if (S_ISDIR(existing.st_mode)) return Status(ErrorCause::kIsFolder, EISDIR);
    if (ReadOnlyMode(existing.st_mode)) return Status(ErrorCause::kAccessDenied, EACCES);
  }
  if (failIfExists) return CopyToNewFile(src, dst);
  return CopyOver(src, dst, in, false);
}

namespace {

// A lock taken with flock on an open lock file. flock locks belong to the open file, not to the
// process, so two holders in one process exclude each other as two processes do.
class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}
  ~PosixFileLock() override {
    // Deleted while still held, and only while the name leads to the locked file: a file that
    // another process put under the name since is not this lock's. Whoever opened the old file
    // before finds, once it has the lock, that the name no longer leads to it, and tries again.
    struct stat held, named;
    if (::fstat(fd_, &held) == 0 && ::lstat(host_.c_str(), &named) == 0 && SameFile(held, named)) {
      ::unlink(host_.c_str());
    }
    ::close(fd_);
  }

 private:
  static bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }

  int fd_;
  std::string host_;
};

// Why the open lock file `st` cannot serve as one, or success.
Status CheckLockFileType(const struct stat& st) {
  if (Status s = CheckRegularFile(st, 0); !s) return s;
  if (st.st_size != 0) return Status(ErrorCause::kUnusableFile, 0, "a file with content");
  return Status();
}

}  // namespace

Status internal::PosixEnv::LockFile(std::u16string_view path, std::unique_ptr<FileLock>* result) {
  result->reset();
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;
  // Each round takes the lock of the file the name leads to and keeps it when the name still
  // leads there afterwards; a holder that released (and deleted) it in between makes another.
  for (int round = 0; round < 100; ++round) {
    FdCloser fd(NoIntr([&] {
      return ::open(host.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    }));
    if (fd.get() < 0) return UnopenedNameStatus(errno, host);
    struct stat held;
    if (::fstat(fd.get(), &held) != 0) return Status::FromErrno(errno);
    if (Status s = CheckLockFileType(held); !s) return s;
    if (NoIntr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) return Status(ErrorCause::kLocked, error);
      return Status::FromErrno(error);
    }
    // Content written while the lock was being taken makes it no lock file either.
    if (::fstat(fd.get(), &held) != 0) return Status::FromErrno(errno);
    if (Status s = CheckLockFileType(held); !s) return s;
    struct stat named;
    if (::lstat(host.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      *result = std::make_unique<PosixFileLock>(fd.release(), std::move(host));
      return Status();
    }
  }
  return Status(ErrorCause::kLocked, EWOULDBLOCK);
}

namespace {

Status MakeFolder(std::u16string_view path, mode_t mode) {
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;
  if (::mkdir(host.c_str(), mode) != 0) {
    int e = errno;
    if (e == ENOENT) return Status(ErrorCause::kPathNotFound, e);
    return Status::FromErrno(e);
  }
  return Status();
}

}  // namespace

Status internal::PosixEnv::CreateFolder(std::u16string_view path) { return MakeFolder(path, 0777); }

Status internal::PosixEnv::CreatePrivateFolder(std::u16string_view path) {
  return MakeFolder(path, 0700);
}

Status internal::PosixEnv::RemoveFolder(std::u16string_view path) {
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) return PathStatus(errno, host);
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    if (::stat(host.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      return Status(ErrorCause::kInvalidName, ENOTDIR);
    }
    if (::unlink(host.c_str()) != 0) return Status::FromErrno(errno);
    return Status();
  }
  if (!S_ISDIR(st.st_mode)) return Status(ErrorCause::kInvalidName, ENOTDIR);
  if (::rmdir(host.c_str()) != 0) {
    int e = errno;
    if (e == EEXIST || e == ENOTEMPTY) return Status(ErrorCause::kNotEmpty, e);
    return Status::FromErrno(e);
  }
  return Status();
}

namespace {

// Entries as a listing collects them: the names back to back in one buffer, so that collecting
// and sorting move small records; a full listing's entries are made once, in order, at the end.
class ListingCollector {
 public:
  // Room for names of `bytes` bytes in all, a hint (a folder's size on most file systems).
  void Reserve(size_t bytes) { names_.reserve(std::min<size_t>(bytes, size_t{1} << 24)); }

  // Appends the entry of UTF-8 name `name` (valid UTF-8); `attributes` are kept for a full
  // listing, their kinds alone otherwise.
  void Add(std::string_view name, const FileAttributes& attributes, bool full) {
    const size_t offset = names_.size();
    bool ascii = true;
    for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    names_.resize(offset + name.size());  // UTF-8 needs no more units than bytes
    if (ascii) {
      char16_t* units = names_.data() + offset;
      for (size_t i = 0; i < name.size(); ++i) units[i] = static_cast<unsigned char>(name[i]);
    } else {
      names_.resize(offset + MultiByteToWideChar(kCodePageUtf8, name.data(), name.size(),
                                                 names_.data() + offset, name.size()));
    }
    Record record;
    record.entry = {static_cast<uint32_t>(offset), static_cast<uint32_t>(names_.size() - offset),
                    attributes.isFolder, attributes.isLink};
    record.index = static_cast<uint32_t>(attributes_.size());
    if (full) attributes_.push_back(attributes);
    records_.push_back(record);
  }

  void Finish(FolderListing* listing) {
    Sort();
    listing->entries.reserve(records_.size());
    for (const Record& record : records_) {
      listing->entries.push_back(
          {std::u16string(View(record.entry, names_)), attributes_[record.index]});
    }
  }

  void Finish(FolderKinds* listing) {
    Sort();
    listing->entries.reserve(records_.size());
    for (const Record& record : records_) listing->entries.push_back(record.entry);
    listing->names = std::move(names_);
  }

 private:
  struct Record {
    FolderKinds::Entry entry;
    uint32_t index = 0;  // of the attributes
  };
  static std::u16string_view View(const FolderKinds::Entry& e, const std::u16string& units) {
    return std::u16string_view(units.data() + e.offset, e.length);
  }
  // Into the order NTFS lists them (see LessInListingOrder).
  void Sort() {
    // Three units of padding, so that the comparison reads the names four units at a time.
    const size_t size = names_.size();
    names_.append(3, u'\0');
    const char16_t* units = names_.data();
    std::sort(records_.begin(), records_.end(), [&](const Record& a, const Record& b) {
      const int c = CompareUpper(units + a.entry.offset, a.entry.length, units + b.entry.offset,
                                 b.entry.length);
      if (c != 0) return c < 0;
      return View(a.entry, names_) < View(b.entry, names_);
    });
    names_.resize(size);
  }

  // Four UTF-16 units of a little-endian word upper-cased, where all four are ASCII.
  static bool UpperAscii(uint64_t* word) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    constexpr uint64_t kLanes = 0x0001000100010001;
    if ((*word & (0xFF80 * kLanes)) != 0) return false;
    // A lane's bit 7 is set when its unit is at least 'a' and, in the second, at least '{'.
    const uint64_t lower = (*word + 0x1F * kLanes) & ~(*word + 0x05 * kLanes) & (0x80 * kLanes);
    *word -= lower >> 2;
    return true;
  }

  // The order of `a` and `b` (lengths `na`, `nb`; readable three units past their ends) with
  // their units upper-cased (internal::UpperUnit): the first unit that differs, or the length.
  static int CompareUpper(const char16_t* a, uint32_t na, const char16_t* b, uint32_t nb) {
    const uint32_t n = na < nb ? na : nb;
    for (uint32_t i = 0; i < n; i += 4) {
      uint64_t x, y;
      std::memcpy(&x, a + i, sizeof x);
      std::memcpy(&y, b + i, sizeof y);
      const uint32_t left = n - i;
      const uint64_t mask = left < 4 ? (uint64_t{1} << (16 * left)) - 1 : ~uint64_t{0};
      if ((x & mask) == (y & mask)) continue;
      if (UpperAscii(&x) && UpperAscii(&y)) {
        const uint64_t diff = (x ^ y) & mask;
        if (diff == 0) continue;
        // The lowest set bit is in the first unit that differs.
        const int shift = __builtin_ctzll(diff) & ~15;
        return static_cast<int>((x >> shift) & 0xFFFF) - static_cast<int>((y >> shift) & 0xFFFF);
      }
      for (uint32_t k = i; k < i + 4 && k < n; ++k) {
        const char16_t ua = internal::UpperUnit(a[k]);
        const char16_t ub = internal::UpperUnit(b[k]);
        if (ua != ub) return static_cast<int>(ua) - static_cast<int>(ub);
      }
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
  }

  std::u16string names_;
  std::vector<Record> records_;
  std::vector<FileAttributes> attributes_;
};

// The kind of the entry `name` of the folder `dirFd` that the listing gave as `type`: a look at
// the entry itself only where the listing does not tell (DT_UNKNOWN), and at a link's target.
// 0, or the errno value of an entry that is gone.
int ReadKind(int dirFd, const char* name, unsigned char type, FileAttributes* out) {
  *out = FileAttributes();
  if (type == DT_UNKNOWN) {
    struct stat own;
    if (::fstatat(dirFd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(own.st_mode))
      type = DT_DIR;
    else if (S_ISLNK(own.st_mode))
      type = DT_LNK;
    else
      type = DT_REG;
  }
  if (type == DT_LNK) {
    out->isLink = true;
    struct stat target;
    out->isFolder = ::fstatat(dirFd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
  } else {
    out->isFolder = type == DT_DIR;
  }
  return 0;
}

// Lists the host folder `host`: the full listing, or the names and kinds alone.
template <typename Listing>
Status ListHostFolder(const std::string& host, Listing* listing) {
  constexpr bool kindsOnly = std::is_same_v<Listing, FolderKinds>;
  int fd = NoIntr([&] { return ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    int e = errno;
    if (e == ENOTDIR) return Status(ErrorCause::kPathNotFound, e);
    return PathStatus(e, host);
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return Status::FromErrno(e);
  }
  ListingCollector collector;
  struct stat folder;
  if (::fstat(fd, &folder) == 0 && folder.st_size > 0) {
    collector.Reserve(static_cast<size_t>(folder.st_size));
  }
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!IsCarriableHostName(name)) {
      listing->skippedHostNames.emplace_back(name);
      continue;
    }
    FileAttributes attributes;
    // An entry removed meanwhile is simply not listed.
    const int gone = kindsOnly ? ReadKind(fd, entry->d_name, entry->d_type, &attributes)
                               : ReadAttributes(fd, entry->d_name, &attributes);
    if (gone == 0) collector.Add(name, attributes, !kindsOnly);
  }
  ::closedir(dir);
  collector.Finish(listing);
  return Status();
}

}  // namespace

Status internal::PosixEnv::ListFolder(std::u16string_view path, FolderListing* listing) {
  listing->entries.clear();
  listing->skippedHostNames.clear();
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;
  return ListHostFolder(host, listing);
}

Status internal::PosixEnv::ListFolderKinds(std::u16string_view path, FolderKinds* listing) {
  listing->names.clear();
  listing->entries.clear();
  listing->skippedHostNames.clear();
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;
  return ListHostFolder(host, listing);
}

Status internal::PosixEnv::CreateSymbolicLink(std::u16string_view link,
                                              std::u16string_view target) {
  std::string host;
  if (Status s = ToHost(link, &host); !s) return s;
  std::string hostTarget;
  if (Status s = ToHost(target, &hostTarget); !s) {
    return Status(ErrorCause::kInvalidName, s.sysError());
  }
  if (::symlink(hostTarget.c_str(), host.c_str()) != 0) return PathStatus(errno, host);
  return Status();
}

Status internal::PosixEnv::ReadSymbolicLink(std::u16string_view path, std::u16string* target) {
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink(host.c_str(), buffer.data(), buffer.size());
    if (n < 0) return PathStatus(errno, host);
    if (static_cast<size_t>(n) < buffer.size()) {
      *target = FromHostPath(std::string_view(buffer.data(), static_cast<size_t>(n)));
      return Status();
    }
    buffer.resize(buffer.size() * 2);
  }
}

Status internal::PosixEnv::GetWorkingFolder(std::u16string* folder) {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return Status::FromErrno(errno);
  *folder = FromHostPath(cwd);
  std::free(cwd);
  return Status();
}

Status internal::PosixEnv::SetWorkingFolder(std::u16string_view folder) {
  std::string host;
  if (Status s = ToHost(folder, &host); !s) return s;
  if (::chdir(host.c_str()) != 0) {
    int e = errno;
    if (e == ENOTDIR) return Status(ErrorCause::kPathNotFound, e);
    return PathStatus(e, host);
  }
  return Status();
}

Status internal::PosixEnv::GetTempFolder(std::u16string* folder) {
  std::string host = "/tmp";
  if (auto dir = GetEnv("TMPDIR"); dir && !dir->empty() && (*dir)[0] == '/') host = *dir;
  *folder = FromHostPath(host);
  if (folder->empty() || folder->back() != u'\\') folder->push_back(u'\\');
  return Status();
}

Status internal::PosixEnv::CreateTempFile(std::u16string_view folder, std::u16string_view prefix,
                                          std::u16string* path) {
  std::string hostFolder;
  if (Status s = ToHost(folder, &hostFolder); !s) return s;
  struct stat st;
  if (::stat(hostFolder.c_str(), &st) != 0) return Status(ErrorCause::kPathNotFound, errno);
  if (!S_ISDIR(st.st_mode)) return Status(ErrorCause::kPathNotFound, ENOTDIR);

  std::u16string base(folder);
  if (!base.empty() && base.back() != u'\\' && base.back() != u'/') base.push_back(u'\\');
  base += prefix.substr(0, 3);
  static thread_local std::minstd_rand random(std::random_device{}());
  unsigned start = 1 + static_cast<unsigned>(random() % 0xFFFF);
  for (unsigned i = 0; i < 0xFFFF; ++i) {
    unsigned unique = 1 + (start - 1 + i) % 0xFFFF;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", unique);
    std::u16string candidate = base + Utf8ToUtf16(hex) + u".tmp";
    std::string host = ToHostPath(candidate);
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      *path = std::move(candidate);
      return Status();
    }
    if (errno != EEXIST) return PathStatus(errno, host);
  }
  return Status(ErrorCause::kAlreadyExists, EEXIST);
}

Status internal::PosixEnv::GetFreeDiskSpace(std::u16string_view path, uint64_t* freeBytes) {
  std::string host;
  if (Status s = ToHost(path, &host); !s) return s;
  struct statvfs vfs;
  if (::statvfs(host.c_str(), &vfs) != 0) return PathStatus(errno, host);
  *freeBytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return Status();
}

Env* Env::Default() {
  static Env* env = new internal::PosixEnv();
  return env;
}

}  // namespace platform
