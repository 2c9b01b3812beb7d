/*
 * Collects the output of blocks and tiles in memory and moves it to files on flush. A
 * BlockMemoryBuffer keeps its bytes in a list of pieces, borrowed from a BlockBufferPool or
 * allocated directly when there is no pool. TemporaryFileBuffer creates that buffer on demand and
 * drops it after each flush, and the block and tile classes build on it. The pool must outlive its
 * buffers, because their destructors give the pieces back.
 */
#include "halvorn_pointcloud_format_tzv/output_stream_block.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>
#include <kovrane/halvorn_system_storage/file_in_stream.h>
#include <kovrane/platform/large_memory.h>

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_io::OutStream;
using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Strings;
using halvorn_system_storage::FileInStream;

// ---- BlockBufferPool

BlockBufferPool::~BlockBufferPool() {
  // Frees the kept regions and pieces; the scratch buffer is not among them and goes separately.
  release();
  delete scratch_;
}

// Reuses a region only if its size matches exactly, trying the one given last first. The
// allocation runs outside the lock, so other threads need not wait for it.
uint8_t* BlockBufferPool::take(size_t size) {
  {
    platform::MutexLock lock(mutex_);
    for (size_t i = free_.size(); i-- > 0;) {
      if (free_[i].first == size) {
        uint8_t* region = free_[i].second;
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
        return region;
      }
    }
  }
  void* region = platform::AllocateLargeRegion(size);
  if (region == nullptr) throw std::bad_alloc();
  return static_cast<uint8_t*>(region);
}

// The size must be the one passed to take, since release frees the region with it. Regions are
// kept without a limit until then.
void BlockBufferPool::give(uint8_t* region, size_t size) {
  platform::MutexLock lock(mutex_);
  free_.emplace_back(size, region);
}

namespace {

// The smallest k with 2^k >= size: 512 gives 9 and 513 gives 10. A list holds one class, not one
// size, so small pieces must have power-of-two sizes; otherwise a 300-byte piece could answer a
// request for 400.
int sizeClass(size_t size) {
  int k = 0;
  while ((size_t{1} << k) < size) ++k;
  return k;
}

}  // namespace

uint8_t* BlockBufferPool::takeSmall(size_t size) {
  {
    platform::MutexLock lock(mutex_);
    std::vector<uint8_t*>& kept = small_[sizeClass(size)];
    if (!kept.empty()) {
      uint8_t* piece = kept.back();
      kept.pop_back();
      // smallBytes_ counts only the pieces idle in the pool, not those lent out.
      smallBytes_ -= size;
      return piece;
    }
  }
  return new uint8_t[size];
}

void BlockBufferPool::giveSmall(uint8_t* piece, size_t size) {
  {
    platform::MutexLock lock(mutex_);
    if (smallBytes_ + size <= kMaxKeptSmallBytes) {
      small_[sizeClass(size)].push_back(piece);
      smallBytes_ += size;
      return;
    }
  }
  // Reached when keeping the piece would pass the limit; it is freed after the lock is dropped.
  delete[] piece;
}

// Frees only what has been given back; pieces still in use stay with their buffers.
void BlockBufferPool::release() {
  platform::MutexLock lock(mutex_);
  for (const auto& region : free_) platform::FreeLargeRegion(region.second, region.first);
  free_.clear();
  for (std::vector<uint8_t*>& kept : small_) {
    for (uint8_t* piece : kept) delete[] piece;
    kept.clear();
  }
  smallBytes_ = 0;
}

// Made on first use and shared without a lock, so buffers with the same pool must run writeTo one
// at a time.
ABuffer* BlockBufferPool::scratch() {
  if (scratch_ == nullptr) scratch_ = new ABuffer(kScratchSize);
  return scratch_;
}

// ---- BlockMemoryBuffer

BlockMemoryBuffer::BlockMemoryBuffer(BlockBufferPool* pool) : pool_(pool) {
  // There is always at least one piece, which truncate relies on when it cuts to zero.
  addPiece();
  ClassRegistry::created(u"BlockMemoryBuffer");
}

BlockMemoryBuffer::~BlockMemoryBuffer() {
  for (const Piece& piece : pieces_) giveBack(piece);
  ClassRegistry::deleted(u"BlockMemoryBuffer");
}

void BlockMemoryBuffer::giveBack(const Piece& piece) {
  if (!piece.large) {
    if (pool_ != nullptr) {
      pool_->giveSmall(piece.bytes, piece.size);
    } else {
      delete[] piece.bytes;
    }
  } else if (pool_ != nullptr) {
    pool_->give(piece.bytes, piece.size);
  } else {
    platform::FreeLargeRegion(piece.bytes, piece.size);
  }
}

// Only shortens. With pieces of 512, 512 and 1024, a cut to 600 drops the third and leaves 88
// bytes used and 424 free in the second. A cut to exactly 512 keeps just the first piece, with no
// room left. capacity_ stays, so addPiece fills up to it again before doubling.
void BlockMemoryBuffer::truncate(int64_t size) {
  size = std::clamp<int64_t>(size, 0, size_);
  // The piece that holds the byte before the cut (the first one for none) keeps its bytes up to
  // it; the pieces after it go.
  size_t keep = 0;
  int64_t start = 0;
  while (keep + 1 < pieces_.size() && start + static_cast<int64_t>(pieces_[keep].size) < size) {
    start += static_cast<int64_t>(pieces_[keep].size);
    ++keep;
  }
  while (pieces_.size() > keep + 1) {
    held_ -= static_cast<int64_t>(pieces_.back().size);
    giveBack(pieces_.back());
    pieces_.pop_back();
  }
  const Piece& piece = pieces_[keep];
  at_ = piece.bytes + (size - start);
  room_ = piece.size - static_cast<size_t>(size - start);
  size_ = size;
}

// Call only when room_ is 0: readers take every piece but the last as full. With a first piece of
// 512 and an initial capacity of 4096, the sizes run 512, 512, 1024, 2048; then the capacity
// becomes 8192 and the next piece is 4096, if a large page is no smaller.
void BlockMemoryBuffer::addPiece() {
  // The capacity doubles; the pieces stop growing at one large page, so that a large buffer
  // holds at most one large page it does not use.
  if (held_ == capacity_) {
    capacity_ = pieces_.empty() ? static_cast<int64_t>(OutputStreamBlock::kInitialBufferSize)
                                : 2 * capacity_;
  }
  // The first pieces are small and double too, so that a buffer of a few records holds bytes,
  // not kilobytes.
  const size_t size =
      static_cast<size_t>(std::min({capacity_ - held_, std::max(held_, int64_t{kFirstPieceSize}),
                                    static_cast<int64_t>(platform::kLargePageSize)}));
  // The size is capped at one large page, so large pieces all have the same size and the pool's
  // exact match finds them.
  const bool large = size >= platform::kLargePageSize;
  uint8_t* bytes;
  if (!large) {
    bytes = pool_ != nullptr ? pool_->takeSmall(size) : new uint8_t[size];
  } else if (pool_ != nullptr) {
    bytes = pool_->take(size);
  } else {
    bytes = static_cast<uint8_t*>(platform::AllocateLargeRegion(size));
    if (bytes == nullptr) throw std::bad_alloc();
  }
  pieces_.push_back(Piece{bytes, size, large});
  at_ = bytes;
  room_ = size;
  held_ += static_cast<int64_t>(size);
}

// The initial capacity doubled until the bytes fit, as addPiece does; zero bytes still give the
// initial capacity.
int64_t BlockMemoryBuffer::capacityFor(int64_t bytes) {
  int64_t capacity = OutputStreamBlock::kInitialBufferSize;
  while (capacity < bytes) capacity *= 2;
  return capacity;
}

// Splits the run over as many pieces as it needs, adding one only when there are bytes left to put
// in it.
void BlockMemoryBuffer::appendSlow(const uint8_t* bytes, size_t count) {
  while (count > 0) {
    if (room_ == 0) addPiece();
    const size_t n = std::min(count, room_);
    std::memcpy(at_, bytes, n);
    at_ += n;
    room_ -= n;
    size_ += static_cast<int64_t>(n);
    bytes += n;
    count -= n;
  }
}

void BlockMemoryBuffer::write(int byte) {
  const uint8_t value = static_cast<uint8_t>(byte);
  append(&value, 1);
}

void BlockMemoryBuffer::writeRange(ABuffer* source, int offset, int count) {
  // An empty or negative count returns before the range check, so its offset is not looked at.
  if (count <= 0) return;
  source->checkRange(offset, count);
  append(source->data() + offset, static_cast<size_t>(count));
}

void BlockMemoryBuffer::writeTo(OutStream* out) {
  std::unique_ptr<ABuffer> own;
  ABuffer* scratch = pool_ != nullptr ? pool_->scratch() : nullptr;
  if (scratch == nullptr) {
    own = std::make_unique<ABuffer>(BlockBufferPool::kScratchSize);
    scratch = own.get();
  }
  size_t piece = 0, inPiece = 0;
  int64_t left = size_;
  // The position in the pieces lives outside the callback, so each call goes on where the last one
  // stopped. It returns less than n only when the bytes run out.
  out->writeFrom(size_, scratch, [&](ABuffer* target, int offset, int n) {
    int stored = 0;
    while (stored < n && left > 0) {
      const Piece& p = pieces_[piece];
      // The last piece may have unused room, hence the second bound by what is left.
      const size_t avail = std::min<size_t>(p.size - inPiece, static_cast<size_t>(left));
      const size_t take = std::min<size_t>(avail, static_cast<size_t>(n - stored));
      std::memcpy(target->data() + offset + stored, p.bytes + inPiece, take);
      stored += static_cast<int>(take);
      inPiece += take;
      left -= static_cast<int64_t>(take);
      if (inPiece == p.size) {
        ++piece;
        inPiece = 0;
      }
    }
    return stored;
  });
}

// Checks piece sizes, not size_, so the caller must keep the range within getSize(). With two
// pieces of 512, position 500 and count 20 copy 12 bytes from the first and 8 from the second.
void BlockMemoryBuffer::copyOut(int64_t position, uint8_t* target, size_t count) const {
  int64_t start = 0;
  for (const Piece& piece : pieces_) {
    if (count == 0) return;
    const int64_t end = start + static_cast<int64_t>(piece.size);
    if (position < end) {
      const size_t n = std::min(count, static_cast<size_t>(end - position));
      std::memcpy(target, piece.bytes + (position - start), n);
      target += n;
      position += static_cast<int64_t>(n);
      count -= n;
    }
    start = end;
  }
}

namespace {

// Reads the buffer in place without owning it, so the buffer must outlive the stream; a flush
// deletes it.
class BlockMemoryInStream : public InStream {
 public:
  explicit BlockMemoryInStream(const BlockMemoryBuffer* buffer) : buffer_(buffer) {}
  bool atEnd() override { return position_ >= buffer_->getSize(); }
  int read() override {
    if (atEnd()) return -1;
    uint8_t byte;
    buffer_->copyOut(position_++, &byte, 1);
    return byte;
  }

 private:
  const BlockMemoryBuffer* buffer_;
  int64_t position_ = 0;
};

}  // namespace

InStream* BlockMemoryBuffer::openInStream() const { return new BlockMemoryInStream(this); }

// ---- TemporaryFileBuffer

TemporaryFileBuffer::~TemporaryFileBuffer() { delete buffer_; }

// After a flush this starts a new, empty buffer.
BlockMemoryBuffer* TemporaryFileBuffer::stream() {
  if (buffer_ == nullptr) buffer_ = new BlockMemoryBuffer(pool_);
  return buffer_;
}

void TemporaryFileBuffer::flush() {
  // Nothing was written since the last flush, so no file is opened or created.
  if (buffer_ == nullptr) return;
  {
    std::unique_ptr<OutStream> out(storage_->createOutputStream(fileName_, flushed_));
    buffer_->writeTo(out.get());
    out->close();
  }
  // Set only after close has returned; if writing throws, the buffer and the flag stay as they
  // were. The flag tells createOutputStream whether an earlier flush has written this file.
  flushed_ = true;
  delete buffer_;
  buffer_ = nullptr;
}

// ---- OutputStreamBlock

OutputStreamBlock::OutputStreamBlock(FileStorage* storage, const String& fileName,
                                     const Grid* blockGrid, GridIndex* blockIndex,
                                     BlockBufferPool* pool)
    : buffer_(storage, fileName, pool), gridIndex_(blockIndex), origin_(nullptr) {
  // A constructor that throws never runs its destructor, so the index, owned from here on, must be
  // deleted by hand.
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

// Only records still in memory can be taken back, not flushed ones. With 24-byte records, a buffer
// of 240 bytes holds 10; taking back 3 cuts it to 168 bytes and lowers the point count by 3.
void OutputStreamBlock::takeBack(int64_t records, int recordLength) {
  BlockMemoryBuffer* buffer = buffer_.current();
  const int64_t held = buffer == nullptr ? 0 : buffer->getSize() / recordLength;
  if (records > held) {
    Assert::fail(u"Cannot take back " + Strings::fromLong(records) + u" records of block file '" +
                 buffer_.fileName() + u"', which holds " + Strings::fromLong(held) + u" in memory");
  }
  if (buffer != nullptr) buffer->truncate((held - records) * recordLength);
  pointCount_ = pointCount_.add(ALong(-records));
}

// Asks the storage, so bytes not yet flushed are not included.
ALong OutputStreamBlock::getFileLength() const {
  return buffer_.storage()->getFileLength(buffer_.fileName());
}

// ---- OutputStreamBlockTile

OutputStreamBlockTile::OutputStreamBlockTile(FileStorage* storage, const String& fileName,
                                             GridIndex* tileIndex, BlockBufferPool* pool)
    : buffer_(storage, fileName, pool), gridIndex_(tileIndex) {
  ClassRegistry::created(u"OutputStreamBlockTile");
}

OutputStreamBlockTile::~OutputStreamBlockTile() {
  delete gridIndex_;
  ClassRegistry::deleted(u"OutputStreamBlockTile");
}

// Once part of the tile is in the file, the rest is flushed too, so that one stream covers
// everything. Otherwise it is read from memory, and the tile must outlive the stream.
InStream* OutputStreamBlockTile::openInputStream() {
  if (buffer_.isFlushed()) {
    buffer_.flush();
    return new FileInStream(buffer_.storage(), buffer_.fileName(), kReadChunkSize);
  }
  return buffer_.stream()->openInStream();
}

void OutputStreamBlockTile::deleteFile() {
  // A tile that was never flushed has written no file to delete.
  if (buffer_.isFlushed()) buffer_.storage()->deleteFile(buffer_.fileName());
}

}  // namespace halvorn_pointcloud_format_tzv
