/*
 * Keeps a record of the files created through an OwnFiles object and works only on those that are
 * still the same files. Create stores the device and inode under the path; later calls look the
 * path up and compare that identity with what the name leads to now. Open compares on the opened
 * file, while moves and deletes look at the name just before acting. The map made_ is shared under
 * mutex_, which is held only around map access and never during file operations.
 */
#include <kovrane/platform/own_files.h>

#include <sys/stat.h>

#include <cerrno>

#include "posix_env.h"

namespace platform {

namespace {

constexpr const char* kNotMadeHere = "not the file made here";

Status NotMadeHere() { return Status(ErrorCause::kUnusableFile, EEXIST, kNotMadeHere); }

// Asks the open file rather than its name, so the answer holds even if the name has since been
// given to something else.
Status IdentityOf(File* file, FileIdentity* identity) {
  FileVersion version;
  if (Status s = file->GetVersion(&version); !s) return s;
  *identity = FileIdentity{version.device, version.inode};
  return Status();
}

}  // namespace

OwnFiles::OwnFiles(Env* env) : env_(env != nullptr ? env : Env::Current()) {}

Status OwnFiles::Create(std::u16string_view path, std::unique_ptr<File>* result) {
  result->reset();
  std::unique_ptr<File> file;
  FileIdentity identity;
  if (Status s = env_->CreateFreshFile(path, &file); !s) return s;
  if (Status s = IdentityOf(file.get(), &identity); !s) return s;
  MutexLock hold(mutex_);
  // A path created again replaces its old entry, so the identity of the latest file counts.
  made_.insert_or_assign(std::u16string(path), identity);
  *result = std::move(file);
  return Status();
}

Status OwnFiles::Open(std::u16string_view path, FileAccess access, std::unique_ptr<File>* result) {
  result->reset();
  if (access == FileAccess::kAppend) return Status(ErrorCause::kOther, EINVAL);
  FileIdentity made;
  if (!Known(path, &made)) return Status(ErrorCause::kNotFound, ENOENT);
  std::unique_ptr<File> file;
  // The check follows the open and looks at the opened file itself, so a name changed in between
  // cannot pass. A link or a folder at the name is reported as not made here.
  Status status = env_->OpenFileNoFollow(path, access, FileDisposition::kOpenExisting, &file);
  if (status.cause() == ErrorCause::kUnusableFile || status.cause() == ErrorCause::kIsFolder) {
    return NotMadeHere();
  }
  if (!status) return status;
  FileIdentity identity;
  if (Status s = IdentityOf(file.get(), &identity); !s) return s;
  if (identity != made) return NotMadeHere();
  *result = std::move(file);
  return Status();
}

// Copies the identity out and takes mutex_ itself, so callers call it without holding the lock.
bool OwnFiles::Known(std::u16string_view path, FileIdentity* identity) const {
  MutexLock hold(mutex_);
  auto found = made_.find(path);
  if (found == made_.end()) return false;
  *identity = found->second;
  return true;
}

// One look at the name, not through the Env: it opens nothing, so a wrapper's failing opens stay
// the writer's own.
Status OwnFiles::LeadsTo(std::u16string_view path, const FileIdentity& identity) {
  std::string host;
  if (Status s = internal::ToHost(path, &host); !s) return s;
  struct stat st;
  // lstat does not follow a link, so a link fails the regular-file test below even when it points
  // at the right file.
  if (::lstat(host.c_str(), &st) != 0) {
    return errno == ENOENT ? Status(ErrorCause::kNotFound, ENOENT) : Status::FromErrno(errno);
  }
  const bool same = S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == identity.device &&
                    static_cast<uint64_t>(st.st_ino) == identity.inode;
  return same ? Status() : NotMadeHere();
}

Status OwnFiles::CheckMade(std::u16string_view path, FileIdentity* identity) {
  if (!Known(path, identity)) return Status(ErrorCause::kNotFound, ENOENT);
  return LeadsTo(path, *identity);
}

Status OwnFiles::Move(std::u16string_view from, std::u16string_view to, bool replace) {
  FileIdentity identity;
  if (Status s = CheckMade(from, &identity); !s) return s;
  const Status status = replace ? env_->ReplaceFile(from, to) : env_->MoveFile(from, to);
  // Known where it is now: a replace whose folder sync failed has moved it all the same.
  const bool atTo = LeadsTo(to, identity).ok();
  const bool atFrom = !atTo && LeadsTo(from, identity).ok();
  MutexLock hold(mutex_);
  // The old entries go first because emplace would leave an existing one unchanged. If the file is
  // found at neither name, it is no longer known at all.
  made_.erase(std::u16string(from));
  made_.erase(std::u16string(to));
  if (atTo) made_.emplace(std::u16string(to), identity);
  if (atFrom) made_.emplace(std::u16string(from), identity);
  if (!status) return status;
  return atTo ? Status() : NotMadeHere();
}

Status OwnFiles::Replace(std::u16string_view from, std::u16string_view to) {
  return Move(from, to, true);
}

Status OwnFiles::Rename(std::u16string_view from, std::u16string_view to) {
  return Move(from, to, false);
}

Status OwnFiles::Delete(std::u16string_view path) {
  FileIdentity identity;
  if (Status s = CheckMade(path, &identity); !s) return s;
  const Status status = env_->DeleteFile(path);
  // A file that was already gone is forgotten too. Any other failure keeps the entry, so the
  // delete can be tried again.
  if (status || status.cause() == ErrorCause::kNotFound) {
    MutexLock hold(mutex_);
    made_.erase(std::u16string(path));
  }
  return status;
}

bool OwnFiles::Made(std::u16string_view path) const {
  FileIdentity identity;
  return Known(path, &identity);
}

}  // namespace platform
