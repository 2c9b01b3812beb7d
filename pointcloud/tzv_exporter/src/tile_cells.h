// TileCells: the occupied cells of one group of the tile-size estimate, as a set of 64-bit keys.
//
// A key names a cell of a level-0 tile: the tile's region (tiles >> 6 on every axis, numbered in
// the order the group meets them) in bits 36 to 63, the tile within its region in bits 18 to 35 and
// the cell within the tile in bits 0 to 17, each part with its x, y and z bits interleaved from the
// top. So the key shifted right by 3L names the cell of level L for L up to 12 (6 the tile itself),
// and the counts of those levels are the distinct shifted keys.
//
// The keys live in shards chosen by the 8 x 8 x 8 tile block of the key (the key shifted by 27),
// so that every level up to 9 is counted shard by shard. A shard first holds its keys as a run,
// appended without a look-up (a key equal to the one before is dropped) and sorted and made
// distinct on demand; so the count of a group is known exactly only after that, and bound() is what
// it is at most. useTables turns the runs into hash tables that take each key once, for the rest of
// the group. Points are added in batches: their keys are worked out on the pool's threads, then
// appended to the runs (or put into the tables) shard by shard on the pool, each shard in point
// order; how a batch is split changes nothing but the speed. Not thread-safe itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include <kovrane/platform/large_memory.h>
#include "cell_sketch.h"
#include "open_hash_map.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::WorkerPool;

// How points are tiled: offsets from the origin times the scales, in tiles of edge d.
struct TileFrame {
  double originX, originY, originZ;
  double scaleX, scaleY, scaleZ;
  double d;
};

// Runs of keys filled once each, in huge pages.
template <typename Key>
using LargeKeys = std::vector<Key, platform::LargePageAllocator<Key>>;

class TileCells {
 public:
  explicit TileCells(WorkerPool* pool);
  ~TileCells();
  TileCells(const TileCells&) = delete;
  TileCells& operator=(const TileCells&) = delete;

  // Adds the cells of count points (x, y, z each, in a row).
  void add(const double* xyz, size_t count, const TileFrame& frame);
  // Makes the scratch of a batch of `count` points now, on the calling thread, so that adding
  // such batches allocates no more of it (from whatever thread).
  void reserveBatch(size_t count);
  // Cells held at most: exact in tables and after size().
  int64_t bound() const { return size_; }
  // Cells held, the runs made distinct first.
  int64_t size();
  // Hash tables instead of runs until clear: for a group that is near its budget, where each later
  // size() would sort the whole group again for few new points.
  void useTables();
  // The counts of levels 0 to 99 into counts (zeroed first), up to and including the first level
  // from 7 on with 8 or fewer tiles; returns the number of levels counted. With sketches (one per
  // level, 100 of them), every cell of every level 0 to 99 also goes to its level's sketch. Leaves
  // the keys scrambled: clear follows.
  int countLevels(int64_t* counts, CellSketch* sketches = nullptr);
  // Forgets every cell; the tables are kept for the next group.
  void clear();

 private:
  class SlotArena;
  struct Shard;
  struct Tiled;
  struct Scratch {
    LargeKeys<uint64_t> wide;
    LargeKeys<uint32_t> narrow;
  };

  // Every cell of every level into its sketch; held[s] sorted distinct keys in shard s.
  void sketch(const std::vector<size_t>& held, CellSketch* sketches);
  // The cells of level 12 (the regions) and their parents, level after level.
  static void sketchRegions(std::vector<TileKey> cells, CellSketch* sketches);
  void tile(const double* xyz, size_t count, const TileFrame& frame, Tiled* out) const;
  // keys_ of the batch, from the points' tiles, and with `shards` their shards in shardOf_.
  void keysOf(const double* xyz, size_t count, const TileFrame& frame, bool shards);
  void insertBatch(size_t count);
  void appendBatch(size_t count);
  // byShard_ and shardStart_: keys_ by shard, in point order within each.
  void sortIntoShards(size_t count);
  // Appends the key to the shard's run unless it equals the one the shard took before; true when
  // appended. Shards apart may be appended to at once.
  static bool appendToShard(Shard& shard, uint64_t key);
  // Appends the key to its shard's run.
  void append(uint64_t key);
  // Room in the shard's run for `more` keys.
  static void reserve(Shard& shard, size_t more);
  // A narrow run as a wide one.
  static void widen(Shard& shard);
  // The narrow key of the shard's run, its block numbered when new; kUnnumbered when the run has
  // no number left.
  static uint32_t numberOf(Shard& shard, uint64_t key);
  // Sorts the run and drops repeated keys.
  static void makeDistinct(Shard& shard, Scratch& scratch);
  // The key of the cell, its region numbered when new.
  uint64_t keyOf(const Tiled& t);
  static uint64_t keyIn(uint64_t regionId, const Tiled& t);
  size_t pieceCount(size_t count) const;
  static bool insert(Shard& shard, uint64_t key);
  // Twice the slots, the keys placed anew.
  [[gnu::noinline]] static void grow(Shard& shard);
  // task(begin, end) over [0, count) in a few pieces on the pool.
  template <typename F>
  void inPieces(size_t count, F&& task);

  WorkerPool* pool_;
  std::unique_ptr<SlotArena> arena_;
  std::unique_ptr<Shard[]> shards_;
  // Cells held (runs: keys held, at most the cells).
  int64_t size_ = 0;
  bool tables_ = false;
  // Runs: every run sorted and distinct.
  bool distinct_ = true;
  // Runs: the last key appended (0 for none), its block (all ones for none), the block's shard and
  // its number there when the run is narrow.
  uint64_t lastKey_ = 0;
  uint64_t lastBlock_ = ~uint64_t{0};
  Shard* lastShard_ = nullptr;
  uint32_t lastNumber_ = 0;
  // Region (tiles >> 6) -> its number in the group, from 1.
  TileKeyMap regions_;
  TileKey lastRegion_{0, 0, 0};
  uint64_t lastRegionId_ = 0;
  // Scratch of one batch.
  std::vector<Tiled> tiled_;
  std::vector<uint64_t> keys_;
  std::vector<uint16_t> shardOf_;
  std::vector<uint64_t> byShard_;
  std::vector<uint32_t> shardStart_;
  // Per piece of a batch and shard (tables) or range of shards (runs): its keys, then where they
  // go.
  std::vector<uint32_t> pieceStarts_;
};

}  // namespace halvorn_pointcloud_format_tzv
