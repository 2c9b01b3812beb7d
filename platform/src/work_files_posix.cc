/*
 * Creates temporary files next to a target, keeps each locked while its writer lives, and clears
 * away those left behind. A WorkFile holds an flock from its creation on, is renamed over the
 * target by PutInPlace, and otherwise deletes its file when destroyed. RemoveLeftWorkFiles tries
 * for the same lock without waiting, so it passes over files whose writer is still at work; the
 * system drops the lock of a process that has ended. Before a deletion, the name is checked to
 * lead still to the locked file.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include <kovrane/platform/work_files.h>
#include "posix_env.h"

namespace platform {
namespace {

constexpr char16_t kSuffix[] = u".tmp";
constexpr size_t kDigits = 16;

// Inode numbers are unique only within one device, so both must match.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Accepts base, a dot, 16 lower-case hex digits and the suffix. For the base "a.db",
// "a.db.0123456789abcdef.tmp" matches with 4 + 1 + 16 + 4 = 25 characters; upper-case digits do
// not.
template <typename Text>
bool IsWorkFileNameOf(const Text& name, const Text& base, const Text& suffix) {
  // The exact length comes first, as it keeps every index below in range.
  if (name.size() != base.size() + 1 + kDigits + suffix.size()) return false;
  if (name.compare(0, base.size(), base) != 0 || name[base.size()] != '.') return false;
  for (size_t i = base.size() + 1; i < base.size() + 1 + kDigits; ++i) {
    const auto c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The folder and the last component of a host path.
void SplitHostPath(const std::string& host, std::string* folder, std::string* name) {
  // "db" splits into "." and "db", "/db" into "/" and "db", "/a/db" into "/a" and "db". The root
  // needs its own case, since the text before its slash is empty.
  const size_t slash = host.rfind('/');
  *folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : host.substr(0, slash));
  *name = slash == std::string::npos ? host : host.substr(slash + 1);
}

}  // namespace

bool IsWorkFileName(std::u16string_view name, std::u16string_view targetName) {
  return IsWorkFileNameOf<std::u16string_view>(name, targetName, kSuffix);
}

Status WorkFile::Create(Env* env, std::u16string_view target, std::unique_ptr<WorkFile>* result) {
  result->reset();
  const std::u16string prefix = std::u16string(target) + u".";
  // Only a file lost before it was locked leads to another attempt; errors in creating it or
  // converting its path return at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::unique_ptr<File> file;
    std::u16string path;
    if (Status s = env->CreateUniqueFile(prefix, kSuffix, &file, &path); !s) return s;
    std::string host;
    if (Status s = internal::ToHost(path, &host); !s) return s;
    // The lock goes on a descriptor of its own. A later writer that removed the new file as
    // left behind, before it was locked, leaves a name that no longer leads to it: made again.
    const int lockFd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // LOCK_NB makes a file that a cleaner has just locked count as lost, instead of waiting for
    // it.
    bool held = lockFd >= 0 && ::flock(lockFd, LOCK_EX | LOCK_NB) == 0;
    bool at = false;
    // `file` and lockFd come from separate opens, so each is compared with the name: the file
    // here, the locked descriptor below.
    held = held && file->IsAt(path, &at).ok() && at;
    struct stat locked, named;
    held = held && ::fstat(lockFd, &locked) == 0 && ::lstat(host.c_str(), &named) == 0 &&
           SameFile(locked, named);
    if (held) {
      // The WorkFile now owns lockFd and closes it in its destructor.
      result->reset(
          new WorkFile(env, std::u16string(target), std::move(path), std::move(file), lockFd));
      return Status();
    }
    if (lockFd >= 0) ::close(lockFd);
  }
  return Status(ErrorCause::kAlreadyExists, EEXIST);
}

WorkFile::WorkFile(Env* env, std::u16string target, std::u16string path, std::unique_ptr<File> file,
                   int lockFd)
    : env_(env),
      target_(std::move(target)),
      path_(std::move(path)),
      file_(std::move(file)),
      lockFd_(lockFd) {}

WorkFile::~WorkFile() {
  // The lock is released last, after the name is dealt with, so a cleaner cannot take the file in
  // between.
  file_.reset();
  if (!inPlace_) {
    std::string host;
    struct stat locked, named;
    if (internal::ToHost(path_, &host).ok() && ::fstat(lockFd_, &locked) == 0 &&
        ::lstat(host.c_str(), &named) == 0 && SameFile(locked, named)) {
      ::unlink(host.c_str());
    }
  }
  ::close(lockFd_);
}

Status WorkFile::PutInPlace() {
  Status s = env_->RenameOver(path_, target_);
  // Set only on success: after a failed rename the destructor still removes the file, and after a
  // good one it leaves the old name alone.
  if (s) inPlace_ = true;
  return s;
}

Status RemoveLeftWorkFiles(std::u16string_view target, std::vector<std::u16string>* removed) {
  std::string host;
  if (Status s = internal::ToHost(target, &host); !s) return s;
  std::string folder, base;
  SplitHostPath(host, &folder, &base);
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Status(ErrorCause::kPathNotFound, errno);
    return internal::PathStatus(errno, folder);
  }
  // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
  // folderFd stays usable for the calls relative to the folder.
  DIR* listing = ::fdopendir(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(folderFd);
    return Status::FromErrno(error);
  }
  // The names removed, in the form the target was given.
  const std::u16string folderText(target.substr(0, target.find_last_of(u"\\/") + 1));
  const uid_t user = ::geteuid();
  while (const struct dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (!IsWorkFileNameOf<std::string_view>(name, base, ".tmp")) continue;
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting on a FIFO
    // that bears such a name.
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // The tests below run in order: the lock is taken before the name is looked up again, and
    // `removed` is tested after the deletion, so files go even when no list is wanted.
    struct stat opened, named;
    // A file of this user that no writer holds, still at its name.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == user &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(opened, named) && ::unlinkat(folderFd, name.c_str(), 0) == 0 &&
        removed != nullptr) {
      // For the target "a/b" folderText is "a/"; without a separator, npos + 1 wraps to 0 and it
      // is empty.
      removed->push_back(folderText + Utf8ToUtf16(name));
    }
    ::close(fd);
  }
  ::closedir(listing);
  ::close(folderFd);
  // Files that could not be opened, locked or deleted are skipped and do not make the call fail.
  return Status();
}

}  // namespace platform
