// How level 0 of the TZV writer splits a block into its tiles. A record's tile is recomputed from
// its float offsets and held to the block's 32 x 32 x 32 tiles; its in-block key is
// (x * 32 + y) * 32 + z of the tile within the block, so keys ascend as x, then y, then z.
//
// A block held in memory on several threads is sorted by tile (BlockSorter): its records end up in
// one buffer, each tile's together in record order, the tiles in key order. Any other block is
// routed on the caller to tile buffers (TileRouter), which spill to tile files when the block is
// large.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include <kovrane/platform/large_memory.h>
#include "halvorn_pointcloud_format_tzv/output_stream_block.h"

namespace halvorn_pointcloud_format_tzv {

// Reads a file of fixed-length records in chunks of whole records into a reused buffer.
class RecordFileReader {
 public:
  // Raises when the file cannot be read. The buffer is made or grown to one chunk. With memory,
  // the records are those bytes instead of the file's.
  RecordFileReader(FileStorage* storage, const String& fileName, int recordLength, int chunkSize,
                   std::unique_ptr<ABuffer>* buffer, const BlockMemoryBuffer* memory = nullptr);
  // The records of a block: in its file, or held in its buffer (OutputStreamBlock::heldRecords).
  RecordFileReader(FileStorage* storage, const OutputStreamBlock* block, int recordLength,
                   int chunkSize, std::unique_ptr<ABuffer>* buffer);
  // Loads the next records, at most `records`; returns how many the buffer now holds (from
  // byte 0). Raises when the file ends inside them.
  int next(int64_t records);
  // The next records read are those from this one on.
  void startAt(int64_t record) { position_ = record * recordLength_; }
  const uint8_t* data() const { return buffer_->data(); }

 private:
  FileStorage* storage_;
  String fileName_;
  int recordLength_;
  int64_t length_ = 0;
  int chunkBytes_ = 0;
  int64_t position_ = 0;
  ABuffer* buffer_ = nullptr;
  const BlockMemoryBuffer* memory_ = nullptr;
};

// The tiles of one block on the level-0 tile grid.
class TileKeys {
 public:
  static constexpr int kSide = 32;
  static constexpr int kTilesPerBlock = kSide * kSide * kSide;

  TileKeys(const OutputStreamBlock* block, const Grid* tileGrid);
  // The key of the record's tile.
  int keyOf(const uint8_t* record) const;
  // The key of a tile of the block, by its level-0 grid index.
  int keyOfTile(const GridIndex* tile) const;
  // A new level-0 grid index of the key's tile (the caller's).
  GridIndex* tileOf(int key) const;

 private:
  int base_[3];
  double origin_[3], p0_[3], size_[3];
};

// A block's records sorted by tile: each tile's records together, in record order, the tiles in
// ascending key order.
class SortedBlock {
 public:
  struct Tile {
    int key;
    int64_t first;  // its first record among the block's
    int64_t count;
  };
  // The tiles with records, ascending by key.
  const std::vector<Tile>& tiles() const { return tiles_; }
  // The records of the tile of that key, which holds `count` records. As the tiles ascend by key,
  // a tile is found by its key, whatever list of the tiles the caller keeps; raises unless the
  // block has a tile of that key with that count.
  const uint8_t* recordsOf(int key, int64_t count) const;

 private:
  friend class BlockSorter;
  const uint8_t* records_ = nullptr;
  int recordLength_ = 0;
  std::vector<Tile> tiles_;
};

// Sorts blocks held in memory by tile, on several threads. Each thread takes a range of the block
// file's records: counting, it reads them, notes each record's key and counts each key's records,
// each range in arrays of its own; placing works out, on the caller, where each range's records of
// each tile go (a tile's records follow those of the tiles of lower keys, and within a tile each
// range's follow those of the ranges before it); copying, each thread reads its range again and
// copies every record to its place, places no two threads share. The reads take turns under one
// lock unless the storage allows concurrent reads. The memory is made once, for the largest block
// the sorter is told of, and reused.
class BlockSorter {
 public:
  // Records of a block per range, at least.
  static constexpr int kRecordsPerRange = 16384;
  // Each range is read in pieces of this size.
  static constexpr int kRangeChunkSize = 262144;
  // Blocks of this many records at most are sorted on the caller, by their keys alone (counting
  // every tile key of a block would cost more than their records).
  static constexpr int64_t kSmallBlock = 2048;

  // Neither the storage nor the pool is owned.
  BlockSorter(FileStorage* storage, halvorn_system_runtime::WorkerPool* workers, int recordLength);
  BlockSorter(const BlockSorter&) = delete;
  BlockSorter& operator=(const BlockSorter&) = delete;
  ~BlockSorter();
  // A block of this many records will be sorted: the memory is made for the largest one.
  void expect(int64_t records) { largest_ = std::max(largest_, records); }
  // The block's records sorted; valid until the next sort or release.
  const SortedBlock& sort(const OutputStreamBlock* block, const TileKeys& keys);
  // Frees the memory of the sorted records and their keys; the next sort makes it again.
  void release();

 private:
  struct Ranges;
  void count(const Ranges& ranges, const TileKeys& keys);
  void place(const Ranges& ranges);
  void copy(const Ranges& ranges);
  void sortSmall(const Ranges& ranges, const TileKeys& keys);
  // Room for the records of the largest block.
  uint8_t* reserveRecords(size_t bytes);

  FileStorage* storage_;
  halvorn_system_runtime::WorkerPool* workers_;
  int recordLength_;
  int64_t largest_ = 0;
  // The tile key of each record.
  std::vector<uint16_t, platform::LargePageAllocator<uint16_t>> keys_;
  // Per range and tile key: its count of records, then where its next record goes.
  std::vector<uint32_t> counts_;
  std::vector<std::unique_ptr<ABuffer>> readBuffers_;
  // A small block's records as read, and its (key, record) pairs.
  std::vector<uint8_t> smallRecords_;
  std::vector<uint64_t> smallOrder_;
  // The sorted records, in huge pages where the system has them: the copies to the tiles' places
  // then miss few address translations.
  uint8_t* records_ = nullptr;
  size_t recordsSize_ = 0;
  SortedBlock sorted_;
};

// Routes the records of blocks to tile buffers, one record after the other on the caller; every
// `spillInterval` records all of them go to their tile files.
class TileRouter {
 public:
  // Block files are read in chunks of this size.
  static constexpr int kBlockReadChunkSize = 4194304;

  // Neither the storage nor the buffer pool is owned.
  TileRouter(FileStorage* storage, BlockBufferPool* buffers, int recordLength, int spillInterval);
  TileRouter(const TileRouter&) = delete;
  TileRouter& operator=(const TileRouter&) = delete;
  ~TileRouter();
  // The tiles of the block's records in key order (the caller's), made as they are met, holding
  // their records. *spilled tells whether they spilled; each is then wholly in its file.
  std::vector<std::unique_ptr<OutputStreamBlockTile>> route(const OutputStreamBlock* block,
                                                            const TileKeys& keys, bool* spilled);

 private:
  OutputStreamBlockTile* tileOf(int key, const OutputStreamBlock* block, const TileKeys& keys);
  void spill();
  // The tiles in key order, handed over; the slots are empty again.
  std::vector<std::unique_ptr<OutputStreamBlockTile>> takeTiles();

  FileStorage* storage_;
  BlockBufferPool* buffers_;
  int recordLength_;
  int spillInterval_;
  std::unique_ptr<ABuffer> readBuffer_;
  // The tile of each key of the block in hand, and the keys in use.
  std::vector<OutputStreamBlockTile*> slots_;
  std::vector<int> used_;
};

}  // namespace halvorn_pointcloud_format_tzv
