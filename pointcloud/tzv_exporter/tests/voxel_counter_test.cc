/*
 * Exercises a bounded table of voxels grouped into tiles, and the set of coordinate triples it
 * uses for counting. Starting a tile stores its first cell and returns an entry number, which
 * later adds, lookups and counts take to select that tile. Counting divides a tile's cells by a
 * divisor and collects the distinct results in a set the caller passes in. Clearing empties the
 * table and makes earlier entry numbers invalid.
 */
#include <gtest/gtest.h>

#include "../../runtime/tests/check_failure.h"
#include "halvorn_pointcloud_format_tzv/voxel_counter.h"

using namespace halvorn_pointcloud_format_tzv;

TEST(VoxelCounterTest, TilesHoldTheirCellsApart) {
  VoxelCounter voxels(100);
  EXPECT_EQ(voxels.getCount(), 0);
  EXPECT_FALSE(voxels.contains(0, 0, 0, 0));
  int a = voxels.startTile(1, 2, 3);
  int b = voxels.startTile(1, 2, 3);
  EXPECT_EQ(a, 1);  // entry 0 is never handed out
  EXPECT_EQ(b, 2);
  EXPECT_TRUE(voxels.contains(a, 1, 2, 3));
  EXPECT_FALSE(voxels.contains(a, 3, 2, 1));
  EXPECT_FALSE(voxels.addVoxel(a, 1, 2, 3));
  EXPECT_TRUE(voxels.addVoxel(a, 63, 63, 63));
  EXPECT_FALSE(voxels.addVoxel(a, 63, 63, 63));
  EXPECT_FALSE(voxels.contains(b, 63, 63, 63));
  EXPECT_TRUE(voxels.addVoxel(b, 63, 63, 63));
  EXPECT_TRUE(voxels.contains(b, 63, 63, 63));
  // Two starting cells plus (63,63,63) once in each tile; the refused duplicates add nothing.
  EXPECT_EQ(voxels.getCount(), 4);
  EXPECT_FALSE(voxels.contains(0, 1, 2, 3));
  EXPECT_FALSE(voxels.contains(5, 1, 2, 3));  // not handed out yet

  voxels.clear();
  EXPECT_EQ(voxels.getCount(), 0);
  EXPECT_FALSE(voxels.contains(a, 1, 2, 3));
  EXPECT_EQ(voxels.startTile(9, 9, 9), 1);
  // Number 1 is in use again, so a cell of the tile that held it before the clear must not show up
  // here.
  EXPECT_FALSE(voxels.contains(1, 63, 63, 63));
  EXPECT_TRUE(voxels.addVoxel(1, 63, 63, 63));
}

TEST(VoxelCounterTest, FullAtTheCapacityAndNeverPastIt) {
  VoxelCounter voxels(4);
  int head = voxels.startTile(0, 0, 0);
  EXPECT_TRUE(voxels.addVoxel(head, 1, 0, 0));
  EXPECT_FALSE(voxels.isFull());
  EXPECT_TRUE(voxels.addVoxel(head, 2, 0, 0));
  EXPECT_TRUE(voxels.isFull());
  // Entry 0 takes up one place, so a capacity of 4 is full at three cells.
  EXPECT_EQ(voxels.getCount(), 3);
  // A cell held already is still answered; a new one would overflow the table.
  EXPECT_FALSE(voxels.addVoxel(head, 1, 0, 0));
  EXPECT_EQ(failure([&] { voxels.addVoxel(head, 3, 0, 0); }), "The voxel buffer is full");
  EXPECT_EQ(failure([&] { voxels.startTile(3, 0, 0); }), "The voxel buffer is full");
  // The table is still full here, so this message shows that the tile number is checked before the
  // room.
  EXPECT_EQ(failure([&] { voxels.addVoxel(0, 3, 0, 0); }), "No voxel tile starts at entry 0");
  EXPECT_EQ(voxels.getCount(), 3);
  voxels.clear();
  EXPECT_FALSE(voxels.isFull());

  EXPECT_EQ(VoxelCounter().getCapacity(), 10000000);
  // The smallest capacity is 2, entry 0 and one usable cell; larger requests are capped at
  // kMaxCapacity.
  EXPECT_EQ(VoxelCounter(1).getCapacity(), 2);
  EXPECT_EQ(VoxelCounter(1 << 30).getCapacity(), VoxelCounter::kMaxCapacity);
}

TEST(VoxelCounterTest, ManyCellsInOneTileAndAcrossTiles) {
  // Every cell of a 64^3 tile once, then again: the key table grows and keeps them all.
  VoxelCounter voxels(300000);
  int head = voxels.startTile(0, 0, 0);
  // Starts at 1 because startTile already stored (0,0,0), for which the loop's add returns false.
  int added = 1;
  for (int x = 0; x < 64; ++x) {
    for (int y = 0; y < 64; ++y) {
      for (int z = 0; z < 64; ++z) added += voxels.addVoxel(head, x, y, z) ? 1 : 0;
    }
  }
  EXPECT_EQ(added, 64 * 64 * 64);
  EXPECT_EQ(voxels.getCount(), 64 * 64 * 64);
  int other = voxels.startTile(5, 5, 5);
  // The first tile holds (6,5,5), so a lookup that ignored the tile would wrongly find it here.
  EXPECT_FALSE(voxels.contains(other, 6, 5, 5));
  EXPECT_TRUE(voxels.contains(head, 6, 5, 5));

  TileVoxels set;
  // Each level halves the tile's side, giving (64 >> level)^3 cells: 64^3 = 262144, 32^3 = 32768,
  // down to 1.
  const int expected[] = {262144, 32768, 4096, 512, 64, 8, 1};
  for (int level = 0; level < 7; ++level) {
    EXPECT_EQ(voxels.countDistinct(head, 1 << level, &set), expected[level]) << level;
  }
  EXPECT_EQ(voxels.countDistinct(other, 1, &set), 1);
  EXPECT_EQ(voxels.countDistinct(0, 1, &set), 0);

  TileVoxels levels[7];
  TileVoxels* list[7];
  for (int i = 0; i < 7; ++i) list[i] = &levels[i];
  int64_t counts[7];
  // One call fills the counts of all seven levels, which must equal those of the separate calls
  // above.
  voxels.countDistinctLevels(head, 7, list, counts);
  for (int level = 0; level < 7; ++level) EXPECT_EQ(counts[level], expected[level]) << level;
  voxels.countDistinctLevels(other, 7, list, counts);
  for (int level = 0; level < 7; ++level) EXPECT_EQ(counts[level], 1) << level;
}

TEST(VoxelCounterTest, CountDistinctDividesEachCell) {
  VoxelCounter voxels(100);
  int head = voxels.startTile(0, 0, 0);
  voxels.addVoxel(head, 1, 1, 1);
  voxels.addVoxel(head, 2, 0, 0);
  voxels.addVoxel(head, 3, 0, 0);
  voxels.addVoxel(head, 0, 0, 63);
  TileVoxels set;
  set.add(40, 40, 40);  // cleared by the count
  EXPECT_EQ(voxels.countDistinct(head, 1, &set), 5);
  EXPECT_EQ(voxels.countDistinct(head, 2, &set), 3);  // (0,0,0) (1,0,0) (0,0,31)
  // Dividing by 4 leaves (0,0,0) for four of the cells and (0,0,15) for the one at z = 63.
  EXPECT_EQ(voxels.countDistinct(head, 4, &set), 2);
  EXPECT_EQ(voxels.countDistinct(head, 64, &set), 1);
}

TEST(TileVoxelsTest, SetOfTriples) {
  TileVoxels set;
  EXPECT_EQ(set.getCount(), 0);
  EXPECT_TRUE(set.add(0, 0, 0));
  EXPECT_FALSE(set.add(0, 0, 0));
  // Past the room for one triple: the buffer grows.
  for (int i = 1; i < 50; ++i) EXPECT_TRUE(set.add(i, 63 - i % 64, i % 7));
  EXPECT_EQ(set.getCount(), 50);
  // The loop added this triple at i = 10: 63 - 10 = 53 and 10 % 7 = 3.
  EXPECT_FALSE(set.add(10, 53, 3));
  // Values are bytes; those of 64 and above are held too.
  EXPECT_TRUE(set.add(200, 0, 0));
  // 456 cut to a byte is 200 again, so this is a duplicate.
  EXPECT_FALSE(set.add(200 + 256, 0, 0));
  // Keeping only six bits would turn 64 into 0 and match the (0,0,0) already held.
  EXPECT_TRUE(set.add(0, 0, 64));
  EXPECT_EQ(set.getCount(), 52);
  set.clear();
  EXPECT_EQ(set.getCount(), 0);
  EXPECT_TRUE(set.add(0, 0, 0));
  EXPECT_TRUE(set.add(10, 53, 3));
  EXPECT_TRUE(set.add(200, 0, 0));
  EXPECT_EQ(set.getCount(), 3);
}
