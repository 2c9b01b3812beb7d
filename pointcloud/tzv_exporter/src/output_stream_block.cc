#include "halvorn_pointcloud_format_tzv/output_stream_block.h"

#include <memory>

#include "halvorn_system_runtime/class_registry.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_io::ABufferInStream;
using halvorn_system_io::FileInStream;
using halvorn_system_io::OutStream;
using halvorn_system_runtime::ClassRegistry;

namespace {

// Writes the buffer's bytes with one call, appending when asked.
void writeOut(FileStorage* storage, const String& fileName, bool append,
              ABufferOutStream* buffer) {
  std::unique_ptr<OutStream> out(storage->createOutputStream(fileName, append));
  out->writeRange(buffer->getBuffer(), 0, buffer->getSize());
  out->close();
}

}  // namespace

// ---- OutputStreamBlock

OutputStreamBlock::OutputStreamBlock(FileStorage* storage, const String& fileName,
                                     const Grid* blockGrid, GridIndex* blockIndex)
    : storage_(storage), fileName_(fileName), gridIndex_(blockIndex), origin_(nullptr) {
  try {
    origin_ = blockGrid->getCellCenter(blockIndex);
  } catch (...) {
    delete gridIndex_;
    throw;
  }
  ClassRegistry::created(u"OutputStreamBlock");
}

OutputStreamBlock::~OutputStreamBlock() {
  delete gridIndex_;
  delete origin_;
  delete buffer_;
  ClassRegistry::deleted(u"OutputStreamBlock");
}

int OutputStreamBlock::getMemorySize() const {
  return buffer_ == nullptr ? 0 : buffer_->getCapacity();
}

ABufferOutStream* OutputStreamBlock::getOutputStream() {
  if (buffer_ == nullptr) buffer_ = new ABufferOutStream(kInitialBufferSize);
  return buffer_;
}

void OutputStreamBlock::flush() {
  if (buffer_ == nullptr) return;
  writeOut(storage_, fileName_, flushed_, buffer_);
  flushed_ = true;
  delete buffer_;
  buffer_ = nullptr;
}

ALong OutputStreamBlock::getFileLength() const { return storage_->getFileLength(fileName_); }

// ---- OutputStreamBlockTile

OutputStreamBlockTile::OutputStreamBlockTile(FileStorage* storage, const String& fileName,
                                             GridIndex* tileIndex)
    : storage_(storage), fileName_(fileName), gridIndex_(tileIndex) {
  ClassRegistry::created(u"OutputStreamBlockTile");
}

OutputStreamBlockTile::~OutputStreamBlockTile() {
  delete gridIndex_;
  delete buffer_;
  ClassRegistry::deleted(u"OutputStreamBlockTile");
}

int OutputStreamBlockTile::getMemorySize() const {
  return buffer_ == nullptr ? 0 : buffer_->getCapacity();
}

ABufferOutStream* OutputStreamBlockTile::getOutputStream() {
  if (buffer_ == nullptr) buffer_ = new ABufferOutStream(OutputStreamBlock::kInitialBufferSize);
  return buffer_;
}

void OutputStreamBlockTile::flush() {
  if (buffer_ == nullptr) return;
  writeOut(storage_, fileName_, flushed_, buffer_);
  flushed_ = true;
  delete buffer_;
  buffer_ = nullptr;
}

InStream* OutputStreamBlockTile::openInputStream() {
  if (flushed_) {
    flush();
    return new FileInStream(storage_, fileName_, kReadChunkSize);
  }
  ABufferOutStream* buffer = getOutputStream();
  return new ABufferInStream(buffer->getBuffer(), 0, buffer->getSize());
}

void OutputStreamBlockTile::deleteFile() {
  if (flushed_) storage_->deleteFile(fileName_);
}

}  // namespace halvorn_pointcloud_format_tzv
