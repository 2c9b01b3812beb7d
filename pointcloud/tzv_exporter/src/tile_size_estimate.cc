#include "halvorn_pointcloud_format_tzv/tile_size_estimate.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <kovrane/halvorn_system_runtime/console.h>
#include <kovrane/halvorn_system_runtime/strings.h>
#include <kovrane/platform/mutex.h>
#include <kovrane/platform/threads.h>
#include "cell_sketch.h"
#include "halvorn_pointcloud_format_tzv/container_file.h"
#include "tile_cells.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Console;
using halvorn_system_runtime::String;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::Timer;

namespace {

// Levels counted inside the tiles: cells of 1, 2, ... 64 units, the last one the whole tile.
constexpr int kTileLevels = 7;
// The ladder ends at the first level from this one on with this many cells or fewer.
constexpr int kLadderEndsFrom = 7;
constexpr int64_t kLadderEndCells = 8;
// Points tiled together; their effect is that of one point after the other.
constexpr size_t kBatch = size_t{1} << 17;

void logEstimate(const String& message) { Console::println(u"TileSizeEstimate", message); }

String fixedText(double value, int decimals) { return Strings::fromDoubleFixed(value, decimals); }

String number(int64_t value) { return Strings::fromLong(value); }

}  // namespace

// The estimate's own thread: it tiles one batch at a time, handed by the caller, with the cells'
// work spread over the pool (which a task of the pool could not do).
class TileSizeEstimate::Driver {
 public:
  explicit Driver(TileSizeEstimate* estimate) : estimate_(estimate) {}
  ~Driver() {
    {
      platform::MutexLock hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Starts the thread; false, with one line on standard error, when it cannot be started (the
  // estimate then tiles every batch on the caller).
  bool start() {
    std::string reason;
    if (platform::StartThread([this] { run(); }, &thread_, &reason)) return true;
    std::fprintf(stderr,
                 "TileSizeEstimate: its thread could not be started (%s); the points are "
                 "tiled on the caller\n",
                 reason.c_str());
    std::fflush(stderr);
    return false;
  }

  // Returns when the batch handed last is tiled; rethrows what that threw.
  void wait() {
    platform::MutexLock hold(mutex_);
    while (points_ != nullptr) done_.wait(hold.Native());
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

  // Starts tiling the points, which stay the caller's and unchanged until wait returns; after wait.
  void hand(const Pending* points, size_t count) {
    {
      platform::MutexLock hold(mutex_);
      points_ = points;
      count_ = count;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    platform::MutexLock hold(mutex_);
    for (;;) {
      // A batch handed before the end is tiled first.
      while (points_ == nullptr && !stopping_) wake_.wait(hold.Native());
      if (points_ == nullptr) return;
      // The batch stays as handed until this thread gives it back (points_ null again).
      const Pending* const points = points_;
      const size_t count = count_;
      hold.unlock();
      std::exception_ptr error;
      try {
        estimate_->flushPoints(points, count);
      } catch (...) {
        error = std::current_exception();
      }
      hold.lock();
      points_ = nullptr;
      error_ = error;
      done_.notify_all();
    }
  }

  TileSizeEstimate* const estimate_;
  platform::Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const Pending* points_ KV_GUARDED_BY(mutex_) = nullptr;
  size_t count_ KV_GUARDED_BY(mutex_) = 0;
  bool stopping_ KV_GUARDED_BY(mutex_) = false;
  std::exception_ptr error_ KV_GUARDED_BY(mutex_);
  // Set by start, joined by the destructor; the thread never touches it.
  std::thread thread_;
};

TileSizeEstimate::TileSizeEstimate(double scaleX, double scaleY, double scaleZ, double baseTileSize,
                                   int voxelCapacity, WorkerPool* pool)
    : scaleX_(scaleX),
      scaleY_(scaleY),
      scaleZ_(scaleZ),
      d_(baseTileSize),
      voxelCapacity_(std::clamp(voxelCapacity, 2, VoxelCounter::kMaxCapacity)),
      pool_(pool != nullptr ? pool : &WorkerPool::shared()),
      levelCounts_(new ArrayInt64(kMaxLevels)) {}

TileSizeEstimate::~TileSizeEstimate() {
  // The driver's batch is tiled before its cells go.
  driver_.reset();
  delete levelCounts_;
}

void TileSizeEstimate::begin(ProgressListener* /*progress*/) {
  if (driver_ != nullptr) {
    try {
      driver_->wait();
    } catch (...) {
      // What a batch of the estimate before threw is that estimate's.
    }
  } else if (pool_->threads() > 1) {
    auto driver = std::make_unique<Driver>(this);
    if (driver->start()) {
      if (!working_) working_ = std::make_unique<Pending[]>(kBatch);
      driver_ = std::move(driver);
    }
  }
  handedCount_ = 0;
  knownBound_ = 0;
  inFlight_ = 0;
  started_ = false;
  originX_ = originY_ = originZ_ = 0.0;
  acceptedCount_ = 0;
  groupPointCount_ = 0;
  groupTileCount_ = 0;
  lateSettles_ = 0;
  pendingCount_ = 0;
  fastEnd_ = 0;
  tiledCount_ = 0;
  sketches_.reset();
  if (cells_) {
    cells_->clear();
  } else {
    cells_ = std::make_unique<TileCells>(pool_);
    // Here rather than in the driver, whose thread would keep what it allocated.
    cells_->reserveBatch(kBatch);
  }
  if (!pending_) pending_ = std::make_unique<Pending[]>(kBatch);
  bestLevel_ = -1;
  levelTotal_ = 0;
  groupNumber_ = 0;
  startTime_ = Timer::getSeconds();
  logEstimate(u"Estimating tile size...");
}

void TileSizeEstimate::addPoint(const CloudPoint* point) {
  take(point->getX(), point->getY(), point->getZ());
}

void TileSizeEstimate::takeAtBoundary(double x, double y, double z) {
  if (!cells_) begin(nullptr);
  if (!started_) {
    started_ = true;
    originX_ = x;
    originY_ = y;
    originZ_ = z;
  }
  if (driver_ != nullptr && !Console::logging) {
    // Without the log no line needs the call of its point: the driver tiles each full batch,
    // closing the groups it fills, while the caller fills the next.
    if (pendingCount_ == kBatch) handOff();
    pending_[pendingCount_++] = Pending{x, y, z};
    fastEnd_ = kBatch;
    return;
  }
  // A batch handed without the log may fill the group: its bound is known once it is tiled.
  if (inFlight_ > voxelCapacity_ - 1 - knownBound_) sync();
  const int64_t readCount = getReadCount() + 1;
  if (readCount % 1000000 == 0) {
    // The groups that the points before close come first: only points that may fill the group
    // need tiling before the line.
    if (pendingCount_ >= roomAhead()) flush();
    logEstimate(u"Read " + number(readCount / 1000000) + u" million points");
  }
  // The points held back never reach the budget, so no point waiting here closes a group: a group
  // closes, and logs, in the call of the point that finds it full.
  // The bound is exact when it leaves no room (flush sees to it).
  size_t room = roomAhead();
  if (pendingCount_ == kBatch || pendingCount_ >= room) {
    if (driver_ != nullptr && pendingCount_ < room) {
      // The group stays short of its budget: tiled while the next batch fills.
      handOff();
    } else {
      sync();
      if (pendingCount_ == kBatch || pendingCount_ >= roomAhead()) flush();
    }
    room = roomAhead();
  }
  pending_[pendingCount_++] = Pending{x, y, z};
  // No room is seen only once the driver is done.
  if (room == 0) flush();
  setFastEnd();
}

void TileSizeEstimate::setFastEnd() {
  // The next point is a plain copy unless it fills the batch, finds no room left in the group
  // (the check above) or is a millionth.
  const int64_t nextMillion = (getReadCount() / 1000000 + 1) * 1000000;
  fastEnd_ = std::min({kBatch, roomAhead(), static_cast<size_t>(nextMillion - 1 - handedCount_)});
}

size_t TileSizeEstimate::roomAhead() const {
  return static_cast<size_t>(voxelCapacity_ - 1 - knownBound_ - inFlight_);
}

void TileSizeEstimate::sync() {
  if (inFlight_ != 0) {
    inFlight_ = 0;
    driver_->wait();
  }
  knownBound_ = cells_->bound();
}

void TileSizeEstimate::handOff() {
  sync();
  std::swap(pending_, working_);
  inFlight_ = static_cast<int64_t>(pendingCount_);
  handedCount_ += inFlight_;
  pendingCount_ = 0;
  driver_->hand(working_.get(), static_cast<size_t>(inFlight_));
}

void TileSizeEstimate::flush() {
  sync();
  handedCount_ += static_cast<int64_t>(pendingCount_);
  flushPoints(pending_.get(), pendingCount_);
  pendingCount_ = 0;
  knownBound_ = cells_->bound();
}

void TileSizeEstimate::flushPoints(const Pending* points, size_t count) {
  const TileFrame frame{originX_, originY_, originZ_, scaleX_, scaleY_, scaleZ_, d_};
  // A group holds capacity - 1 cells (entry 0 of the counter is never used); the point that
  // finds it full is counted in it and tiled in the next.
  const int64_t budget = voxelCapacity_ - 1;
  size_t at = 0;
  while (at < count) {
    bool counted = false;
    if (cells_->bound() == budget && settle() == budget) {
      ++groupPointCount_;
      closeGroup(true, false);
      counted = true;
    }
    // No part fills the group before its last point, each point adding one cell at most.
    size_t part = std::min<size_t>(count - at, static_cast<size_t>(budget - cells_->bound()));
    cells_->add(&points[at].x, part, frame);
    tiledCount_ += static_cast<int64_t>(part);
    groupPointCount_ += static_cast<int64_t>(part) - (counted ? 1 : 0);
    at += part;
  }
  if (cells_->bound() == budget) settle();
}

int64_t TileSizeEstimate::settle() {
  const int64_t budget = voxelCapacity_ - 1;
  const int64_t cells = cells_->size();
  // Past half the budget each time, the runs are merged for less than half of the group: after a
  // few times, hash tables cost less.
  constexpr int kMerges = 4;
  if (cells < budget && 2 * cells > budget && ++lateSettles_ > kMerges) cells_->useTables();
  return cells;
}

void TileSizeEstimate::closeGroup(bool full, bool last) {
  if (!last) acceptedCount_ += cells_->size();
  if (full) {
    logEstimate(u"The voxel buffer is full");
    logEstimate(u"The total number of read points: " + number(tiledCount_ + 1));
    logEstimate(u"The number of intermediate points: " + number(groupPointCount_));
    logEstimate(u"The number of intermediate voxels: " + number(cells_->size()));
  }
  ++groupNumber_;
  logEstimate(u"Intermediate " + number(groupNumber_) + (last ? u" (last)" : u"") +
              u" point counts are:");
  // A group that fills is followed by another: from the first, the cells of every group go to the
  // sketches, which count the cells of all groups together.
  if (full && !sketches_) {
    sketches_ = std::make_unique<CellSketch[]>(kMaxLevels);
    sketchUpper_.assign(kMaxLevels, 0);
    sketchLower_.assign(kMaxLevels, 0);
  }
  countLevels(sketches_.get());
  logEstimate(u"Tile count is " + number(groupTileCount_));
  if (groupTileCount_ != 0) {
    logEstimate(
        u"Average tile point count is " +
        fixedText(static_cast<double>(groupPointCount_) / static_cast<double>(groupTileCount_), 2));
  }
  groupPointCount_ = 0;
  groupTileCount_ = 0;
  lateSettles_ = 0;
  cells_->clear();
}

void TileSizeEstimate::countLevels(CellSketch* sketches) {
  int64_t counts[kMaxLevels];
  int levels = cells_->countLevels(counts, sketches);
  // Every occupied tile counts one cell at the last level inside the tiles.
  groupTileCount_ = counts[kTileLevels - 1];
  if (sketches != nullptr) {
    // What all groups hold together lies between the most one group holds and what they hold
    // added up; past its ladder, a group holds no more than at its last level, and a cell.
    for (int level = 0; level < kMaxLevels; ++level) {
      const int64_t count = counts[std::min(level, levels - 1)];
      sketchUpper_[level] += count;
      sketchLower_[level] = std::max(sketchLower_[level], level < levels ? count : 1);
    }
  }
  for (int level = 0; level < levels; ++level) {
    // Cells of several groups are counted by the sketches, once each.
    if (sketches == nullptr) levelCounts_->set(level, levelCounts_->get(level) + counts[level]);
    // A group without points shows 0 %.
    double share = groupPointCount_ == 0 ? 0.0
                                         : static_cast<double>(counts[level]) * 100.0 /
                                               static_cast<double>(groupPointCount_);
    logEstimate(u"Level " + number(level) + u", tileSize " + fixedText(std::ldexp(d_, level), 3) +
                u": " + number(counts[level]) + u" / " + fixedText(share, 2) + u" %");
  }
}

double TileSizeEstimate::end(ProgressListener* /*progress*/) {
  if (!cells_) begin(nullptr);
  flush();
  // Joined: what its batches wrote is the caller's from here on.
  driver_.reset();
  acceptedCount_ += cells_->size();
  endTime_ = Timer::getSeconds();
  const int64_t readCount = getReadCount();
  logEstimate(u"Read all " + number(readCount) + u" points");
  logEstimate(u"The voxel filter eliminated " + number(readCount - acceptedCount_) + u" points");
  logEstimate(u"Estimated tile size in " + fixedText(endTime_ - startTime_, 1) + u" seconds");
  closeGroup(false, true);
  if (sketches_) {
    addSketchedCounts();
    sketches_.reset();
  }
  logEstimate(u"Processed all source points");
  logEstimate(u"Tile size is " + Strings::fromDouble(d_));
  logEstimate(u"Read all " + number(readCount) + u" points");
  logEstimate(u"The aggregated point counts are:");

  double shares[kMaxLevels] = {};
  levelTotal_ = 0;
  for (int level = 0; level < kMaxLevels; ++level) {
    int64_t total = levelCounts_->get(level);
    if (total == 0) break;
    shares[level] =
        readCount == 0 ? 0.0 : static_cast<double>(total) * 100.0 / static_cast<double>(readCount);
    ++levelTotal_;
    logEstimate(u"Level " + number(level) + u", tileSize " + fixedText(std::ldexp(d_, level), 3) +
                u", point count " + number(total) + u" / " + fixedText(shares[level], 2) + u" %");
  }
  logEstimate(u"Found " + number(levelTotal_) + u" levels");
  logEstimate(u"Finding the first level with a 10 percent point count drop");

  // The drop is in percentage points of all points read.
  double result = 0.0;
  bool found = false;
  for (int i = 0; i < levelTotal_ - 1; ++i) {
    double drop = shares[i] - shares[i + 1];
    logEstimate(u"Level " + number(i) + u" drop-to-next is " + fixedText(drop, 2));
    if (drop >= 10.0) {
      bestLevel_ = i;
      result = std::ldexp(d_, i);
      found = true;
      logEstimate(u"Found best level " + number(i) + u", tile size " + Strings::fromDouble(result));
      break;
    }
  }
  if (!found) logEstimate(u"Failed to find the best level");
  return result;
}

void TileSizeEstimate::addSketchedCounts() {
  // The ladder of the groups together, up to the first level from 7 on with 8 tiles or fewer.
  int64_t finer = 0;
  for (int level = 0; level < kMaxLevels; ++level) {
    int64_t count = sketches_[level].count();
    if (!sketches_[level].exact()) {
      // An estimate is held to what is known: the groups' bounds, and no more cells than the
      // level below.
      count = std::clamp(count, sketchLower_[level], sketchUpper_[level]);
      if (level > 0) count = std::min(count, finer);
    }
    finer = count;
    levelCounts_->set(level, levelCounts_->get(level) + count);
    if (level >= kLadderEndsFrom && count <= kLadderEndCells) break;
  }
}

double TileSizeEstimate::run(PointSource* source, ProgressListener* listener) {
  begin(listener);
  while (CloudPoint* point = source->nextPoint()) {
    addPoint(point);
    if (listener != nullptr && listener->isCancelled(0)) break;
  }
  return end(listener);
}

}  // namespace halvorn_pointcloud_format_tzv
