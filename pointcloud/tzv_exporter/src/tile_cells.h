// TileCells: the occupied cells of one group of the tile-size estimate, as a set of 64-bit keys.
//
// A key names a cell of a level-0 tile: the tile's region (tiles >> 6 on every axis, numbered in the
// order the group meets them) in bits 36 to 63, the tile within its region in bits 18 to 35 and the
// cell within the tile in bits 0 to 17, each part with its x, y and z bits interleaved from the top.
// So the key shifted right by 3L names the cell of level L for L up to 12 (6 the tile itself), and
// the counts of those levels are the distinct shifted keys.
//
// The keys live in shards, hash tables chosen by the 8 x 8 x 8 tile block of the key (the key
// shifted by 27), so that every level up to 9 is counted shard by shard. Points are added in
// batches: their keys are worked out and the shards filled on the pool's threads; how a batch is
// split changes nothing but the speed. Not thread-safe itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "halvorn_system_runtime/worker_pool.h"
#include "open_hash_map.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::WorkerPool;

// How points are tiled: offsets from the origin times the scales, in tiles of edge d.
struct TileFrame {
  double originX, originY, originZ;
  double scaleX, scaleY, scaleZ;
  double d;
};

class TileCells {
 public:
  explicit TileCells(WorkerPool* pool);
  ~TileCells();
  TileCells(const TileCells&) = delete;
  TileCells& operator=(const TileCells&) = delete;

  // Adds the cells of count points (x, y, z each, in a row); returns how many were new.
  int64_t add(const double* xyz, size_t count, const TileFrame& frame);
  // Cells held.
  int64_t size() const { return size_; }
  // The counts of levels 0 to 99 into counts (zeroed first), up to and including the first level
  // from 7 on with 8 or fewer tiles; returns the number of levels counted. Leaves the keys
  // scrambled: clear follows.
  int countLevels(int64_t* counts);
  // Forgets every cell; the tables are kept for the next group.
  void clear();

 private:
  class SlotArena;
  struct Shard;
  struct Tiled;

  void tile(const double* xyz, size_t count, const TileFrame& frame, Tiled* out) const;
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
  int64_t size_ = 0;
  bool scrambled_ = false;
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
  // Per piece of a batch and shard: its keys, then where they go.
  std::vector<uint32_t> pieceStarts_;
};

}  // namespace halvorn_pointcloud_format_tzv
