/*
 * Implements the storage interface on the platform's file API. Reads share a locked cache of open
 * readers, while writes go through a buffered stream or an output that writes at given offsets.
 * Operations that write, delete or rename a file first drop its cached reader, so later reads open
 * the file afresh. When an own-files object is present, opening, creating, deleting and renaming
 * go through it instead of straight to the environment. Readers and streams raise errors through
 * Assert, whereas positional output and the delete and rename calls report failure by their
 * result.
 */
#include <kovrane/halvorn_system_storage/cpp_fs.h>

#include <cstring>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>
#include <kovrane/platform/env.h>
#include <kovrane/platform/own_files.h>

namespace halvorn_system_storage {

using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Strings;

namespace {

// Blocks of at least this size bypass the buffer in writeRange.
constexpr size_t kOutputBufferSize = 64 * 1024;

// Returns null when the file cannot be opened and leaves it to the caller whether that is an
// error.
std::unique_ptr<platform::File> openForReading(platform::Env* env, const String& fileName) {
  std::unique_ptr<platform::File> file;
  if (!env->OpenFile(fileName, platform::FileAccess::kRead,
                     platform::FileDisposition::kOpenExisting, &file)) {
    return nullptr;
  }
  return file;
}

}  // namespace

// ---- CppFileReader

CppFileReader::CppFileReader(platform::Env* env, const String& fileName) : fileName_(fileName) {
  file_ = openForReading(env, fileName);
  Assert::isTrue(file_ != nullptr, u"Failed to open file '" + fileName + u"'");
  ClassRegistry::created(u"CppFileReader");
}

// Takes over a file that is already open. Null is not refused here; readInto raises an error for
// it and copyInto returns -1.
CppFileReader::CppFileReader(const String& fileName, std::unique_ptr<platform::File> file)
    : fileName_(fileName), file_(std::move(file)) {
  ClassRegistry::created(u"CppFileReader");
}

CppFileReader::~CppFileReader() { ClassRegistry::deleted(u"CppFileReader"); }

// The result has the requested size even when the file is shorter. Reading 20 bytes at offset 90
// of a 100 byte file gives 10 file bytes followed by 10 zeros. A negative size gets an empty
// buffer first, so that readInto is the one to raise the error.
ABuffer* CppFileReader::read(ALong offset, int size) {
  auto buffer = std::make_unique<ABuffer>(size < 0 ? 0 : size);
  readInto(offset, size, buffer->data());  // past the end the rest stays zero
  return buffer.release();
}

// Returns the number of bytes really read, which is below size only when the file ends first. The
// target must have room for size bytes, since nothing here can check it.
int CppFileReader::readInto(ALong offset, int size, uint8_t* target) {
  if (offset.isNegative() || size < 0 || file_ == nullptr) {
    Assert::fail(u"Cannot read file '" + fileName_ + u"' part offset " + offset.toString() +
                 u" size " + Strings::fromInt(size));
  }
  size_t done = 0;
  const auto wanted = static_cast<size_t>(size);
  // One ReadAt may deliver less than asked, so the loop continues from where it stopped until the
  // range is full or a read gives nothing.
  while (done < wanted) {
    size_t got = 0;
    platform::Status status = file_->ReadAt(static_cast<uint64_t>(offset.value()) + done,
                                            target + done, wanted - done, &got);
    if (!status) {
      Assert::fail(u"Cannot read file '" + fileName_ + u"' part offset " + offset.toString() +
                   u" size " + Strings::fromInt(size));
    }
    if (got == 0) break;  // the end of the file
    done += got;
  }
  return static_cast<int>(done);
}

// Lets the platform copy between the two files without a buffer here. Returns the number of bytes
// copied, or -1 if the reader has no file or the copy fails.
int64_t CppFileReader::copyInto(uint64_t offset, uint64_t size, platform::File* target,
                                uint64_t targetOffset) {
  platform::RangeCopy copy;
  if (file_ == nullptr || !target->CopyRangeFrom(file_.get(), offset, targetOffset, size, &copy)) {
    return -1;
  }
  return static_cast<int64_t>(copy.copied);
}

void CppFileReader::close() {
  if (file_ != nullptr) file_->Close();
}

// ---- CppOutStream

CppOutStream::CppOutStream(const String& fileName, std::unique_ptr<platform::File> file)
    : fileName_(fileName), file_(std::move(file)) {
  // createOutputStream passes null when it could not open the file and relies on this check to
  // raise the error.
  Assert::isTrue(file_ != nullptr,
                 u"Error when creating output stream to file '" + fileName + u"'");
  pending_ = std::make_unique<uint8_t[]>(kOutputBufferSize);
  ClassRegistry::created(u"CppOutStream");
}

// A write error at this point goes unreported, because flush only records it. Call close first to
// have it raised.
CppOutStream::~CppOutStream() {
  flush();
  ClassRegistry::deleted(u"CppOutStream");
}

// A failure is permanent: once failed_ is set, nothing more is written. The count is reset even
// then, so the same bytes are not tried again by a later flush or the destructor.
bool CppOutStream::flush() {
  if (pendingCount_ > 0 && !failed_) {
    if (!file_->Write(pending_.get(), pendingCount_)) failed_ = true;
  }
  pendingCount_ = 0;
  return !failed_;
}

void CppOutStream::write(int byte) {
  if (!failed_) {
    pending_[pendingCount_++] = static_cast<uint8_t>(byte);
    if (pendingCount_ == kOutputBufferSize) flush();
  }
  Assert::isFalse(failed_, u"Error when writing output stream byte to file '" + fileName_ + u"'");
}

// Only offset 0 is accepted; anything else raises before data is touched. A count of zero or less
// writes nothing but still raises an error left from an earlier write.
void CppOutStream::writeRange(ABuffer* source, int offset, int count) {
  Assert::isTrue(offset == 0,
                 u"Non zero buffer offset when streaming to file '" + fileName_ + u"'");
  if (count > 0 && !failed_) {
    source->checkRange(0, count);
    const auto n = static_cast<size_t>(count);
    if (pendingCount_ + n > kOutputBufferSize) flush();
    // Large blocks go straight to the file. Pending bytes were flushed just before, so the order
    // in the file is kept.
    if (n >= kOutputBufferSize) {
      if (!failed_ && !file_->Write(source->data(), n)) failed_ = true;
    } else if (!failed_) {
      std::memcpy(pending_.get() + pendingCount_, source->data(), n);
      pendingCount_ += n;
    }
  }
  Assert::isFalse(failed_, u"Error when writing output stream buffer to file '" + fileName_ + u"'");
}

// The file is closed even if the flush failed, and the error is raised only afterwards, so the
// handle is not left open.
void CppOutStream::close() {
  flush();
  if (!file_->Close()) failed_ = true;
  Assert::isFalse(failed_, u"Error when closing output stream to file '" + fileName_ + u"'");
}

// ---- CppPositionalOutput

CppPositionalOutput::CppPositionalOutput(const String& fileName,
                                         std::unique_ptr<platform::File> file)
    : fileName_(fileName), file_(std::move(file)) {
  ClassRegistry::created(u"CppPositionalOutput");
}

CppPositionalOutput::~CppPositionalOutput() { ClassRegistry::deleted(u"CppPositionalOutput"); }

// Returns false for a bad range instead of raising. A count of 0 succeeds before the other
// arguments are looked at.
bool CppPositionalOutput::writeAt(ALong offset, ABuffer* source, int count) {
  if (count == 0) return true;
  if (offset.isNegative() || count < 0 || count > source->size()) return false;
  return file_
      ->WriteAt(static_cast<uint64_t>(offset.value()), source->data(), static_cast<size_t>(count))
      .ok();
}

bool CppPositionalOutput::close() { return file_->Close().ok(); }

// ---- CppFS

CppFS::CppFS() : CppFS(platform::Env::Current()) {}

CppFS::CppFS(platform::Env* env) : env_(env) { ClassRegistry::created(u"CppFS"); }

// The presence of ownFiles_ is what the other methods test to choose between it and the
// environment.
CppFS::CppFS(platform::Env* env, OwnFilesOnly)
    : env_(env), ownFiles_(std::make_unique<platform::OwnFiles>(env)) {
  ClassRegistry::created(u"CppFS");
}

std::unique_ptr<platform::File> CppFS::openForReading(const String& fileName) {
  // The qualified name is needed because this method hides the free function of the same name.
  if (ownFiles_ == nullptr) return halvorn_system_storage::openForReading(env_, fileName);
  std::unique_ptr<platform::File> file;
  if (!ownFiles_->Open(fileName, platform::FileAccess::kRead, &file)) return nullptr;
  return file;
}

std::unique_ptr<platform::File> CppFS::createFile(const String& fileName) {
  std::unique_ptr<platform::File> file;
  const platform::Status status =
      ownFiles_ != nullptr ? ownFiles_->Create(fileName, &file)
                           : env_->OpenFile(fileName, platform::FileAccess::kWrite,
                                            platform::FileDisposition::kCreateAlways, &file);
  // Callers test only the pointer, so a failed status must leave it null.
  if (!status) file.reset();
  return file;
}

CppFS::~CppFS() {
  closeAll();
  ClassRegistry::deleted(u"CppFS");
}

// A reader still in use elsewhere closes when its last read ends.
void CppFS::closeAll() {
  platform::MutexLock hold(readersLock_);
  readers_.clear();
}

// Removes just the cache's reference; a name without a cached reader is ignored.
void CppFS::closeReader(const String& fileName) {
  platform::MutexLock hold(readersLock_);
  readers_.erase(fileName);
}

int CppFS::getOpenReaderCount() const {
  platform::MutexLock hold(readersLock_);
  return static_cast<int>(readers_.size());
}

// Opens its own handle instead of using the cache, so asking for a length does not evict any
// readers. A file that cannot be opened has length -1.
ALong CppFS::getFileLength(const String& fileName) {
  std::unique_ptr<platform::File> file = openForReading(fileName);
  uint64_t size = 0;
  if (file == nullptr || !file->GetSize(&size)) return ALong::minusOne();
  return ALong(static_cast<int64_t>(size));
}

// A file counts as existing only if it can be opened for reading.
bool CppFS::fileExists(const String& fileName) { return openForReading(fileName) != nullptr; }

// Gives one answer per range in the same order, which ContentLoader::load depends on. An empty
// list gives an empty list, not null. The caller owns the list and its elements.
AList<FileContent*>* CppFS::readFileParts(AList<FileRange*>* ranges) {
  auto answers = std::make_unique<AList<FileContent*>>();
  try {
    for (FileRange* range : ranges->elements()) {
      ABuffer* bytes = readFilePart(range->getFileName(), range->getOffset(), range->getSize());
      auto content = std::make_unique<FileContent>(range->getFileName(), range->getOffset(), bytes);
      answers->add(content.get());
      content.release();
    }
  } catch (...) {
    // The list holds plain pointers, so the parts read before the failure are deleted by hand.
    for (FileContent* content : answers->elements()) delete content;
    throw;
  }
  return answers.release();
}

// Finds or opens the shared reader for a name. The lock is held across the lookup and the open, so
// two threads asking for the same file do not both open it. With mustOpen false a file that cannot
// be opened gives null instead of an error.
std::shared_ptr<CppFileReader> CppFS::readerFor(const String& fileName, bool mustOpen) {
  Assert::isFalse(Strings::isNull(fileName), u"Cannot read file part with a null filename");
  platform::MutexLock hold(readersLock_);
  // At the limit the whole cache is emptied, even if the wanted file is in it. Reads under way
  // keep their reader through their own shared pointer.
  if (readers_.size() >= static_cast<size_t>(kMaxOpenReaders)) readers_.clear();
  auto cached = readers_.find(fileName);
  if (cached != readers_.end()) return cached->second;
  std::unique_ptr<platform::File> file = openForReading(fileName);
  if (file == nullptr) {
    if (!mustOpen) return nullptr;
    Assert::fail(u"Failed to open file '" + fileName + u"'");
  }
  auto reader = std::make_shared<CppFileReader>(fileName, std::move(file));
  readers_.emplace(fileName, reader);
  return reader;
}

ABuffer* CppFS::readFilePart(const String& fileName, ALong offset, int size) {
  // The temporary shared pointer lives until read returns, so closeReader on another thread cannot
  // destroy the reader during the read.
  return readerFor(fileName)->read(offset, size);
}

int CppFS::readFilePartInto(const String& fileName, ALong offset, int size, ABuffer* target,
                            int targetOffset) {
  std::shared_ptr<CppFileReader> reader = readerFor(fileName);
  // A negative size skips this check and the target offset, so that readInto raises its usual
  // message about the file range.
  if (size >= 0) target->checkRange(targetOffset, size);
  return reader->readInto(offset, size, target->data() + (size >= 0 ? targetOffset : 0));
}

// Returns null if the file cannot be created; otherwise the caller owns the output.
PositionalOutput* CppFS::createPositionalOutput(const String& fileName) {
  closeReader(fileName);
  std::unique_ptr<platform::File> file = createFile(fileName);
  if (file == nullptr) return nullptr;
  return new CppPositionalOutput(fileName, std::move(file));
}

// Uses the platform copy only when the target is this storage's own kind of output; other targets
// get the piecewise copy of the base class. Unlike readFilePart, a source that cannot be opened
// gives -1 here instead of an error.
ALong CppFS::copyFilePart(const String& fileName, ALong offset, ALong size,
                          PositionalOutput* target, ALong targetOffset) {
  auto* output = dynamic_cast<CppPositionalOutput*>(target);
  if (output == nullptr) {
    return FileStorage::copyFilePart(fileName, offset, size, target, targetOffset);
  }
  if (Strings::isNull(fileName) || offset.isNegative() || size.isNegative() ||
      targetOffset.isNegative()) {
    return ALong::minusOne();
  }
  std::shared_ptr<CppFileReader> reader = readerFor(fileName, false);
  if (reader == nullptr) return ALong::minusOne();
  return ALong(reader->copyInto(static_cast<uint64_t>(offset.value()),
                                static_cast<uint64_t>(size.value()), output->file(),
                                static_cast<uint64_t>(targetOffset.value())));
}

void CppFS::writeFile(const String& fileName, ABuffer* content) {
  closeReader(fileName);
  std::unique_ptr<OutStream> out(createOutputStream(fileName, false));
  out->writeRange(content, 0, content->size());
  // Closing explicitly raises a failed final write, which the destructor would hide.
  out->close();
}

// Without append the file is created anew. With append an existing file is opened and positioned
// at its end, but in own-files mode a name that Made does not confirm is created instead. A null
// file from any branch makes the stream constructor raise.
OutStream* CppFS::createOutputStream(const String& fileName, bool append) {
  closeReader(fileName);
  std::unique_ptr<platform::File> file;
  if (!append) {
    file = createFile(fileName);
  } else if (ownFiles_ == nullptr) {
    if (!env_->OpenFile(fileName, platform::FileAccess::kWrite,
                        platform::FileDisposition::kOpenAlways, &file)) {
      file.reset();
    }
  } else if (!ownFiles_->Made(fileName)) {
    file = createFile(fileName);
  } else if (!ownFiles_->Open(fileName, platform::FileAccess::kWrite, &file)) {
    file.reset();
  }
  // Opening for writing does not by itself append, so the position is moved to the end. If that
  // fails the file is dropped rather than overwritten from the start.
  if (file != nullptr && append && !file->Seek(0, platform::SeekOrigin::kEnd, nullptr)) {
    file.reset();
  }
  return new CppOutStream(fileName, std::move(file));
}

bool CppFS::deleteFile(const String& fileName) {
  // A cached reader could keep serving the deleted file, and on Windows an open handle can block
  // the deletion.
  closeReader(fileName);
  if (ownFiles_ != nullptr) return ownFiles_->Delete(fileName).ok();
  return env_->DeleteFile(fileName).ok();
}

bool CppFS::renameFile(const String& oldName, const String& newName) {
  // Both names change meaning, so a reader cached under either one would refer to the wrong file.
  closeReader(oldName);
  closeReader(newName);
  if (ownFiles_ != nullptr) return ownFiles_->Rename(oldName, newName).ok();
  return env_->MoveFile(oldName, newName).ok();
}

bool CppFS::replaceFile(const String& oldName, const String& newName) {
  closeReader(oldName);
  closeReader(newName);
  if (ownFiles_ != nullptr) return ownFiles_->Replace(oldName, newName).ok();
  return env_->ReplaceFile(oldName, newName).ok();
}

}  // namespace halvorn_system_storage
