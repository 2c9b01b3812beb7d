// CoarserLevels: the levels above level 0 of one TZVWriter finish. Level N is made from level
// N - 1, read back through the TZV reader over an in-memory container of the part files written
// so far; its tile grid has the same origin and twice the tile size, and each of its tiles keeps
// at most one point per cell of the cell maker, the first one met in the order of the level below.
//
// Threads: one thread, the caller, drives it and alone touches its set-up's objects (the bounds,
// the part list, the attribute writers, the point pool and the listener), the part streams and
// every field. Per level the caller groups the child tiles by parent tile and checks a round of
// them at a time (reading the tile directories); tasks of one ordered pipeline each read the
// child tiles of a few parent tiles into scratch buffers leased for the task, thin and encode them
// into buffers of their own (on a storage that does not allow concurrent reads, every read of the
// caller and the tasks takes the level's storage lock, one thread at a time); the caller writes
// the results in parent-tile order while the tasks after them go on. A task whose read fails
// leaves its parent tiles to the caller, which reads their runs again in their turn. Every task
// is done before the level's parts are closed; when the listener cancels, the pipeline skips the
// tasks no thread has started.
//
// One task thins several parent tiles, each an item of its own, so what thinning a parent tile
// raised is kept with that tile and raised when its item is written, after the items before it:
// the pipeline's own carrying of a task's error would raise it in the turn of the task's first
// item instead.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <kovrane/halvorn_pointcloud_model/points.h>
#include <kovrane/halvorn_system_runtime/containers.h>
#include <kovrane/halvorn_system_runtime/numbers.h>
#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include "halvorn_pointcloud_format_tzv/tzv_layout.h"
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "halvorn_pointcloud_format_tzv/tzv_writer_parts.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::BlockIndex;
using halvorn_pointcloud_model::Bounds;
using halvorn_pointcloud_model::CloudPointRecycler;
using halvorn_pointcloud_model::TileIndex;
using halvorn_system_runtime::MDouble;
using halvorn_system_runtime::StringMap;

// What the coarser levels are built with (nothing is owned).
struct CoarserLevelsSetup {
  const PartFiles* files;
  // The bounds of the points, which every level's geometry definition holds; they grow by the
  // points each level keeps.
  Bounds* bounds;
  int blockSize;
  double metricCellSize;
  AList<EmbeddedAttributeWriter*>* attributeWriters;
  // Each level adds its parts and its time in seconds.
  AList<ContainerFilePart*>* parts;
  AList<MDouble*>* timings;
  CloudPointRecycler* pointPool;
  // May be null.
  ProgressListener* listener;
  halvorn_system_runtime::WorkerPool* pool;
  // The child points checked at a time, and at most in flight in the tasks, which bounds the
  // bytes held at once (a larger parent tile is read alone, in chunks, on the caller).
  int64_t roundPoints;
};

class CoarserLevels {
 public:
  // The output is the same whatever the pool and the round.
  explicit CoarserLevels(const CoarserLevelsSetup& setup);
  ~CoarserLevels();
  CoarserLevels(const CoarserLevels&) = delete;
  CoarserLevels& operator=(const CoarserLevels&) = delete;

  // Builds levels start + 1, start + 2, ... until a level holds fewer than 1000 points; returns
  // the highest level written.
  int write(const String& crs, int startLevel, int attributeCount);

  // Key text of each parent block to the level's blocks in it (the caller's map and lists; the
  // blocks stay the reader's).
  static StringMap<AList<BlockIndex*>>* groupBlocksByParent(TZVReader* reader, int level);
  // Key text of each parent tile to the tiles of the blocks in it (all the caller's); the
  // storage is read under the lock when one is given.
  StringMap<AList<TileIndex*>>* groupTilesByParent(TZVReader* reader, int level,
                                                   AList<BlockIndex*>* blocks,
                                                   std::mutex* lock = nullptr);
  // A reader of the part files written so far, as a file of `level` levels.
  TZVReader* openLevelBelow(const String& crs, int level, int attributeCount);

  FileStorage* storage() const;

 private:
  // Builds level below + 1, adds its parts and its time; returns its point count.
  int64_t writeLevel(const String& crs, int below, int attributeCount);

  // The caller's.
  const CoarserLevelsSetup setup_;
  // What the tasks read and thin with, for every level (each task leases its own).
  struct Scratches;
  std::unique_ptr<Scratches> scratches_;
};

}  // namespace halvorn_pointcloud_format_tzv
