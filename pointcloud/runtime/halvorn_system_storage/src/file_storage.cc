/*
 * Holds the range and content objects passed to and from a storage, and the default behaviour of
 * the storage interface. Basic operations do nothing and report failure or null, so a concrete
 * storage overrides those it supports. The remaining defaults are built from these: existence from
 * the length, replacing from delete and rename, and copying from reads into a buffer.
 */
#include <kovrane/halvorn_system_storage/file_storage.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <kovrane/halvorn_system_runtime/class_registry.h>

namespace halvorn_system_storage {

using halvorn_system_runtime::ClassRegistry;

FileRange::FileRange(const String& fileName, ALong offset, int size)
    : fileName_(fileName), offset_(offset), size_(size) {
  ClassRegistry::created(u"FileRange");
}

FileRange::~FileRange() { ClassRegistry::deleted(u"FileRange"); }

bool FileRange::equals(const FileRange* other) const {
  return other != nullptr && other->size_ == size_ && other->offset_.same(offset_) &&
         other->fileName_ == fileName_;
}

// Takes ownership of the buffer, which may be null, and deletes it unless takeContent has handed
// it on.
FileContent::FileContent(const String& fileName, ALong offset, ABuffer* content)
    : fileName_(fileName), offset_(offset), content_(content) {
  ClassRegistry::created(u"FileContent");
}

FileContent::~FileContent() {
  delete content_;
  ClassRegistry::deleted(u"FileContent");
}

// Moves ownership to the caller. The taken mark tells an answer already handed out from one that
// never had content; a second call returns null.
ABuffer* FileContent::takeContent() {
  ABuffer* content = content_;
  content_ = nullptr;
  taken_ = true;
  return content;
}

ALong FileStorage::getFileLength(const String&) { return ALong::minusOne(); }

bool FileStorage::fileExists(const String& fileName) {
  return !getFileLength(fileName).isNegative();
}

AList<FileContent*>* FileStorage::readFileParts(AList<FileRange*>*) { return nullptr; }

ABuffer* FileStorage::readFilePart(const String&, ALong, int) { return nullptr; }

void FileStorage::writeFile(const String&, ABuffer*) {}

OutStream* FileStorage::createOutputStream(const String&, bool) { return nullptr; }

bool FileStorage::deleteFile(const String&) { return false; }

bool FileStorage::renameFile(const String&, const String&) { return false; }

// A missing target skips the deletion. If an existing one cannot be deleted, the rename is not
// tried and the old file keeps its name.
bool FileStorage::replaceFile(const String& oldName, const String& newName) {
  if (fileExists(newName) && !deleteFile(newName)) return false;
  return renameFile(oldName, newName);
}

// Returns the bytes that exist in the range and leaves the rest of the target untouched. For
// length 100, offset 90 and size 20 that is min(10, 20) = 10.
int FileStorage::readFilePartInto(const String& fileName, ALong offset, int size, ABuffer* target,
                                  int targetOffset) {
  if (offset.isNegative() || size < 0) {
    delete readFilePart(fileName, offset, size);  // raises the range error
    return 0;
  }
  target->checkRange(targetOffset, size);
  const ALong length = getFileLength(fileName);
  int available = 0;
  // An offset at or past the end leaves 0 available, and so does an unknown length of -1.
  if (offset.compareTo(length) < 0 && !offset.isNegative()) {
    available = static_cast<int>(ALong::min(length.sub(offset), ALong(size)).value());
  }
  std::unique_ptr<ABuffer> bytes(readFilePart(fileName, offset, available));
  if (bytes != nullptr && available > 0) {
    ABuffer::arrayCopy(bytes.get(), 0, target, targetOffset, available);
  }
  return bytes != nullptr ? available : 0;
}

PositionalOutput* FileStorage::createPositionalOutput(const String&) { return nullptr; }

// Copies in pieces of at most 4 MiB, so 10 MiB goes as 4, 4 and 2. Returns the bytes copied, which
// may be fewer than asked if the source ends early. A failed read or write gives -1, even if
// earlier pieces were already written.
ALong FileStorage::copyFilePart(const String& fileName, ALong offset, ALong size,
                                PositionalOutput* target, ALong targetOffset) {
  constexpr int64_t kPiece = 4 * 1024 * 1024;
  if (offset.isNegative() || size.isNegative() || targetOffset.isNegative()) {
    return ALong::minusOne();
  }
  // Limiting the size before the cast keeps it within int, and small copies get a small buffer.
  auto buffer = std::make_unique<ABuffer>(static_cast<int>(std::min(size.value(), kPiece)));
  int64_t done = 0;
  try {
    while (done < size.value()) {
      const int n = static_cast<int>(std::min(size.value() - done, kPiece));
      const int got = readFilePartInto(fileName, ALong(offset.value() + done), n, buffer.get(), 0);
      if (got > 0 && !target->writeAt(ALong(targetOffset.value() + done), buffer.get(), got)) {
        return ALong::minusOne();
      }
      done += got > 0 ? got : 0;
      // A short read means the source has ended.
      if (got < n) break;
    }
  } catch (const std::exception&) {
    return ALong::minusOne();
  }
  return ALong(done);
}

}  // namespace halvorn_system_storage
