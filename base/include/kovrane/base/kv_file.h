// Plain files of the base library: KvFile reads and writes bytes, KvTextFile writes formatted
// wide text as UTF-8 (no byte-order mark, "\n" line ends as written). Both work over the
// platform layer's files; statuses are KovraneStatus (SUCCESS is 0).
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kovrane/base/types.h>

namespace platform {
class Env;
class File;
struct FileVersion;
enum class ErrorCause;
}  // namespace platform

class KvFile {
 public:
  // Access of Open.
  enum Access : uint32_t {
    AccessRead = 1,
    AccessWrite = 2,
    AccessReadWrite = 3,
  };

  // Files go through `env` (platform::Env::Current() when null); it must outlive the object.
  explicit KvFile(platform::Env* env = nullptr);
  KvFile(const KvFile&) = delete;
  KvFile& operator=(const KvFile&) = delete;
  ~KvFile();  // closes

  // Opens the existing file `path` with `access` (see Access). Error when it is missing, a folder,
  // not permitted, or the access is no Access value. An open file is closed first.
  KovraneStatus Open(const WChar* path, uint32_t access);
  // Opens the existing file `path` as Open does, for a folder that others may write: a link at
  // the name is not followed, a FIFO is not waited on, and the name must lead to a regular file.
  KovraneStatus OpenNoFollow(const WChar* path, uint32_t access);
  // Creates `path` for writing: with `replaceExisting` an existing file is emptied, otherwise an
  // existing file is an error. An open file is closed first.
  KovraneStatus Create(const WChar* path, bool replaceExisting);

  // Writes all `count` bytes at the current position.
  KovraneStatus Write(const void* data, size_t count);
  // Reads up to `count` bytes at `offset` into `data`, the position unmoved; *got is how many
  // (fewer only at the end of the file).
  KovraneStatus ReadAt(uint64_t offset, void* data, size_t count, size_t* got);
  // The file's size in bytes.
  KovraneStatus GetSize(uint64_t* size);
  // Replaces `bytes` by the whole file, read from its start (empty on error). A whole read holds
  // at most kMaxEntireFile bytes (a 32-bit count): a larger file, and a read that runs out of
  // memory, are errors.
  static constexpr uint64_t kMaxEntireFile = 0xFFFFFFFFu;
  KovraneStatus ReadEntireFile(std::vector<uint8_t>& bytes);
  // As above, of an open platform file (which may be shared: it reads at offsets only).
  static KovraneStatus ReadEntireFile(platform::File& file, std::vector<uint8_t>& bytes);
  // Replaces `value` by the extended attribute `name` of the open file (see
  // platform::File::GetExtendedAttribute; empty on error). On error *cause, when given, tells
  // why: kNotFound when the file has none of that name, kNotSupported when its file system keeps
  // none.
  KovraneStatus GetExtendedAttribute(const char* name, std::string& value,
                                     platform::ErrorCause* cause = nullptr);
  // The version of the open file (platform::File::GetVersion).
  KovraneStatus GetVersion(platform::FileVersion& version);

  // Closes the file; error when the close failed (data not written). Closing a file that is not
  // open is success.
  KovraneStatus Close();
  bool IsOpen() const { return file_ != nullptr; }

 private:
  platform::Env* env_;
  std::unique_ptr<platform::File> file_;
};

class KvTextFile {
 public:
  // Open type: create the file, replacing an existing one.
  static constexpr uint32_t kOpenCreate = 1;
  // Options: plain text, no byte-order mark.
  static constexpr uint32_t kOptionsPlain = 1;
  // Encoding: UTF-8.
  static constexpr uint32_t kEncodingUtf8 = 1;

  // The opened file, or null when it cannot be created or an argument is none of the values
  // above. Files go through `env` (platform::Env::Current() when null).
  static std::unique_ptr<KvTextFile> Open(const WChar* path, uint32_t openType, uint32_t options,
                                          uint32_t encoding, platform::Env* env = nullptr);

  KvTextFile(const KvTextFile&) = delete;
  KvTextFile& operator=(const KvTextFile&) = delete;
  ~KvTextFile();  // closes (use Close to see its result)

  // Formats the wide printf-style `format` (base/printf.h) and writes the result as UTF-8. With
  // `flush` the text written so far is handed to the file at once. Error when the format is
  // rejected, the file is closed or writing fails; a failure is remembered and reported by Close.
  KovraneStatus PrintfTo(bool flush, const WChar* format, ...);

  // Writes what is pending and closes. Error when any write of this file failed, so a caller
  // can tell a complete file from one written only in part. Closing twice is harmless.
  KovraneStatus Close();

 private:
  explicit KvTextFile(std::unique_ptr<KvFile> file);
  KovraneStatus WritePending();

  std::unique_ptr<KvFile> file_;
  std::string pending_;
  bool failed_ = false;
};

namespace KovraneR0200 {
using ::KvFile;
using ::KvTextFile;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
