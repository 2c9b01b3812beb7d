/*
 * Translates errno values into error causes, and causes into Windows error numbers and readable
 * text. Several errno values share one cause, so the Windows number is coarser than the errno:
 * EROFS becomes kAccessDenied and then 5. The text can still tell them apart, since it adds the
 * detail or the system's message.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include <kovrane/platform/status.h>

namespace platform {

Status Status::FromErrno(int error) {
  switch (error) {
    case 0:
      return Status();
    case ENOENT:
      return Status(ErrorCause::kNotFound, error);
    // POSIX calls also give ENOENT when a parent folder is missing, so that case lands in
    // kNotFound; this one means that a part of the path used as a folder is not one.
    case ENOTDIR:
      return Status(ErrorCause::kPathNotFound, error);
    case EEXIST:
      return Status(ErrorCause::kAlreadyExists, error);
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return Status(ErrorCause::kAccessDenied, error);
    case ENOTEMPTY:
      return Status(ErrorCause::kNotEmpty, error);
    case EISDIR:
      return Status(ErrorCause::kIsFolder, error);
    case ENOSPC:
    case EDQUOT:
    // EFBIG is about a file's size limit, yet callers see it as a full disk.
    case EFBIG:
      return Status(ErrorCause::kDiskFull, error);
    case ENAMETOOLONG:
    case EILSEQ:
      return Status(ErrorCause::kInvalidName, error);
    case ETIMEDOUT:
      return Status(ErrorCause::kTimedOut, error);
    // Linux gives EOPNOTSUPP the same value, so a case of its own would not compile there.
    case ENOTSUP:
      return Status(ErrorCause::kNotSupported, error);
    // An errno without a case, such as EIO, keeps its number beside kOther, so ToString can still
    // name it.
    default:
      return Status(ErrorCause::kOther, error);
  }
}

uint32_t Status::windowsError() const {
  switch (cause_) {
    case ErrorCause::kNone:
      return 0;
    case ErrorCause::kNotFound:
      return 2;
    case ErrorCause::kPathNotFound:
      return 3;
    case ErrorCause::kAlreadyExists:
      return 183;
    case ErrorCause::kAccessDenied:
      return 5;
    case ErrorCause::kNotEmpty:
      return 145;
    case ErrorCause::kIsFolder:
      // Same number as kAccessDenied, so a cause cannot be recovered from its Windows number.
      return 5;
    case ErrorCause::kDiskFull:
      return 112;
    case ErrorCause::kInvalidName:
      return 123;
    case ErrorCause::kTimedOut:
      return 258;
    case ErrorCause::kLocked:
      return 33;
    case ErrorCause::kOther:
      return 31;
    case ErrorCause::kUnusableFile:
      return 1920;
    case ErrorCause::kStopped:
      return 1223;
    case ErrorCause::kNotSupported:
      return 50;
  }
  // Reached only by a value outside the cases above; it reads like kOther.
  return 31;
}

std::string Status::ToString() const {
  // Stands for kOther and for a cause without a case.
  const char* text = "other error";
  switch (cause_) {
    case ErrorCause::kNone:
      return "ok";
    case ErrorCause::kNotFound:
      text = "not found";
      break;
    case ErrorCause::kPathNotFound:
      text = "path not found";
      break;
    case ErrorCause::kAlreadyExists:
      text = "already exists";
      break;
    case ErrorCause::kAccessDenied:
      text = "access denied";
      break;
    case ErrorCause::kNotEmpty:
      text = "folder not empty";
      break;
    case ErrorCause::kIsFolder:
      text = "is a folder";
      break;
    case ErrorCause::kDiskFull:
      text = "disk full";
      break;
    case ErrorCause::kInvalidName:
      text = "invalid name";
      break;
    case ErrorCause::kTimedOut:
      text = "timed out";
      break;
    case ErrorCause::kLocked:
      text = "locked";
      break;
    case ErrorCause::kUnusableFile:
      text = "unusable file";
      break;
    case ErrorCause::kStopped:
      text = "stopped";
      break;
    case ErrorCause::kNotSupported:
      text = "not supported";
      break;
    case ErrorCause::kOther:
      break;
  }
  std::string out(text);
  // The detail wins over the errno text. FromErrno(ENOENT) has "not found" followed by the
  // system's message in parentheses; with neither, the cause stands alone.
  if (detail_ != nullptr || sysError_ != 0) {
    out += " (";
    out += detail_ != nullptr ? detail_ : std::strerror(sysError_);
    out += ")";
  }
  return out;
}

}  // namespace platform
