/*
 * Opens database files but refuses FIFOs and sockets and, in a trusted scope, also links, block
 * devices and regular files that UntrustedReason objects to. TrustedDatabaseFiles objects raise a
 * count that OpenDatabaseFile reads, and the reason for a refusal waits until
 * TakeDatabaseFileRefusal collects it. Both are kept per thread, so scope, open and collection
 * must happen on the same one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <kovrane/platform/database_files.h>
#include <kovrane/platform/paths.h>
#include "posix_env.h"

namespace platform {
namespace {

// A count, not a flag, so the end of an inner scope leaves the outer one in force.
thread_local int t_trustedScopes = 0;
thread_local DatabaseFileRefusal t_refusal;

constexpr const char kLink[] = "it is a symbolic link (links are not followed)";

// Why a file of this kind is refused, or null.
const char* KindRefusal(const struct stat& st, bool trusted) {
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO";
  if (S_ISSOCK(st.st_mode)) return "it is a socket";
  if (trusted) {
    if (S_ISBLK(st.st_mode)) return "it is a device";
    if (S_ISREG(st.st_mode)) return internal::UntrustedReason(st);
  }
  return nullptr;
}

void RecordRefusal(const char* hostPath, const char* reason) {
  t_refusal.path = FromHostPath(hostPath);
  t_refusal.reason = reason;
}

}  // namespace

int OpenDatabaseFile(const char* hostPath, int flags, int mode) {
  const bool trusted = t_trustedScopes > 0;
  if (trusted) flags |= O_NOFOLLOW;
  // Without O_NONBLOCK, opening a FIFO could wait for its other end before its kind is checked.
  const int fd = ::open(hostPath, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    if (trusted && errno == ELOOP) {
      // Recording the refusal may change errno, which the caller still needs.
      const int error = errno;
      RecordRefusal(hostPath, kLink);
      errno = error;
    }
    return -1;
  }
  struct stat st;
  // Examines the file actually opened, whatever the path names by now.
  const char* refused = ::fstat(fd, &st) != 0 ? "it cannot be examined" : KindRefusal(st, trusted);
  if (refused != nullptr) {
    ::close(fd);
    RecordRefusal(hostPath, refused);
    errno = EACCES;
    return -1;
  }
  // The caller did not ask for non-blocking access, so the flag added for the open is removed.
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  return fd;
}

TrustedDatabaseFiles::TrustedDatabaseFiles() { ++t_trustedScopes; }
TrustedDatabaseFiles::~TrustedDatabaseFiles() { --t_trustedScopes; }

DatabaseFileRefusal TakeDatabaseFileRefusal() {
  DatabaseFileRefusal refusal = std::move(t_refusal);
  // A moved-from string has no certain value, so the record is emptied explicitly and each refusal
  // is reported once.
  t_refusal = DatabaseFileRefusal();
  return refusal;
}

std::string CheckTrustedDatabaseFile(std::u16string_view path) {
  std::string host;
  if (!internal::ToHost(path, &host).ok()) return "its name cannot reach this system";
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) {
    // A file that does not exist gives no reason for refusal, hence the empty result.
    if (errno == ENOENT || errno == ENOTDIR) return std::string();
    return std::string("it cannot be examined (") + std::strerror(errno) + ")";
  }
  if (S_ISLNK(st.st_mode)) return kLink;
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (!S_ISREG(st.st_mode)) {
    const char* kind = KindRefusal(st, true);
    return kind != nullptr ? kind : "it is not a regular file";
  }
  const char* untrusted = internal::UntrustedReason(st);
  return untrusted != nullptr ? untrusted : std::string();
}

}  // namespace platform
