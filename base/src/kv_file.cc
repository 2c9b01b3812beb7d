/*
 * Wraps a platform file behind success/error codes and builds a buffered UTF-8 text writer on top.
 * KvFile holds one file at a time in file_: opening or creating closes the previous one first, and
 * reads and writes fail while there is none. KvTextFile formats UTF-16 text, converts it and
 * collects it in pending_, which goes to KvFile on a flush, at the buffer limit or on Close. A
 * failure on the way is remembered in failed_, so Close still reports it later.
 */
#include <kovrane/base/kv_file.h>

#include <algorithm>
#include <cstdarg>
#include <new>
#include <string_view>

#include <kovrane/base/printf.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/base/strings.h>
#include <kovrane/platform/env.h>

namespace {

constexpr KovraneStatus kOk = KovraneStatus::SUCCESS;
constexpr KovraneStatus kError = KovraneStatus::ERROR;

KovraneStatus FromStatus(const platform::Status& status) { return status.ok() ? kOk : kError; }

// Pending text is handed to the file once it grows past this.
constexpr size_t kTextBufferSize = 64 * 1024;

// The platform's access for an Access value; false for any other value.
bool ToFileAccess(uint32_t access, platform::FileAccess* mode) {
  // An unknown value leaves *mode unassigned, so callers must test the result before using it.
  switch (access) {
    case KvFile::AccessRead:
      *mode = platform::FileAccess::kRead;
      return true;
    case KvFile::AccessWrite:
      *mode = platform::FileAccess::kWrite;
      return true;
    case KvFile::AccessReadWrite:
      *mode = platform::FileAccess::kReadWrite;
      return true;
    default:
      return false;
  }
}

}  // namespace

KvFile::KvFile(platform::Env* env) : env_(env != nullptr ? env : platform::Env::Current()) {}

KvFile::~KvFile() { Close(); }

KovraneStatus KvFile::Open(const WChar* path, uint32_t access) {
  // Done before the arguments are checked, so a rejected call also leaves no earlier file open.
  // The status of this close is dropped.
  Close();
  platform::FileAccess mode;
  if (path == nullptr || !ToFileAccess(access, &mode)) return kError;
  return FromStatus(env_->OpenFile(path, mode, platform::FileDisposition::kOpenExisting, &file_));
}

KovraneStatus KvFile::OpenNoFollow(const WChar* path, uint32_t access) {
  Close();
  platform::FileAccess mode;
  if (path == nullptr || !ToFileAccess(access, &mode)) return kError;
  return FromStatus(
      env_->OpenFileNoFollow(path, mode, platform::FileDisposition::kOpenExisting, &file_));
}

KovraneStatus KvFile::Create(const WChar* path, bool replaceExisting) {
  Close();
  if (path == nullptr) return kError;
  return FromStatus(env_->OpenFile(path, platform::FileAccess::kWrite,
                                   replaceExisting ? platform::FileDisposition::kCreateAlways
                                                   : platform::FileDisposition::kCreateNew,
                                   &file_));
}

KovraneStatus KvFile::Write(const void* data, size_t count) {
  if (file_ == nullptr || (data == nullptr && count != 0)) return kError;
  // An empty write succeeds without reaching the platform, but still needs an open file.
  if (count == 0) return kOk;
  return FromStatus(file_->Write(data, count));
}

KovraneStatus KvFile::ReadAt(uint64_t offset, void* data, size_t count, size_t* got) {
  // The count read must have somewhere to go: a read can succeed with fewer bytes than asked for.
  if (file_ == nullptr || got == nullptr || (data == nullptr && count != 0)) return kError;
  *got = 0;
  return FromStatus(file_->ReadAt(offset, data, count, got));
}

KovraneStatus KvFile::GetSize(uint64_t* size) {
  if (file_ == nullptr || size == nullptr) return kError;
  return FromStatus(file_->GetSize(size));
}

KovraneStatus KvFile::ReadEntireFile(std::vector<uint8_t>& bytes) {
  if (file_ == nullptr) {
    bytes.clear();
    return kError;
  }
  return ReadEntireFile(*file_, bytes);
}

KovraneStatus KvFile::ReadEntireFile(platform::File& file, std::vector<uint8_t>& bytes) {
  bytes.clear();
  // Read to the end rather than trusting the size alone: the file may change meanwhile. A small
  // file is read straight into the vector, asking for one byte more than its size, so that a
  // file that stayed as it was ends with that read; a larger one goes through a chunk that stays
  // in the cache, into room made once.
  constexpr size_t kChunk = 64 * 1024;
  uint64_t size = 0;
  // Too large a file is refused before memory is taken for it.
  if (!file.GetSize(&size).ok() || size > kMaxEntireFile) return kError;
  uint64_t offset = 0;
  try {
    if (size < kChunk) {
      bytes.resize(static_cast<size_t>(size) + 1);
      size_t got = 0;
      if (!file.ReadAt(0, bytes.data(), bytes.size(), &got).ok()) {
        bytes.clear();
        return kError;
      }
      bytes.resize(got);
      // For a 100-byte file the read asks for 101 bytes. Getting 100 or fewer shows the end was
      // reached; getting 101 means the file grew, and the loop goes on from offset 101.
      if (got <= size) return kOk;
      offset = got;  // grew meanwhile: the rest below
    } else if (size < (uint64_t{1} << 30)) {
      // Only a reservation, so the vector stays empty until data arrives. From 1 GiB up it is left
      // to grow as chunks are read.
      bytes.reserve(static_cast<size_t>(size));
    }
    uint8_t chunk[kChunk];
    for (;;) {
      size_t got = 0;
      if (!file.ReadAt(offset, chunk, sizeof chunk, &got).ok()) break;
      if (got == 0) return kOk;
      offset += got;
      // Tested before the insert, so bytes never holds more than kMaxEntireFile.
      if (offset > kMaxEntireFile) break;  // grew meanwhile past what a whole read holds
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory is a failed read, not the end of the process.
  }
  // Failed reads in the loop, growth past the limit and exhausted memory all end here. The caller
  // gets an empty vector rather than a partial file, and its storage is given up as well.
  bytes.clear();
  bytes.shrink_to_fit();
  return kError;
}

KovraneStatus KvFile::GetExtendedAttribute(const char* name, std::string& value,
                                           platform::ErrorCause* cause) {
  value.clear();
  // Without an open file a kOther status takes the place of the platform's answer, so *cause is
  // filled in on that path too.
  const platform::Status status = file_ != nullptr
                                      ? file_->GetExtendedAttribute(name, &value)
                                      : platform::Status(platform::ErrorCause::kOther, 0);
  if (cause != nullptr) *cause = status.cause();
  return FromStatus(status);
}

KovraneStatus KvFile::GetVersion(platform::FileVersion& version) {
  if (file_ == nullptr) return kError;
  return FromStatus(file_->GetVersion(&version));
}

KovraneStatus KvFile::Close() {
  if (file_ == nullptr) return kOk;
  const platform::Status status = file_->Close();
  // The file is let go even when closing it failed. The failure is therefore reported once, and a
  // second Close returns success.
  file_.reset();
  return FromStatus(status);
}

std::unique_ptr<KvTextFile> KvTextFile::Open(const WChar* path, uint32_t openType, uint32_t options,
                                             uint32_t encoding, platform::Env* env) {
  // A single combination is accepted. The test comes before Create, so an unsupported request
  // cannot replace an existing file.
  if (openType != kOpenCreate || options != kOptionsPlain || encoding != kEncodingUtf8) {
    return nullptr;
  }
  auto file = std::make_unique<KvFile>(env);
  if (file->Create(path, true) != kOk) return nullptr;
  return std::unique_ptr<KvTextFile>(new KvTextFile(std::move(file)));
}

KvTextFile::KvTextFile(std::unique_ptr<KvFile> file) : file_(std::move(file)) {}

KvTextFile::~KvTextFile() { Close(); }

KovraneStatus KvTextFile::WritePending() {
  if (pending_.empty()) return kOk;
  const KovraneStatus status = file_->Write(pending_.data(), pending_.size());
  // Dropped even after a failed write, so a later flush does not send the same text again. The
  // loss is kept in failed_.
  pending_.clear();
  if (status != kOk) failed_ = true;
  return status;
}

KovraneStatus KvTextFile::PrintfTo(bool flush, const WChar* format, ...) {
  if (file_ == nullptr || !file_->IsOpen() || format == nullptr) {
    failed_ = true;
    return kError;
  }
  std::u16string text;
  va_list args;
  va_start(args, format);
  const int length = KvFormatString(text, format, args);
  va_end(args);
  // Negative for a rejected format or a text too long for an int; pending_ is left as it was.
  if (length < 0) {
    failed_ = true;
    return kError;
  }
  Utf8String utf8;
  // Uses text.size(), not length: the string ends at the first zero character while the returned
  // length counts past it. Formatting "a%cb" with 0 gives length 3 but size 1.
  if (KvStringUtilities::WCharToUtf8(utf8, text.c_str(), text.size()) != kOk) {
    failed_ = true;
    return kError;
  }
  pending_ += utf8;
  // The limit is tested after appending, so one long text can take pending_ past it; it is then
  // written in one piece.
  if (flush || pending_.size() >= kTextBufferSize) return WritePending();
  return kOk;
}

KovraneStatus KvTextFile::Close() {
  // A repeated Close, such as the destructor's after an explicit one, gives the remembered outcome
  // again.
  if (file_ == nullptr || !file_->IsOpen()) return failed_ ? kError : kOk;
  // Must precede closing the file, or the buffered tail would be lost. The result can be ignored
  // because WritePending records a failure in failed_.
  WritePending();
  if (file_->Close() != kOk) failed_ = true;
  return failed_ ? kError : kOk;
}
