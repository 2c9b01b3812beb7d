// TileSizeEstimate: the first pass of the TZV exporter. It counts how many points survive a voxel
// filter at a ladder of cell sizes, each twice the one before, and chooses the level-0 tile size
// from the first level after which the surviving share of all points falls by 10 percentage points
// or more.
//
// A tile of level L is a cube of edge d x 2^L (d the base tile size) divided into 64 x 64 x 64
// cells; the count of a level is the number of distinct occupied cells of that edge. Points are
// tiled relative to the first point. A group holds the cells of VoxelCounter's budget (capacity -
// 1); when it is full its counts are logged and counting starts afresh (a new group), so memory
// stays bounded whatever the number of points. The level totals count each cell once over all
// groups: a cloud of one group takes the group's counts; once a group has filled, every group's
// cells go to one CellSketch per level, exact while a level has at most CellSketch::kCapacity
// cells and a close estimate beyond, so that the same points in any order give the same totals
// (adding up the groups' counts would count a cell again in every group that met it, most of all
// in scattered order). Points are taken into a
// batch and tiled together on the worker pool, with every group closing after the same point as
// when tiled one by one. On a pool of more than one thread, a full batch is tiled by a thread of
// the estimate's own (which spreads the work over the pool) while the caller fills the next, and
// that thread closes the groups the batch fills. With the console log on, only a batch that
// cannot fill the group goes there, and the caller waits for it where the points it holds may
// fill the group (at a full batch, and at a millionth point whose line must follow the group's
// close), so that a group still closes, and logs, in the call of the point that finds it full.
// end waits for it and joins it (begin starts a new one); when it cannot be started the caller
// tiles every batch itself. The results (the counts, the group number, the levels) are written by
// that thread too: read them after end. Progress goes to the console log under "TileSizeEstimate".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <kovrane/halvorn_pointcloud_model/points.h>
#include <kovrane/halvorn_system_runtime/abuffer.h>
#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include "halvorn_pointcloud_format_tzv/voxel_counter.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::CloudPoint;
using halvorn_system_runtime::ArrayInt64;
using halvorn_system_runtime::WorkerPool;

class CellSketch;
class ProgressListener;
class TileCells;

class TileSizeEstimate {
 public:
  // Hands out points one at a time; the points stay the source's.
  class PointSource {
   public:
    virtual ~PointSource() = default;
    // The next point, or null at the end.
    virtual CloudPoint* nextPoint() = 0;
  };

  static constexpr int kMaxLevels = 100;

  // Offsets from the first point are multiplied by the scales before tiling; d is the edge of a
  // level-0 tile. voxelCapacity is the entry budget of a group (tests make it small). The cell work
  // runs on the pool (the shared one when none is given); the results do not depend on it.
  TileSizeEstimate(double scaleX, double scaleY, double scaleZ, double baseTileSize,
                   int voxelCapacity = VoxelCounter::kCapacity, WorkerPool* pool = nullptr);
  TileSizeEstimate(const TileSizeEstimate&) = delete;
  TileSizeEstimate& operator=(const TileSizeEstimate&) = delete;
  virtual ~TileSizeEstimate();

  // Starts the estimate: no points, a new tile map and voxel counter. The progress object is not
  // used.
  virtual void begin(ProgressListener* progress);
  // Takes one point; only its x, y and z are read.
  virtual void addPoint(const CloudPoint* point);
  // addPoint of a point at x, y, z. Mostly a copy into the batch: the points are tiled and
  // counted, and the groups closed, by the estimate's thread or in the call of a point that fills
  // the batch (with the log on: that reaches the next million or may find the group full).
  void take(double x, double y, double z) {
    if (pendingCount_ < fastEnd_) {
      pending_[pendingCount_++] = Pending{x, y, z};
      return;
    }
    takeAtBoundary(x, y, z);
  }
  // Closes the last group and returns the chosen tile size, 0.0 when none is found.
  virtual double end(ProgressListener* progress);
  // begin, addPoint for every point of the source (stopping early when the listener asks to
  // cancel), end.
  virtual double run(PointSource* source, ProgressListener* listener);

  int64_t getReadCount() const { return handedCount_ + static_cast<int64_t>(pendingCount_); }
  // The results, read after end (the estimate's thread writes them until then). Counted as
  // groups close (and in end).
  int64_t getAcceptedCount() const { return acceptedCount_; }
  int getGroupNumber() const { return groupNumber_; }
  // The total count of a level, over all groups together.
  int64_t getLevelCount(int level) const { return levelCounts_->get(level); }
  int getLevelTotal() const { return levelTotal_; }
  int getBestLevel() const { return bestLevel_; }

 private:
  struct Pending {
    double x, y, z;
  };
  class Driver;

  // take past the batch's plain copies.
  void takeAtBoundary(double x, double y, double z);
  // Where the plain copies end: the batch's end, the room left in the group, the next million.
  void setFastEnd();
  // Cells the group may still take, whatever the batch in the driver adds.
  size_t roomAhead() const;
  // Waits for the batch in the driver; rethrows what it threw.
  void sync();
  // The full batch to the driver, after the one before.
  void handOff();
  // Tiles the points taken but not yet counted on this thread, closing groups where the budget
  // fills (the driver's batch first).
  void flush();
  // Tiles the points, closing groups where the budget fills.
  void flushPoints(const Pending* points, size_t count);
  // The exact cell count of the group, once its bound has reached the budget.
  int64_t settle();
  // "full": the point after tiledCount_ found the group full.
  void closeGroup(bool full, bool last);
  // The group's counts to the log, and to the level totals or (when given) the sketches.
  void countLevels(CellSketch* sketches);
  // The sketches' counts of this estimate's groups to the level totals.
  void addSketchedCounts();

  double scaleX_;
  double scaleY_;
  double scaleZ_;
  double d_;
  int voxelCapacity_;
  WorkerPool* pool_;
  bool started_ = false;
  double originX_ = 0.0;
  double originY_ = 0.0;
  double originZ_ = 0.0;
  int64_t acceptedCount_ = 0;
  int64_t groupPointCount_ = 0;
  int64_t groupTileCount_ = 0;
  // Settles of the group that left it more than half full.
  int lateSettles_ = 0;
  // The cells of the group (its tiles and their voxels), null before begin.
  std::unique_ptr<TileCells> cells_;
  // Points taken but not yet tiled: counted in the read count, not yet in a group.
  std::unique_ptr<Pending[]> pending_;
  size_t pendingCount_ = 0;
  // While pendingCount_ is below it, a point is only copied into pending_ (0 before the first).
  size_t fastEnd_ = 0;
  // Points tiled so far.
  int64_t tiledCount_ = 0;
  // Points handed to be tiled, here or in the driver (the read count less the pending points).
  int64_t handedCount_ = 0;
  // The group's bound when the driver was last idle, and the points handed to it since.
  int64_t knownBound_ = 0;
  int64_t inFlight_ = 0;
  // The driver's batch, and the driver (none on a pool of one thread, when its thread cannot
  // start, and after end). The driver goes first.
  std::unique_ptr<Pending[]> working_;
  double startTime_ = 0.0;
  double endTime_ = 0.0;
  ArrayInt64* levelCounts_;
  int levelTotal_ = 0;
  int bestLevel_ = -1;
  int groupNumber_ = 0;
  // One per level: the cells of all groups, from the first group that filled (none before).
  std::unique_ptr<CellSketch[]> sketches_;
  // Per level, the groups' counts added up and the largest, since the sketches started.
  std::vector<int64_t> sketchUpper_;
  std::vector<int64_t> sketchLower_;
  std::unique_ptr<Driver> driver_;
};

}  // namespace halvorn_pointcloud_format_tzv
