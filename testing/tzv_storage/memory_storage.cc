/*
 * Serves file operations from a map of byte strings. Map accesses run under one mutex, but a
 * batched read takes it anew for each part, so files may change between parts. An output stream
 * holds a pointer to its file's string and appends without the lock, so the entry must stay in the
 * map while the stream is written to. Calls that change files are logged before their outcome is
 * known, so failed deletes and renames appear too.
 */
#include "memory_storage.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <kovrane/halvorn_system_runtime/checks.h>

namespace tzv_testing {

using halvorn_system_runtime::Assert;
using halvorn_system_runtime::Strings;

namespace {

class MemoryOutStream : public halvorn_system_io::OutStream {
 public:
  explicit MemoryOutStream(std::string* target) : target_(target) {}
  void write(int byte) override { target_->push_back(static_cast<char>(byte & 0xFF)); }
  void writeRange(ABuffer* source, int offset, int count) override {
    // Returns before the casts to size_t, which would turn a negative count into a huge length.
    if (count <= 0) return;
    source->checkRange(offset, count);
    target_->append(reinterpret_cast<const char*>(source->data()) + offset,
                    static_cast<size_t>(count));
  }

 private:
  std::string* target_;
};

}  // namespace

// Callers already hold mutex_, so it must not be taken again here.
void MemoryStorage::record(const std::string& line) {
  if (recording) calls.push_back(line);
}

ALong MemoryStorage::getFileLength(const String& fileName) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files.find(fileName);
  // An empty file gives 0 and a missing one -1; a file set as unreadable still reports its length.
  return it == files.end() ? ALong::minusOne() : ALong(static_cast<int64_t>(it->second.size()));
}

bool MemoryStorage::fileExists(const String& fileName) {
  std::lock_guard<std::mutex> lock(mutex_);
  return files.count(fileName) != 0;
}

AList<FileContent*>* MemoryStorage::readFileParts(AList<FileRange*>* ranges) {
  {
    // The lock ends with this block because readFilePart locks the same non-recursive mutex for
    // each range.
    std::lock_guard<std::mutex> lock(mutex_);
    ++batchedReads;
  }
  auto answers = std::make_unique<AList<FileContent*>>();
  try {
    for (FileRange* range : ranges->elements()) {
      ABuffer* bytes = readFilePart(range->getFileName(), range->getOffset(), range->getSize());
      answers->add(new FileContent(range->getFileName(), range->getOffset(), bytes));
    }
  } catch (...) {
    for (FileContent* content : answers->elements()) delete content;
    throw;
  }
  return answers.release();
}

ABuffer* MemoryStorage::readFilePart(const String& fileName, ALong offset, int size) {
  std::lock_guard<std::mutex> lock(mutex_);
  Assert::isFalse(Strings::isNull(fileName), u"Cannot read file part with a null filename");
  auto it = files.find(fileName);
  Assert::isFalse(it == files.end() || fileName == unreadable,
                  u"Failed to open file '" + fileName + u"'");
  if (offset.isNegative() || size < 0 || (readLimit >= 0 && size > readLimit)) {
    Assert::fail(u"Cannot read file '" + fileName + u"' part offset " + offset.toString() +
                 u" size " + Strings::fromInt(size));
  }
  auto buffer = std::make_unique<ABuffer>(size);
  const std::string& bytes = it->second;
  // The buffer has the full requested size even where the file ends sooner; just the overlap is
  // copied, so a 10-byte file read at offset 8 with size 5 copies 2. The test also keeps the
  // subtraction from wrapping when the offset lies past the end.
  if (static_cast<uint64_t>(offset.value()) < bytes.size()) {
    const size_t n =
        std::min(bytes.size() - static_cast<size_t>(offset.value()), static_cast<size_t>(size));
    std::memcpy(buffer->data(), bytes.data() + offset.value(), n);
  }
  return buffer.release();
}

void MemoryStorage::writeFile(const String& fileName, ABuffer* content) {
  std::lock_guard<std::mutex> lock(mutex_);
  record("create " + Strings::toUtf8(fileName));
  files[fileName].assign(reinterpret_cast<const char*>(content->data()),
                         static_cast<size_t>(content->size()));
}

halvorn_system_io::OutStream* MemoryStorage::createOutputStream(const String& fileName,
                                                                bool append) {
  std::lock_guard<std::mutex> lock(mutex_);
  record((append ? "append " : "create ") + Strings::toUtf8(fileName));
  // Creates the entry if needed, so the file exists from here on; a map keeps this reference valid
  // while other entries come and go.
  std::string& target = files[fileName];
  if (!append) target.clear();
  return new MemoryOutStream(&target);
}

bool MemoryStorage::deleteFile(const String& fileName) {
  std::lock_guard<std::mutex> lock(mutex_);
  record("delete " + Strings::toUtf8(fileName));
  return files.erase(fileName) != 0;
}

bool MemoryStorage::renameFile(const String& oldName, const String& newName) {
  std::lock_guard<std::mutex> lock(mutex_);
  record("rename " + Strings::toUtf8(oldName) + " " + Strings::toUtf8(newName));
  auto it = files.find(oldName);
  // Renaming a file to its own name also returns false, since that name is taken.
  if (it == files.end() || files.count(newName) != 0) return false;
  std::string bytes = std::move(it->second);
  files.erase(it);
  files[newName] = std::move(bytes);
  return true;
}

bool MemoryStorage::replaceFile(const String& oldName, const String& newName) {
  std::lock_guard<std::mutex> lock(mutex_);
  record("replace " + Strings::toUtf8(oldName) + " " + Strings::toUtf8(newName));
  auto it = files.find(oldName);
  if (it == files.end()) return false;
  // Leaves the entry where it is, so a stream open on it keeps a valid pointer.
  if (oldName == newName) return true;
  std::string bytes = std::move(it->second);
  files.erase(it);
  files[newName] = std::move(bytes);
  return true;
}

}  // namespace tzv_testing
