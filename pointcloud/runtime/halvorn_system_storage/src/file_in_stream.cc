/*
 * Reads a storage file from start to end while holding only one chunk of it in memory. The
 * constructor checks the arguments, fetches the length once and loads the first chunk; read and
 * readRange then load the next chunk when the current one is used up. The length is not asked for
 * again, so the end stays where it was at the start.
 */
#include <kovrane/halvorn_system_storage/file_in_stream.h>

#include <algorithm>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>

namespace halvorn_system_storage {

using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Strings;

FileInStream::FileInStream(FileStorage* storage, const String& fileName, int chunkSize)
    : storage_(storage), fileName_(fileName), chunkSize_(chunkSize) {
  ClassRegistry::created(u"FileInStream");
  // The destructor does not run when a constructor throws, so the chunk and the registry entry are
  // undone here.
  try {
    Assert::isTrue(chunkSize > 0, u"Cannot read from file '" + fileName + u"' in chunks of " +
                                      Strings::fromInt(chunkSize) + u" bytes");
    fileLength_ = storage_->getFileLength(fileName_);
    Assert::isFalse(fileLength_.isNegative(),
                    u"Cannot read from file '" + fileName + u"' (negative file length)");
    loadNextChunk();
  } catch (...) {
    delete chunk_;
    ClassRegistry::deleted(u"FileInStream");
    throw;
  }
}

FileInStream::~FileInStream() {
  delete chunk_;
  ClassRegistry::deleted(u"FileInStream");
}

// With length 10 and chunk size 4 the chunks are 0 to 4, 4 to 8 and 8 to 10; the last one is known
// by its end meeting the length.
void FileInStream::loadNextChunk() {
  ++chunkIndex_;
  ALong start = ALong(chunkSize_).mulInt(chunkIndex_);
  ALong end = ALong::min(start.addInt(chunkSize_), fileLength_);
  if (end.same(fileLength_)) lastChunk_ = true;
  delete chunk_;
  // Cleared before the read, so that an exception there does not lead to a second delete.
  chunk_ = nullptr;
  chunk_ = storage_->readFilePart(fileName_, start, end.sub(start).toInt());
  chunkPosition_ = 0;
}

bool FileInStream::atEnd() { return lastChunk_ && chunkPosition_ >= chunk_->size(); }

int FileInStream::read() {
  if (chunkPosition_ >= chunk_->size()) {
    if (lastChunk_) return -1;
    loadNextChunk();
    if (chunkPosition_ >= chunk_->size()) return -1;
  }
  return chunk_->get(chunkPosition_++);
}

// Does not join chunks: with 3 bytes left, a request for 10 returns 3, and callers must loop.
int FileInStream::readRange(ABuffer* target, int offset, int count) {
  int available = chunk_->size() - chunkPosition_;
  if (available < 1) {
    if (lastChunk_) return -1;
    loadNextChunk();
    available = chunk_->size() - chunkPosition_;
  }
  int n = std::min(count, available);
  if (n <= 0) return n < 0 ? n : 0;
  ABuffer::arrayCopy(chunk_, chunkPosition_, target, offset, n);
  chunkPosition_ += n;
  return n;
}

}  // namespace halvorn_system_storage
