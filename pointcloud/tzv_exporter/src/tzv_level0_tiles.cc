/*
 * Groups the fixed-length point records of one block by the tile they fall in, in either of two
 * ways. Both read whole records in chunks, from a file or from memory, and turn a record's
 * coordinates into a tile key within the block. The sorter is a counting sort split over worker
 * threads: it counts keys, turns the counts into positions, then copies the records into one
 * array. The router reads on one thread and appends records to a stream per tile, flushing the
 * streams at intervals. Buffers are reused between blocks, so a sorted result lasts only until the
 * next sort or release.
 */
#include "halvorn_pointcloud_format_tzv/tzv_level0_tiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/console.h>
#include "halvorn_pointcloud_format_tzv/tzv_layout.h"
#include "value_encoding.h"
#include "writer_log.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Assert;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::WorkerPool;

namespace {

constexpr int kSide = TileKeys::kSide;
constexpr int kTilesPerBlock = TileKeys::kTilesPerBlock;

// The tile within its block, 0 to 31, of a coordinate on one axis: floor((c - p0) / s) less the
// block's first tile, held to the block.
int tileInBlock(double c, double p0, double s, int base) {
  // With p0 = 100, s = 0.5 and base = 32, c = 117.5 gives floor(35) - 32 = 3. The difference stays
  // a double, so a coordinate far outside the block is held to the range before the cast to int.
  const double local = std::floor((c - p0) / s) - static_cast<double>(base);
  // Written as a negation so that NaN also lands in tile 0; casting it to int would be undefined.
  if (!(local > 0.0)) return 0;
  if (local > kSide - 1) return kSide - 1;
  return static_cast<int>(local);
}

// Copies one record of `length` bytes (12 at least), writing no byte outside it.
inline void copyRecord(uint8_t* to, const uint8_t* from, int length) {
  // Two 8-byte moves that may overlap: for length 12 they cover bytes 0 to 7 and 4 to 11. Both are
  // loaded before either is stored. A length under 8 would reach outside the record.
  if (length <= 16) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + length - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + length - 8, &b, 8);
  } else if (length <= 32) {
    // The same with 16-byte moves: for length 20 they cover bytes 0 to 15 and 4 to 19.
    uint8_t a[16], b[16];
    std::memcpy(a, from, 16);
    std::memcpy(b, from + length - 16, 16);
    std::memcpy(to, a, 16);
    std::memcpy(to + length - 16, b, 16);
  } else {
    std::memcpy(to, from, static_cast<size_t>(length));
  }
}

}  // namespace

// ---- RecordFileReader

RecordFileReader::RecordFileReader(FileStorage* storage, const OutputStreamBlock* block,
                                   int recordLength, int chunkSize,
                                   std::unique_ptr<ABuffer>* buffer)
    : RecordFileReader(storage, block->getFileName(), recordLength, chunkSize, buffer,
                       block->heldRecords()) {}

// With memory given, the records come from it and the file is not touched. The reader keeps a bare
// pointer to the caller's buffer, so a later reader that has to enlarge the same buffer
// invalidates this one.
RecordFileReader::RecordFileReader(FileStorage* storage, const String& fileName, int recordLength,
                                   int chunkSize, std::unique_ptr<ABuffer>* buffer,
                                   const BlockMemoryBuffer* memory)
    : storage_(storage), fileName_(fileName), recordLength_(recordLength), memory_(memory) {
  length_ = memory != nullptr ? memory->getSize() : storage->getFileLength(fileName).value();
  if (length_ < 0) {
    Assert::fail(u"Cannot read from file '" + fileName + u"' (negative file length)");
  }
  // Rounded down to whole records so that no record straddles two chunks: a chunk size of 100 with
  // 16-byte records gives 96. A chunk size below one record still gives one record.
  chunkBytes_ = std::max(1, chunkSize / recordLength) * recordLength;
  // Records held in memory need a chunk no larger than the block.
  if (memory != nullptr) {
    // The lower bound of one record keeps the chunk size positive for an empty block.
    chunkBytes_ = static_cast<int>(std::max<int64_t>(
        recordLength, std::min<int64_t>(chunkBytes_, length_ / recordLength * recordLength)));
  }
  if (*buffer == nullptr || (*buffer)->size() < chunkBytes_) {
    // The old buffer is freed first, so the two are not held at the same time.
    buffer->reset();
    *buffer = std::make_unique<ABuffer>(chunkBytes_, ABuffer::Unfilled{});
  }
  buffer_ = buffer->get();
}

// Returns how many records now lie at the start of the buffer, at most one chunk, or 0 when none
// are asked for. A call overwrites the records of the call before.
int RecordFileReader::next(int64_t records) {
  const int64_t wanted =
      std::min<int64_t>(records, static_cast<int64_t>(chunkBytes_ / recordLength_));
  const int bytes = static_cast<int>(wanted * recordLength_);
  if (bytes <= 0) return 0;
  int got;
  if (memory_ != nullptr) {
    // A position at or past the end gives 0 bytes, so records missing from memory fail the same
    // check as a short file read.
    got = static_cast<int>(std::clamp<int64_t>(length_ - position_, 0, bytes));
    memory_->copyOut(position_, buffer_->data(), static_cast<size_t>(got));
  } else {
    got = storage_->readFilePartInto(fileName_, ALong(position_), bytes, buffer_, 0);
  }
  // A partial read is an error, not the end of the data. The record named counts from 1: at
  // position 160 with 16-byte records and 40 bytes read, it is 10 + 2 + 1 = 13.
  if (got != bytes) {
    Assert::fail(u"File '" + fileName_ + u"' of " + Strings::fromLong(length_) +
                 u" bytes ends inside its record " +
                 Strings::fromLong(position_ / recordLength_ + got / recordLength_ + 1));
  }
  position_ += bytes;
  return static_cast<int>(wanted);
}

// ---- TileKeys

TileKeys::TileKeys(const OutputStreamBlock* block, const Grid* tileGrid) {
  const GridIndex* index = block->getGridIndex();
  // The block's first tile on the axis; negative blocks work too: block -1 has tiles -32 to -1.
  base_[0] = index->getX() * kSide;
  base_[1] = index->getY() * kSide;
  base_[2] = index->getZ() * kSide;
  const Coordinate* origin = block->getOrigin();
  const Coordinate* p0 = tileGrid->getOrigin();
  const Coordinate* size = tileGrid->getCellSize();
  // Two different origins: records store coordinates relative to the block's origin, while tiles
  // are counted from the grid's origin p0.
  origin_[0] = origin->getX(), origin_[1] = origin->getY(), origin_[2] = origin->getZ();
  p0_[0] = p0->getX(), p0_[1] = p0->getY(), p0_[2] = p0->getZ();
  size_[0] = size->getX(), size_[1] = size->getY(), size_[2] = size->getZ();
}

// Tile (1, 2, 3) of the block has key (1 * 32 + 2) * 32 + 3 = 1091. Ascending keys thus order
// tiles by x, then y, then z.
int TileKeys::keyOf(const uint8_t* record) const {
  int l[3];
  for (int a = 0; a < 3; ++a) {
    // Widened to double before the origin is added; a float sum would lose the fine digits when
    // the origin is large and could pick the wrong tile.
    l[a] = tileInBlock(static_cast<double>(floatAt(record + 4 * a)) + origin_[a], p0_[a], size_[a],
                       base_[a]);
  }
  return (l[0] * kSide + l[1]) * kSide + l[2];
}

// Unlike keyOf, this does not hold the tile to the block, so the tile must belong to it; otherwise
// the key could be that of another tile.
int TileKeys::keyOfTile(const GridIndex* tile) const {
  return ((tile->getX() - base_[0]) * kSide + (tile->getY() - base_[1])) * kSide +
         (tile->getZ() - base_[2]);
}

// The inverse of keyOfTile: 1091 gives 1091 / 1024 = 1, 1091 / 32 % 32 = 2 and 1091 % 32 = 3,
// added to the block's first tile. The caller takes over the new index.
GridIndex* TileKeys::tileOf(int key) const {
  return new GridIndex(base_[0] + key / (kSide * kSide), base_[1] + key / kSide % kSide,
                       base_[2] + key % kSide);
}

// ---- SortedBlock

const uint8_t* SortedBlock::recordsOf(int key, int64_t count) const {
  // The binary search relies on place and sortSmall adding tiles in ascending key order.
  const auto found = std::lower_bound(tiles_.begin(), tiles_.end(), key,
                                      [](const Tile& tile, int k) { return tile.key < k; });
  if (found == tiles_.end() || found->key != key || found->count != count) {
    Assert::fail(u"The sorted block has no tile of key " + Strings::fromInt(key) + u" with " +
                 Strings::fromLong(count) + u" records");
  }
  return records_ + static_cast<size_t>(found->first) * static_cast<size_t>(recordLength_);
}

// ---- BlockSorter

// The ranges of one block's records that the threads take, and the reading of them.
struct BlockSorter::Ranges {
  // One range per kRecordsPerRange records, but at least one and no more than there are threads.
  Ranges(BlockSorter* sorter, const OutputStreamBlock* block)
      : sorter(sorter),
        block(block),
        records(block->getPointCount().value()),
        count(static_cast<size_t>(
            std::clamp<int64_t>(records / kRecordsPerRange, 1, sorter->workers_->threads()))) {
    // Grown before the threads start: they then use their own slots without resizing the shared
    // vector.
    if (sorter->readBuffers_.size() < count) sorter->readBuffers_.resize(count);
  }
  // Calls take(record index, record) for each record of range p, in order.
  template <typename Take>
  void each(size_t p, const Take& take) const {
    // A range ends where the next begins, so nothing is skipped or read twice: 10 records in 3
    // ranges split at 0, 3, 6 and 10.
    const int64_t from = records * static_cast<int64_t>(p) / static_cast<int64_t>(count);
    const int64_t to = records * static_cast<int64_t>(p + 1) / static_cast<int64_t>(count);
    FileStorage* storage = sorter->storage_;
    const int length = sorter->recordLength_;
    std::optional<RecordFileReader> in;
    {
      // Opening the reader may ask the storage for the file length, so it needs the lock as well.
      auto held = readLock();
      in.emplace(storage, block, length, kRangeChunkSize, &sorter->readBuffers_[p]);
    }
    in->startAt(from);
    for (int64_t r = from; r < to;) {
      int got;
      {
        // Held for the read alone, so that threads can work on their records while another reads.
        // The record passed to take is valid only until the next read.
        auto held = readLock();
        got = in->next(to - r);
      }
      const uint8_t* record = in->data();
      for (int i = 0; i < got; ++i, record += length) take(r + i, record);
      r += got;
    }
  }
  // A storage that allows concurrent reads gets an empty lock, which holds no mutex.
  std::unique_lock<std::mutex> readLock() const {
    return sorter->storage_->allowsConcurrentReads() ? std::unique_lock<std::mutex>()
                                                     : std::unique_lock<std::mutex>(storageLock);
  }

  BlockSorter* const sorter;
  const OutputStreamBlock* const block;
  const int64_t records;
  const size_t count;
  mutable std::mutex storageLock;
};

BlockSorter::BlockSorter(FileStorage* storage, WorkerPool* workers, int recordLength)
    : storage_(storage), workers_(workers), recordLength_(recordLength) {
  sorted_.recordLength_ = recordLength;
}

BlockSorter::~BlockSorter() { platform::FreeLargeArray(records_, recordsSize_); }

void BlockSorter::release() {
  platform::FreeLargeArray(records_, recordsSize_);
  records_ = nullptr;
  recordsSize_ = 0;
  sorted_.records_ = nullptr;
  sorted_.tiles_.clear();
  // Swapping with an empty vector gives the memory back; clear would keep the capacity.
  decltype(keys_)().swap(keys_);
}

const SortedBlock& BlockSorter::sort(const OutputStreamBlock* block, const TileKeys& keys) {
  const Ranges ranges(this, block);
  // The buffers below are sized by largest_, which therefore has to cover this block's records
  // before they are made.
  expect(ranges.records);
  if (ranges.records <= kSmallBlock) {
    sortSmall(ranges, keys);
    return sorted_;
  }
  // The order matters: count fills keys_ and counts_, place turns the counts into positions, and
  // copy uses those positions up as it advances them.
  count(ranges, keys);
  place(ranges);
  copy(ranges);
  return sorted_;
}

void BlockSorter::count(const Ranges& ranges, const TileKeys& keys) {
  if (keys_.size() < static_cast<size_t>(ranges.records)) {
    keys_.resize(static_cast<size_t>(largest_));
  }
  counts_.assign(ranges.count * kTilesPerBlock, 0);
  // A thread writes only its own row of counts_ and its own stretch of keys_, so no lock is
  // needed. Keys go up to 32767 and fit 16 bits.
  workers_->forEach(ranges.count, [&](size_t p) {
    uint32_t* counted = counts_.data() + p * kTilesPerBlock;
    ranges.each(p, [&](int64_t r, const uint8_t* record) {
      const int key = keys.keyOf(record);
      keys_[static_cast<size_t>(r)] = static_cast<uint16_t>(key);
      ++counted[key];
    });
  });
}

// Say key 5 has 3 records in range 0 and 2 in range 1, and key 9 has 0 and 4. Key 5 then starts at
// 0 and key 9 at 5; range 0 writes key 5 from 0 and range 1 from 3. Records of a tile so keep
// their order in the block.
void BlockSorter::place(const Ranges& ranges) {
  std::vector<int64_t> next(kTilesPerBlock, 0);
  for (size_t p = 0; p < ranges.count; ++p) {
    const uint32_t* counted = counts_.data() + p * kTilesPerBlock;
    for (int key = 0; key < kTilesPerBlock; ++key) next[static_cast<size_t>(key)] += counted[key];
  }
  sorted_.tiles_.clear();
  int64_t at = 0;
  for (int key = 0; key < kTilesPerBlock; ++key) {
    const int64_t n = next[static_cast<size_t>(key)];
    // From here on the entry is no longer the tile's total but the next free position in it.
    next[static_cast<size_t>(key)] = at;
    if (n == 0) continue;
    sorted_.tiles_.push_back(SortedBlock::Tile{key, at, n});
    at += n;
  }
  for (size_t p = 0; p < ranges.count; ++p) {
    uint32_t* counted = counts_.data() + p * kTilesPerBlock;
    for (int key = 0; key < kTilesPerBlock; ++key) {
      const uint32_t n = counted[key];
      // Positions are record numbers, not bytes, and must fit 32 bits.
      counted[key] = static_cast<uint32_t>(next[static_cast<size_t>(key)]);
      next[static_cast<size_t>(key)] += n;
    }
  }
}

void BlockSorter::copy(const Ranges& ranges) {
  // Made once, for the largest block: fresh memory costs more than sorting.
  uint8_t* sorted =
      reserveRecords(static_cast<size_t>(largest_) * static_cast<size_t>(recordLength_));
  // The ranges must be those that count used, since the positions were worked out from their
  // counts. The stretches they write do not overlap, so the threads share the array without a
  // lock.
  workers_->forEach(ranges.count, [&](size_t p) {
    uint32_t* place = counts_.data() + p * kTilesPerBlock;
    ranges.each(p, [&](int64_t r, const uint8_t* record) {
      const uint32_t to = place[keys_[static_cast<size_t>(r)]]++;
      copyRecord(sorted + static_cast<size_t>(to) * static_cast<size_t>(recordLength_), record,
                 recordLength_);
    });
  });
  sorted_.records_ = sorted;
}

void BlockSorter::sortSmall(const Ranges& ranges, const TileKeys& keys) {
  // A few records: read once, their order by key and record, without a count for every tile key.
  const size_t n = static_cast<size_t>(ranges.records);
  const size_t length = static_cast<size_t>(recordLength_);
  uint8_t* sorted = reserveRecords(static_cast<size_t>(largest_) * length);
  smallRecords_.resize(n * length);
  smallOrder_.resize(n);
  // Range 0 is the whole block only while there is a single range, so kSmallBlock has to stay
  // below twice kRecordsPerRange.
  ranges.each(0, [&](int64_t r, const uint8_t* record) {
    std::memcpy(smallRecords_.data() + static_cast<size_t>(r) * length, record, length);
    // The key in the high half and the record number in the low half make a plain sort order by
    // key, then by position in the block: key 2, record 7 comes before key 3, record 0.
    smallOrder_[static_cast<size_t>(r)] =
        (static_cast<uint64_t>(keys.keyOf(record)) << 32) | static_cast<uint64_t>(r);
  });
  std::sort(smallOrder_.begin(), smallOrder_.end());
  sorted_.tiles_.clear();
  for (size_t i = 0; i < n; ++i) {
    const int key = static_cast<int>(smallOrder_[i] >> 32);
    const size_t r = static_cast<size_t>(smallOrder_[i] & 0xFFFFFFFF);
    if (sorted_.tiles_.empty() || sorted_.tiles_.back().key != key) {
      sorted_.tiles_.push_back(SortedBlock::Tile{key, static_cast<int64_t>(i), 0});
    }
    ++sorted_.tiles_.back().count;
    copyRecord(sorted + i * length, smallRecords_.data() + r * length, recordLength_);
  }
  sorted_.records_ = sorted;
}

// The old contents are not carried over when the array grows. At least one byte is requested, so
// an empty block gets a real pointer too.
uint8_t* BlockSorter::reserveRecords(size_t bytes) {
  bytes = std::max<size_t>(bytes, 1);
  if (bytes <= recordsSize_ && records_ != nullptr) return records_;
  platform::FreeLargeArray(records_, recordsSize_);
  // Cleared before the allocation, so that if it fails the destructor does not free the old array
  // a second time.
  records_ = nullptr;
  recordsSize_ = 0;
  records_ = static_cast<uint8_t*>(platform::AllocateLargeArray(bytes));
  if (records_ == nullptr) throw std::bad_alloc();
  recordsSize_ = bytes;
  return records_;
}

// ---- TileRouter

TileRouter::TileRouter(FileStorage* storage, BlockBufferPool* buffers, int recordLength,
                       int spillInterval)
    : storage_(storage),
      buffers_(buffers),
      recordLength_(recordLength),
      spillInterval_(spillInterval),
      slots_(kTilesPerBlock, nullptr) {}

// The returned vector is dropped at once, which deletes the tiles still held.
TileRouter::~TileRouter() { takeTiles(); }

std::vector<std::unique_ptr<OutputStreamBlockTile>> TileRouter::route(
    const OutputStreamBlock* block, const TileKeys& keys, bool* spilled) {
  // Tiles left by a route that failed go first.
  takeTiles();
  *spilled = false;
  const int64_t count = block->getPointCount().value();
  RecordFileReader in(storage_, block, recordLength_, kBlockReadChunkSize, &readBuffer_);
  int64_t sinceSpill = 0;
  for (int64_t done = 0; done < count;) {
    const int records = in.next(count - done);
    const uint8_t* record = in.data();
    for (int r = 0; r < records; ++r, record += recordLength_) {
      OutputStreamBlockTile* tile = tileOf(keys.keyOf(record), block, keys);
      tile->countPoint();
      tile->getOutputStream()->append(record, static_cast<size_t>(recordLength_));
      // Counts records over the whole block, not per tile, so a spill flushes the tiles met so far
      // together.
      if (++sinceSpill == spillInterval_) {
        sinceSpill = 0;
        spill();
        *spilled = true;
      }
    }
    done += records;
  }
  std::vector<std::unique_ptr<OutputStreamBlockTile>> tiles = takeTiles();
  // After this every tile of a spilled block is wholly in its file; one first met after the last
  // spill gets its file now.
  if (*spilled) {
    for (const auto& tile : tiles) tile->flush();
  }
  return tiles;
}

OutputStreamBlockTile* TileRouter::tileOf(int key, const OutputStreamBlock* block,
                                          const TileKeys& keys) {
  // A reference to the slot, so the assignment below also stores the new tile for later records.
  OutputStreamBlockTile*& tile = slots_[static_cast<size_t>(key)];
  if (tile == nullptr) {
    GridIndex* index = keys.tileOf(key);
    used_.push_back(key);
    tile = new OutputStreamBlockTile(
        storage_, tzv_layout::tileFileName(block->getFileName(), index), index, buffers_);
  }
  return tile;
}

void TileRouter::spill() {
  // Puts the flushes in key order rather than in the order the tiles were first met. The tiles
  // stay in their slots and take further records.
  std::sort(used_.begin(), used_.end());
  writer_log::log(u"Flushing " + Strings::fromInt(static_cast<int>(used_.size())) +
                  u" tile output buffers");
  for (int key : used_) slots_[static_cast<size_t>(key)]->flush();
}

std::vector<std::unique_ptr<OutputStreamBlockTile>> TileRouter::takeTiles() {
  std::sort(used_.begin(), used_.end());
  std::vector<std::unique_ptr<OutputStreamBlockTile>> tiles;
  // With the room reserved, adding a tile cannot throw between taking the pointer and clearing its
  // slot, so a tile has one owner.
  tiles.reserve(used_.size());
  for (int key : used_) {
    tiles.emplace_back(slots_[static_cast<size_t>(key)]);
    slots_[static_cast<size_t>(key)] = nullptr;
  }
  used_.clear();
  return tiles;
}

}  // namespace halvorn_pointcloud_format_tzv
