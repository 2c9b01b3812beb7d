#include "halvorn_system_storage/cpp_fs.h"

#include <cstring>

#include "halvorn_system_runtime/checks.h"
#include "halvorn_system_runtime/class_registry.h"
#include "platform/env.h"

namespace halvorn_system_storage {

using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::StringMap;
using halvorn_system_runtime::Strings;

namespace {

constexpr size_t kOutputBufferSize = 64 * 1024;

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

CppFileReader::~CppFileReader() { ClassRegistry::deleted(u"CppFileReader"); }

ABuffer* CppFileReader::read(ALong offset, int size) {
  auto buffer = std::make_unique<ABuffer>(size < 0 ? 0 : size);
  readInto(offset, size, buffer->data());  // past the end the rest stays zero
  return buffer.release();
}

int CppFileReader::readInto(ALong offset, int size, uint8_t* target) {
  if (offset.isNegative() || size < 0 || file_ == nullptr) {
    Assert::fail(u"Cannot read file '" + fileName_ + u"' part offset " + offset.toString() +
                 u" size " + Strings::fromInt(size));
  }
  size_t done = 0;
  const auto wanted = static_cast<size_t>(size);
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

void CppFileReader::close() {
  if (file_ != nullptr) file_->Close();
}

// ---- CppOutStream

CppOutStream::CppOutStream(const String& fileName, std::unique_ptr<platform::File> file)
    : fileName_(fileName), file_(std::move(file)) {
  Assert::isTrue(file_ != nullptr,
                 u"Error when creating output stream to file '" + fileName + u"'");
  pending_ = std::make_unique<uint8_t[]>(kOutputBufferSize);
  ClassRegistry::created(u"CppOutStream");
}

CppOutStream::~CppOutStream() {
  flush();
  ClassRegistry::deleted(u"CppOutStream");
}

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

void CppOutStream::writeRange(ABuffer* source, int offset, int count) {
  Assert::isTrue(offset == 0,
                 u"Non zero buffer offset when streaming to file '" + fileName_ + u"'");
  if (count > 0 && !failed_) {
    source->checkRange(0, count);
    const auto n = static_cast<size_t>(count);
    if (pendingCount_ + n > kOutputBufferSize) flush();
    if (n >= kOutputBufferSize) {
      if (!failed_ && !file_->Write(source->data(), n)) failed_ = true;
    } else if (!failed_) {
      std::memcpy(pending_.get() + pendingCount_, source->data(), n);
      pendingCount_ += n;
    }
  }
  Assert::isFalse(failed_,
                  u"Error when writing output stream buffer to file '" + fileName_ + u"'");
}

void CppOutStream::close() {
  flush();
  if (!file_->Close()) failed_ = true;
  Assert::isFalse(failed_, u"Error when closing output stream to file '" + fileName_ + u"'");
}

// ---- CppFS

CppFS::CppFS() : CppFS(platform::Env::Default()) {}

CppFS::CppFS(platform::Env* env) : env_(env), readers_(new StringMap<CppFileReader>()) {
  ClassRegistry::created(u"CppFS");
}

CppFS::~CppFS() {
  closeAll();
  delete readers_;
  ClassRegistry::deleted(u"CppFS");
}

void CppFS::closeAll() {
  for (CppFileReader* reader : readers_->values()) {
    reader->close();
    delete reader;
  }
  for (const String& key : readers_->keys()) readers_->remove(key);
}

void CppFS::closeReader(const String& fileName) {
  CppFileReader* reader = readers_->get(fileName);
  if (reader == nullptr) return;
  readers_->remove(fileName);
  reader->close();
  delete reader;
}

ALong CppFS::getFileLength(const String& fileName) {
  std::unique_ptr<platform::File> file = openForReading(env_, fileName);
  uint64_t size = 0;
  if (file == nullptr || !file->GetSize(&size)) return ALong::minusOne();
  return ALong(static_cast<int64_t>(size));
}

bool CppFS::fileExists(const String& fileName) {
  return openForReading(env_, fileName) != nullptr;
}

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
    for (FileContent* content : answers->elements()) delete content;
    throw;
  }
  return answers.release();
}

CppFileReader* CppFS::readerFor(const String& fileName) {
  Assert::isFalse(Strings::isNull(fileName), u"Cannot read file part with a null filename");
  if (readers_->size() >= kMaxOpenReaders) closeAll();
  CppFileReader* reader = readers_->get(fileName);
  if (reader == nullptr) {
    reader = new CppFileReader(env_, fileName);
    readers_->set(fileName, reader);
  }
  return reader;
}

ABuffer* CppFS::readFilePart(const String& fileName, ALong offset, int size) {
  return readerFor(fileName)->read(offset, size);
}

int CppFS::readFilePartInto(const String& fileName, ALong offset, int size, ABuffer* target,
                            int targetOffset) {
  CppFileReader* reader = readerFor(fileName);
  if (size >= 0) target->checkRange(targetOffset, size);
  return reader->readInto(offset, size, target->data() + (size >= 0 ? targetOffset : 0));
}

void CppFS::writeFile(const String& fileName, ABuffer* content) {
  closeReader(fileName);
  std::unique_ptr<OutStream> out(createOutputStream(fileName, false));
  out->writeRange(content, 0, content->size());
  out->close();
}

OutStream* CppFS::createOutputStream(const String& fileName, bool append) {
  closeReader(fileName);
  std::unique_ptr<platform::File> file;
  platform::Status status =
      env_->OpenFile(fileName, platform::FileAccess::kWrite,
                     append ? platform::FileDisposition::kOpenAlways
                            : platform::FileDisposition::kCreateAlways,
                     &file);
  if (status && append && !file->Seek(0, platform::SeekOrigin::kEnd, nullptr)) file.reset();
  if (!status) file.reset();
  return new CppOutStream(fileName, std::move(file));
}

bool CppFS::deleteFile(const String& fileName) {
  closeReader(fileName);
  return env_->DeleteFile(fileName).ok();
}

bool CppFS::renameFile(const String& oldName, const String& newName) {
  closeReader(oldName);
  closeReader(newName);
  return env_->MoveFile(oldName, newName).ok();
}

bool CppFS::replaceFile(const String& oldName, const String& newName) {
  closeReader(oldName);
  closeReader(newName);
  return env_->ReplaceFile(oldName, newName).ok();
}

}  // namespace halvorn_system_storage
