#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/load_trust.h"
#include "posix_env.h"

namespace platform {

LoadTrust CheckLoadTrust(std::u16string_view path, std::string* reason) {
  std::string ignored;
  std::string& why = reason != nullptr ? *reason : ignored;
  std::string host;
  if (!internal::ToHost(path, &host).ok()) return LoadTrust::kMissing;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return LoadTrust::kMissing;
    why = std::string("it cannot be examined (") + std::strerror(errno) + ")";
    return LoadTrust::kRefused;
  }
  if (const char* untrusted = internal::UntrustedReason(st)) {
    why = untrusted;
    return LoadTrust::kRefused;
  }
  return LoadTrust::kTrusted;
}

const char* internal::UntrustedReason(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "it belongs to another user (it must belong to root or to this user)";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "its group or others may write to it (allow writing to its owner only)";
  }
  return nullptr;
}

bool GetFileIdentity(std::u16string_view path, FileIdentity* identity) {
  std::string host;
  if (!internal::ToHost(path, &host).ok()) return false;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return false;
  if (identity != nullptr) {
    identity->device = static_cast<uint64_t>(st.st_dev);
    identity->inode = static_cast<uint64_t>(st.st_ino);
  }
  return true;
}

}  // namespace platform
