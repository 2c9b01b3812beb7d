/*
 * Decides whether a file may be loaded, from the owner and write permissions of the file and of
 * the folders above it. CheckLoadTrust judges the file alone; CheckLoadTrustFromRoot calls it
 * first and then walks the folders of the path as written and, if links lead elsewhere, those of
 * the real path. Paths arrive in Windows form and go through ToHost before any system call. The
 * remaining functions resolve links and read a file's device and inode. Nothing is cached, so an
 * answer describes the moment of the call.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <kovrane/platform/load_trust.h>
#include <kovrane/platform/paths.h>
#include <kovrane/platform/unicode.h>
#include "posix_env.h"

namespace platform {

namespace {

// The absolute form of a host path (the working folder in front of a relative one).
std::string Absolute(const std::string& host) {
  if (!host.empty() && host[0] == '/') return host;
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return host;
  return std::string(buffer) + "/" + host;
}

// The real path of `host`, every link resolved; empty when it cannot be resolved.
std::string RealPath(const std::string& host) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(host.c_str(), nullptr), &std::free);
  return real != nullptr ? std::string(real.get()) : std::string();
}

// Judges every folder above the absolute host path `host`, nearest first. Ok, or false with the
// reason naming the folder.
bool FoldersAboveAreTrusted(const std::string& host, std::string* why) {
  std::string folder = host;
  // For "/opt/lib/x.so" this judges "/opt/lib", "/opt" and "/". The root is judged in the round
  // that shortens the path to one character, which also ends the loop.
  while (folder.size() > 1) {
    const size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos) break;
    folder.resize(slash == 0 ? 1 : slash);
    // Built ahead of stat, so the path conversions cannot disturb errno before it is reported.
    const std::string named = "the folder " + Utf16ToUtf8(FromHostPath(folder)) + " above it";
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
      *why = named + " cannot be examined (" + std::strerror(errno) + ")";
      return false;
    }
    // The effective user counts, since that is the identity the process acts with on files.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      *why = named + ": it belongs to another user (it must belong to root or to this user)";
      return false;
    }
    // In a sticky folder no one moves or removes what is not theirs; what lies below is judged
    // on its own.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      *why = named + ": its group or others may write to it (allow writing to its owner only)";
      return false;
    }
  }
  return true;
}

}  // namespace

LoadTrust CheckLoadTrust(std::u16string_view path, std::string* reason) {
  std::string ignored;
  // Binding to a local string lets the code below write a reason without testing for null each
  // time.
  std::string& why = reason != nullptr ? *reason : ignored;
  std::string host;
  if (!internal::ToHost(path, &host).ok()) return LoadTrust::kMissing;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    // A missing file is no refusal and leaves the reason untouched; any other failure, such as a
    // folder that may not be searched, counts as refused.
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

LoadTrust CheckLoadTrustFromRoot(std::u16string_view path, std::string* reason) {
  // The file comes first, so a missing one is reported as kMissing before any folder is judged.
  const LoadTrust own = CheckLoadTrust(path, reason);
  if (own != LoadTrust::kTrusted) return own;
  std::string ignored;
  std::string& why = reason != nullptr ? *reason : ignored;
  std::string host;
  if (!internal::ToHost(path, &host).ok()) return LoadTrust::kMissing;
  const std::string written = Absolute(host);
  const std::string real = RealPath(host);
  if (real.empty()) {
    why = std::string("it cannot be resolved (") + std::strerror(errno) + ")";
    return LoadTrust::kRefused;
  }
  // The folders as written matter even when a link leads elsewhere, because whoever can write to
  // them can replace the link itself.
  if (!FoldersAboveAreTrusted(written, &why)) return LoadTrust::kRefused;
  if (real != written) {
    // Where the links lead: the place whose content is loaded.
    std::string target;
    // A separate string takes the folder's reason, so the message can first say where the links
    // lead.
    if (!FoldersAboveAreTrusted(real, &target)) {
      why = "it leads to " + Utf16ToUtf8(FromHostPath(real)) + ", and " + target;
      return LoadTrust::kRefused;
    }
  }
  return LoadTrust::kTrusted;
}

bool ResolveLinks(std::u16string_view path, std::u16string* resolved) {
  std::string host;
  if (!internal::ToHost(path, &host).ok()) return false;
  // realpath needs the whole path to exist, so a missing file or a dangling link gives false and
  // leaves *resolved unchanged.
  const std::string real = RealPath(host);
  if (real.empty()) return false;
  if (resolved != nullptr) *resolved = FromHostPath(real);
  return true;
}

const char* internal::UntrustedReason(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "it belongs to another user (it must belong to root or to this user)";
  }
  // Mode 0644 passes and 0664 is refused. The sticky bit is no excuse here, unlike for the folders
  // above. The returned texts are literals, so callers need not copy or free them.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "its group or others may write to it (allow writing to its owner only)";
  }
  return nullptr;
}

bool GetFileIdentity(std::u16string_view path, FileIdentity* identity) {
  std::string host;
  if (!internal::ToHost(path, &host).ok()) return false;
  struct stat st;
  // stat follows links, so a link and its target have the same identity.
  if (::stat(host.c_str(), &st) != 0) return false;
  if (identity != nullptr) {
    identity->device = static_cast<uint64_t>(st.st_dev);
    identity->inode = static_cast<uint64_t>(st.st_ino);
  }
  return true;
}

}  // namespace platform
