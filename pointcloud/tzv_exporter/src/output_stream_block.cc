#include "halvorn_pointcloud_format_tzv/output_stream_block.h"

#include <memory>

#include "halvorn_system_runtime/class_registry.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_io::ABufferInStream;
using halvorn_system_io::FileInStream;
using halvorn_system_io::OutStream;
using halvorn_system_runtime::ClassRegistry;

// ---- TemporaryFileBuffer

TemporaryFileBuffer::~TemporaryFileBuffer() { delete buffer_; }

int TemporaryFileBuffer::memorySize() const {
  return buffer_ == nullptr ? 0 : buffer_->getCapacity();
}

ABufferOutStream* TemporaryFileBuffer::stream() {
  if (buffer_ == nullptr) buffer_ = new ABufferOutStream(OutputStreamBlock::kInitialBufferSize);
  return buffer_;
}

void TemporaryFileBuffer::flush() {
  if (buffer_ == nullptr) return;
  {
    std::unique_ptr<OutStream> out(storage_->createOutputStream(fileName_, flushed_));
    out->writeRange(buffer_->getBuffer(), 0, buffer_->getSize());
    out->close();
  }
  flushed_ = true;
  delete buffer_;
  buffer_ = nullptr;
}

// ---- OutputStreamBlock

OutputStreamBlock::OutputStreamBlock(FileStorage* storage, const String& fileName,
                                     const Grid* blockGrid, GridIndex* blockIndex)
    : buffer_(storage, fileName), gridIndex_(blockIndex), origin_(nullptr) {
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
  ClassRegistry::deleted(u"OutputStreamBlock");
}

ALong OutputStreamBlock::getFileLength() const {
  return buffer_.storage()->getFileLength(buffer_.fileName());
}

// ---- OutputStreamBlockTile

OutputStreamBlockTile::OutputStreamBlockTile(FileStorage* storage, const String& fileName,
                                             GridIndex* tileIndex)
    : buffer_(storage, fileName), gridIndex_(tileIndex) {
  ClassRegistry::created(u"OutputStreamBlockTile");
}

OutputStreamBlockTile::~OutputStreamBlockTile() {
  delete gridIndex_;
  ClassRegistry::deleted(u"OutputStreamBlockTile");
}

InStream* OutputStreamBlockTile::openInputStream() {
  if (buffer_.isFlushed()) {
    buffer_.flush();
    return new FileInStream(buffer_.storage(), buffer_.fileName(), kReadChunkSize);
  }
  ABufferOutStream* memory = buffer_.stream();
  return new ABufferInStream(memory->getBuffer(), 0, memory->getSize());
}

void OutputStreamBlockTile::deleteFile() {
  if (buffer_.isFlushed()) buffer_.storage()->deleteFile(buffer_.fileName());
}

}  // namespace halvorn_pointcloud_format_tzv
