// The temporary files of the TZV writer's intake and level 0.
//
// OutputStreamBlock collects the records of one block in memory and appends them to the block's
// temporary file at each flush; OutputStreamBlockTile does the same for one tile of the block in
// hand while level 0 is built. A record is 12 bytes of float32 offsets from the block origin (x,
// y, z) and then the point's attribute values in attribute order, all little-endian. Neither
// deletes its file: the writer does, once the records have been read back.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <kovrane/halvorn_pointcloud_model/grid.h>
#include <kovrane/halvorn_system_io/streams.h>
#include <kovrane/halvorn_system_storage/file_storage.h>
#include <kovrane/platform/mutex.h>

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::Coordinate;
using halvorn_pointcloud_model::Grid;
using halvorn_pointcloud_model::GridIndex;
using halvorn_system_io::InStream;
using halvorn_system_io::OutStream;
using halvorn_system_runtime::ABuffer;
using halvorn_system_runtime::ALong;
using halvorn_system_runtime::String;
using halvorn_system_storage::FileStorage;

// Keeps the pieces of dropped buffers for the next ones (so that memory the process already has
// is filled again, instead of new pages), and the scratch buffer through which buffers are
// written. Frees everything when deleted. take, give, takeSmall, giveSmall and release may be
// called from several threads at once, so that every thread that fills buffers shares one pool
// (what it keeps is then what one thread would keep); scratch is for one thread at a time. Tests
// derive from it to make chosen allocations fail.
class BlockBufferPool {
 public:
  static constexpr int kScratchSize = 1048576;
  // Small pieces kept at most, in bytes.
  static constexpr size_t kMaxKeptSmallBytes = 128u * 1024 * 1024;

  BlockBufferPool() = default;
  BlockBufferPool(const BlockBufferPool&) = delete;
  BlockBufferPool& operator=(const BlockBufferPool&) = delete;
  virtual ~BlockBufferPool();
  // A region of `size` bytes (a whole number of large pages): a kept one or a new one; raises
  // std::bad_alloc when the system has none.
  virtual uint8_t* take(size_t size);
  void give(uint8_t* region, size_t size);
  // A heap piece of `size` bytes (a power of two below a large page), kept or new; raises
  // std::bad_alloc when there is none.
  virtual uint8_t* takeSmall(size_t size);
  void giveSmall(uint8_t* piece, size_t size);
  // Frees the kept regions and pieces.
  void release();
  ABuffer* scratch();

 private:
  platform::Mutex mutex_;
  std::vector<std::pair<size_t, uint8_t*>> free_ KV_GUARDED_BY(mutex_);
  // By the power of two of their size.
  std::vector<uint8_t*> small_[32] KV_GUARDED_BY(mutex_);
  size_t smallBytes_ KV_GUARDED_BY(mutex_) = 0;
  // For one thread at a time: not guarded.
  ABuffer* scratch_ = nullptr;
};

// Collects bytes in a chain of pieces without copying any: the capacity starts at 1024 bytes and
// doubles as a doubling buffer's would, but the pieces start at kFirstPieceSize bytes and stop
// growing at one large page (the regions of the pool), so a buffer takes little more memory than
// its bytes, small or large.
class BlockMemoryBuffer : public OutStream {
 public:
  // The first piece: a power of two, as every piece below a large page.
  static constexpr int kFirstPieceSize = 64;

  // The pool is not owned (null: large pieces are freed at once).
  explicit BlockMemoryBuffer(BlockBufferPool* pool);
  ~BlockMemoryBuffer() override;
  void write(int byte) override;
  void writeRange(ABuffer* source, int offset, int count) override;
  void close() override {}
  void append(const uint8_t* bytes, size_t count) {
    if (count <= room_) {
      std::memcpy(at_, bytes, count);
      at_ += count;
      room_ -= count;
      size_ += static_cast<int64_t>(count);
    } else {
      appendSlow(bytes, count);
    }
  }
  // Where the next `count` bytes go when the piece in hand has `room` bytes left (room >= count),
  // counted as appended; null otherwise. The bytes past `count` up to `room` may be written too.
  uint8_t* claim(size_t count, size_t room) {
    if (room > room_) return nullptr;
    uint8_t* at = at_;
    at_ += count;
    room_ -= count;
    size_ += static_cast<int64_t>(count);
    return at;
  }
  int64_t getSize() const { return size_; }
  // Drops the bytes from `size` on (at most getSize()) and the pieces past them; the capacity
  // stays as it was.
  void truncate(int64_t size);
  // What a doubling buffer of these bytes would hold.
  int64_t getCapacity() const { return capacity_; }
  // The capacity of a buffer made and then given `bytes` bytes.
  static int64_t capacityFor(int64_t bytes);
  // Every byte, in order, to `out` (through the pool's scratch buffer when there is a pool).
  void writeTo(OutStream* out);
  // Copies count bytes from `position` on into target; they must lie within the size.
  void copyOut(int64_t position, uint8_t* target, size_t count) const;
  // A new stream over the bytes (the caller's; the buffer stays).
  InStream* openInStream() const;

 private:
  struct Piece {
    uint8_t* bytes;
    size_t size;
    bool large;
  };
  void appendSlow(const uint8_t* bytes, size_t count);
  void addPiece();
  void giveBack(const Piece& piece);

  BlockBufferPool* pool_;
  std::vector<Piece> pieces_;
  uint8_t* at_ = nullptr;
  size_t room_ = 0;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
  // The bytes of the pieces.
  int64_t held_ = 0;
};

// The memory buffer of a temporary file and its flush, shared by blocks and tiles.
class TemporaryFileBuffer {
 public:
  TemporaryFileBuffer(FileStorage* storage, const String& fileName, BlockBufferPool* pool)
      : storage_(storage), fileName_(fileName), pool_(pool) {}
  TemporaryFileBuffer(const TemporaryFileBuffer&) = delete;
  TemporaryFileBuffer& operator=(const TemporaryFileBuffer&) = delete;
  ~TemporaryFileBuffer();
  FileStorage* storage() const { return storage_; }
  const String& fileName() const { return fileName_; }
  bool isFlushed() const { return flushed_; }
  // The capacity of the buffer; 0 when there is none.
  int64_t memorySize() const { return buffer_ == nullptr ? 0 : buffer_->getCapacity(); }
  // The buffer, created with 1024 bytes when missing.
  BlockMemoryBuffer* stream();
  BlockMemoryBuffer* current() const { return buffer_; }
  // Writes the buffer's bytes (appending after the first flush) and drops it.
  void flush();

 private:
  FileStorage* storage_;
  String fileName_;
  BlockBufferPool* pool_;
  bool flushed_ = false;
  BlockMemoryBuffer* buffer_ = nullptr;
};

class OutputStreamBlock {
 public:
  // Memory buffers start at this many bytes and double when full.
  static constexpr int kInitialBufferSize = 1024;

  // Takes the block index over; the origin is the centre of its cell in the block grid. Neither
  // the storage nor the pool (may be null) is owned.
  OutputStreamBlock(FileStorage* storage, const String& fileName, const Grid* blockGrid,
                    GridIndex* blockIndex, BlockBufferPool* pool = nullptr);
  OutputStreamBlock(const OutputStreamBlock&) = delete;
  OutputStreamBlock& operator=(const OutputStreamBlock&) = delete;
  // The file stays.
  virtual ~OutputStreamBlock();
  virtual String getFileName() const { return buffer_.fileName(); }
  virtual GridIndex* getGridIndex() const { return gridIndex_; }
  virtual Coordinate* getOrigin() const { return origin_; }
  // The capacity of the memory buffer; 0 when there is none.
  virtual int64_t getMemorySize() const { return buffer_.memorySize(); }
  // The memory buffer, created when missing.
  virtual BlockMemoryBuffer* getOutputStream() { return buffer_.stream(); }
  // Writes the buffer to the file with one call (appending after the first flush) and drops the
  // buffer; nothing happens without one.
  virtual void flush() { buffer_.flush(); }
  // FileStorage::getFileLength of the file: -1 while it does not exist.
  virtual ALong getFileLength() const;
  virtual void countPoint() { pointCount_ = pointCount_.addInt(1); }
  // Counts n records held elsewhere than in the tile's buffer.
  void countPoints(int64_t n) { pointCount_ = pointCount_.add(ALong(n)); }
  virtual ALong getPointCount() const { return pointCount_; }
  // Takes back the last `records` records of `recordLength` bytes counted and held in the buffer,
  // and the bytes of a record only partly appended after them.
  void takeBack(int64_t records, int recordLength);

  bool isFlushed() const { return buffer_.isFlushed(); }
  // Keeps the records in the buffer: the block has no file, and level 0 reads them from memory.
  // Only for a block never flushed.
  void holdRecords() { held_ = !buffer_.isFlushed(); }
  // The buffer of a block that holds its records, null for one whose records are in its file.
  const BlockMemoryBuffer* heldRecords() const { return held_ ? buffer_.current() : nullptr; }
  // The bytes in the buffer (0 without one).
  int64_t bufferedBytes() const {
    return buffer_.current() == nullptr ? 0 : buffer_.current()->getSize();
  }

 private:
  TemporaryFileBuffer buffer_;
  bool held_ = false;
  GridIndex* gridIndex_;
  Coordinate* origin_;
  ALong pointCount_;
};

class OutputStreamBlockTile {
 public:
  // Tile files are read back in chunks of this size.
  static constexpr int kReadChunkSize = 65536;

  // Takes the tile index over; neither the storage nor the pool (may be null) is owned.
  OutputStreamBlockTile(FileStorage* storage, const String& fileName, GridIndex* tileIndex,
                        BlockBufferPool* pool = nullptr);
  OutputStreamBlockTile(const OutputStreamBlockTile&) = delete;
  OutputStreamBlockTile& operator=(const OutputStreamBlockTile&) = delete;
  virtual ~OutputStreamBlockTile();
  virtual String getFileName() const { return buffer_.fileName(); }
  virtual GridIndex* getGridIndex() const { return gridIndex_; }
  virtual int64_t getMemorySize() const { return buffer_.memorySize(); }
  virtual BlockMemoryBuffer* getOutputStream() { return buffer_.stream(); }
  // As OutputStreamBlock::flush.
  virtual void flush() { buffer_.flush(); }
  virtual void countPoint() { pointCount_ = pointCount_.addInt(1); }
  // Counts n records held elsewhere than in the tile's buffer.
  void countPoints(int64_t n) { pointCount_ = pointCount_.add(ALong(n)); }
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
  BlockMemoryBuffer* getMemoryBuffer() const { return buffer_.current(); }

 private:
  TemporaryFileBuffer buffer_;
  GridIndex* gridIndex_;
  ALong pointCount_;
};

}  // namespace halvorn_pointcloud_format_tzv
