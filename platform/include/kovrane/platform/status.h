// Status: the result of an operation of the platform layer, with the Windows-like cause that
// callers tell apart.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdint>
#include <string>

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

}  // namespace platform

KOVRANE_EXPORTS_END
