// The voxel bookkeeping of the tile-size estimate.
//
// VoxelCounter holds the occupied cells of every tile of one group in one table of 6-byte entries
// (cell x, y, z as bytes; a 24-bit link to the tile's next entry, 0 ending the list). Entry 0 is
// never handed out, so index 0 means none; a tile is named by its first entry (its head). The
// counter is full when the next free entry equals the capacity. Beside the table, each tile with
// more than one cell has a small hash set of its further cells, so that whether a tile holds a
// cell is answered in constant time, and a tile's cells lie together in memory. Cell coordinates
// run from 0 to 63; other values are taken modulo 64.
//
// TileVoxels is a set of cell triples of one tile; membership of triples below 64 is a bitmap.
#pragma once

#include <cstdint>
#include <memory>

#include <kovrane/halvorn_system_runtime/abuffer.h>

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::ABuffer;

class TileVoxels {
 public:
  TileVoxels();
  TileVoxels(const TileVoxels&) = delete;
  TileVoxels& operator=(const TileVoxels&) = delete;
  virtual ~TileVoxels();

  // Count 0; the triple buffer is kept.
  virtual void clear();
  virtual int getCount() const { return count_; }
  // False when the triple (each value taken as a byte) is held already; otherwise appends it.
  virtual bool add(int x, int y, int z);

  // The triples held, 3 bytes each, in the order they were added.
  const uint8_t* getTriples() const { return triples_->data(); }

 private:
  static constexpr int kSide = 64;
  bool containsWide(int x, int y, int z) const;

  ABuffer* triples_;
  int count_ = 0;
  // One bit per triple with all three values below 64.
  std::unique_ptr<uint64_t[]> bits_;
};

class VoxelCounter {
 public:
  static constexpr int kCapacity = 10000000;
  // Links are 24 bits wide.
  static constexpr int kMaxCapacity = 1 << 24;

  // A table of capacity x 6 bytes (60000000 for the default), whose pages are touched only as
  // entries are handed out; the capacity is held to 2 .. kMaxCapacity.
  explicit VoxelCounter(int capacity = kCapacity);
  VoxelCounter(const VoxelCounter&) = delete;
  VoxelCounter& operator=(const VoxelCounter&) = delete;
  virtual ~VoxelCounter();

  // Forgets every cell; the table is reused, not cleared.
  virtual void clear();
  virtual bool isFull() const { return nextFree_ == capacity_; }
  // Cells held.
  virtual int getCount() const { return nextFree_ - 1; }
  // The tile of that head holds the cell; head 0 gives false.
  virtual bool contains(int head, int x, int y, int z) const;
  // A new tile holding the one cell; returns its head. A full counter raises.
  virtual int startTile(int x, int y, int z);
  // Adds the cell to the tile unless it holds it (false). A full counter raises.
  virtual bool addVoxel(int head, int x, int y, int z);
  // The number of distinct (x / divisor, y / divisor, z / divisor) over the tile's cells, counted
  // in the set, which is cleared first.
  virtual int countDistinct(int head, int divisor, TileVoxels* set) const;

  int getCapacity() const { return capacity_; }
  // The counts of distinct (x >> L, y >> L, z >> L) over the tile's cells for L from 0 to
  // levels - 1, into counts[L], in one pass; sets[L] (L >= 1) does the counting of level L.
  void countDistinctLevels(int head, int levels, TileVoxels* const* sets, int64_t* counts) const;

 private:
  class SetArena;
  class SetIndex;

  const uint8_t* entry(int index) const { return table_.get() + static_cast<size_t>(index) * 6; }
  uint8_t* entry(int index) { return table_.get() + static_cast<size_t>(index) * 6; }
  int takeEntry(int x, int y, int z, int next);
  static int nextOf(const uint8_t* e) { return e[3] | (e[4] << 8) | (e[5] << 16); }
  bool headHolds(int head, int x, int y, int z) const;
  // The place of the tile's set in the arena + 1, 0 when it has none.
  uint32_t setOf(int head) const;
  bool setHolds(uint32_t set, uint32_t key) const;

  struct FreeBytes {
    void operator()(uint8_t* bytes) const;
  };

  int capacity_;
  std::unique_ptr<uint8_t[], FreeBytes> table_;
  int nextFree_ = 1;
  std::unique_ptr<SetArena> sets_;
  std::unique_ptr<SetIndex> setIndex_;
};

}  // namespace halvorn_pointcloud_format_tzv
