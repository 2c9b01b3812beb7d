// The temporary files of the TZV writer's intake and level 0.
//
// OutputStreamBlock collects the records of one block in memory and appends them to the block's
// temporary file at each flush; OutputStreamBlockTile does the same for one tile of the block in
// hand while level 0 is built. A record is 12 bytes of float32 offsets from the block origin (x,
// y, z) and then the point's attribute values in attribute order, all little-endian. Neither
// deletes its file: the writer does, once the records have been read back.
#pragma once

#include "halvorn_pointcloud_model/grid.h"
#include "halvorn_system_io/streams.h"
#include "halvorn_system_storage/file_storage.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::Coordinate;
using halvorn_pointcloud_model::Grid;
using halvorn_pointcloud_model::GridIndex;
using halvorn_system_io::ABufferOutStream;
using halvorn_system_io::InStream;
using halvorn_system_runtime::ALong;
using halvorn_system_runtime::String;
using halvorn_system_storage::FileStorage;

// The memory buffer of a temporary file and its flush, shared by blocks and tiles.
class TemporaryFileBuffer {
 public:
  TemporaryFileBuffer(FileStorage* storage, const String& fileName)
      : storage_(storage), fileName_(fileName) {}
  TemporaryFileBuffer(const TemporaryFileBuffer&) = delete;
  TemporaryFileBuffer& operator=(const TemporaryFileBuffer&) = delete;
  ~TemporaryFileBuffer();
  FileStorage* storage() const { return storage_; }
  const String& fileName() const { return fileName_; }
  bool isFlushed() const { return flushed_; }
  // The capacity of the buffer; 0 when there is none.
  int memorySize() const;
  // The buffer, created with 1024 bytes when missing.
  ABufferOutStream* stream();
  ABufferOutStream* current() const { return buffer_; }
  // Writes the buffer with one call (appending after the first flush) and drops it.
  void flush();

 private:
  FileStorage* storage_;
  String fileName_;
  bool flushed_ = false;
  ABufferOutStream* buffer_ = nullptr;
};

class OutputStreamBlock {
 public:
  // Memory buffers start at this many bytes and double when full.
  static constexpr int kInitialBufferSize = 1024;

  // Takes the block index over; the origin is the centre of its cell in the block grid. The
  // storage is not owned.
  OutputStreamBlock(FileStorage* storage, const String& fileName, const Grid* blockGrid,
                    GridIndex* blockIndex);
  OutputStreamBlock(const OutputStreamBlock&) = delete;
  OutputStreamBlock& operator=(const OutputStreamBlock&) = delete;
  // The file stays.
  virtual ~OutputStreamBlock();
  virtual String getFileName() const { return buffer_.fileName(); }
  virtual GridIndex* getGridIndex() const { return gridIndex_; }
  virtual Coordinate* getOrigin() const { return origin_; }
  // The capacity of the memory buffer; 0 when there is none.
  virtual int getMemorySize() const { return buffer_.memorySize(); }
  // The memory buffer, created when missing.
  virtual ABufferOutStream* getOutputStream() { return buffer_.stream(); }
  // Writes the buffer to the file with one call (appending after the first flush) and drops the
  // buffer; nothing happens without one.
  virtual void flush() { buffer_.flush(); }
  // FileStorage::getFileLength of the file: -1 while it does not exist.
  virtual ALong getFileLength() const;
  virtual void countPoint() { pointCount_ = pointCount_.addInt(1); }
  virtual ALong getPointCount() const { return pointCount_; }

  bool isFlushed() const { return buffer_.isFlushed(); }

 private:
  TemporaryFileBuffer buffer_;
  GridIndex* gridIndex_;
  Coordinate* origin_;
  ALong pointCount_;
};

class OutputStreamBlockTile {
 public:
  // Tile files are read back in chunks of this size.
  static constexpr int kReadChunkSize = 65536;

  // Takes the tile index over; the storage is not owned.
  OutputStreamBlockTile(FileStorage* storage, const String& fileName, GridIndex* tileIndex);
  OutputStreamBlockTile(const OutputStreamBlockTile&) = delete;
  OutputStreamBlockTile& operator=(const OutputStreamBlockTile&) = delete;
  virtual ~OutputStreamBlockTile();
  virtual String getFileName() const { return buffer_.fileName(); }
  virtual GridIndex* getGridIndex() const { return gridIndex_; }
  virtual int getMemorySize() const { return buffer_.memorySize(); }
  virtual ABufferOutStream* getOutputStream() { return buffer_.stream(); }
  // As OutputStreamBlock::flush.
  virtual void flush() { buffer_.flush(); }
  virtual void countPoint() { pointCount_ = pointCount_.addInt(1); }
  // 64-bit: a tile of a spilled block may receive more records than an int holds.
  virtual ALong getPointCount() const { return pointCount_; }
  // A new stream over every record, the caller's: the file (after a last flush) once the tile
  // has been flushed, else the memory buffer (which stays the tile's).
  virtual InStream* openInputStream();
  // Deletes the file when the tile was flushed; otherwise nothing.
  virtual void deleteFile();

  bool isFlushed() const { return buffer_.isFlushed(); }
  // The memory buffer, or null: the bytes of its first getSize() positions are the records not
  // yet flushed.
  ABufferOutStream* getMemoryBuffer() const { return buffer_.current(); }

 private:
  TemporaryFileBuffer buffer_;
  GridIndex* gridIndex_;
  ALong pointCount_;
};

}  // namespace halvorn_pointcloud_format_tzv
