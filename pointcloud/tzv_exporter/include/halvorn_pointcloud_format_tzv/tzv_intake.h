// TZVIntake: the intake of a TZVWriter, from begin to finish. It checks, routes and stages each
// point on the caller and appends the staged points to the writer's blocks on the worker pool.
//
// The caller finds each point's block as it checks the point (making new blocks in point order
// into the block map) and stages the point with its block. A batch ends at the next point at
// which a progress line or a flush is due. A full batch is taken on the caller: the bounds, the
// points taken and each block's bytes since its last flush follow it; its appends then run on
// the pool, one job per worker (each block's records by one worker, dealt by the block's
// creation number, in point order), while the caller stages the next batch. A progress line is
// printed in the call of its point from those counts, which give each block's memory as its
// buffer will hold it; a flush waits for the appends. So the block files, the block map's order,
// the bounds, the counters and every line are those of one thread.
//
// Threads: see tzv_writer.h. Everything here is the caller's but the batch in its append jobs
// and the blocks' buffers and point counts, which each append job owns for the blocks dealt to
// it. The caller waits for the jobs before it hands the next batch over or reads a buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <unordered_map>
#include <vector>

#include "halvorn_pointcloud_format_tzv/output_stream_block.h"
#include "halvorn_pointcloud_model/points.h"
#include "halvorn_system_runtime/worker_pool.h"
#include "platform/large_memory.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::AttributeValue;
using halvorn_pointcloud_model::Bounds;
using halvorn_pointcloud_model::CloudPoint;
using halvorn_pointcloud_model::PointAttribute;
using halvorn_system_runtime::StringMap;

class TZVWriter;

// What the intake takes in, and gives level 0 when it ends: every point taken is one record in
// the file (or, before a flush, the buffer) of its block.
struct TakenPoints {
  TakenPoints();
  TakenPoints(const TakenPoints&) = delete;
  TakenPoints& operator=(const TakenPoints&) = delete;
  // Deletes the blocks; their files stay.
  ~TakenPoints();
  // Deletes the blocks and the map.
  void releaseBlocks();
  // Without a first point: tile grid origin (0, 0, 0), cell size 1.0; block grid 32 times it.
  void ensureGrids();

  // The blocks in key order (the map and its blocks are owned).
  std::unique_ptr<StringMap<OutputStreamBlock>> blocks;
  // The box of the points.
  std::unique_ptr<Bounds> bounds;
  // Fixed by the first point.
  std::unique_ptr<Grid> tileGrid, blockGrid;
  ALong pointCount;
  // The memory of the blocks' buffers, and of level 0's tile buffers.
  std::unique_ptr<BlockBufferPool> buffers;
};

class TZVIntake {
 public:
  // Points staged before a batch goes to the workers.
  static constexpr int kBatch = 65536;
  // Batches are staged in turn into these buffers: one is appended while the next is staged, and
  // the caller fills a buffer again only once the workers' caches no longer hold it (with 8
  // buffers its writes still waited for those caches: pass 2 took about 45 ms more at 10 M
  // points).
  static constexpr int kStagedBuffers = 16;
  // Workers the appends of a batch are dealt to, at most: they take a fraction of the time the
  // caller takes to stage a batch, and every one more is one more wake-up on the caller.
  static constexpr int kAppendWorkers = 4;

  // Fills the writer's block map, bounds and point count (the writer is not owned).
  explicit TZVIntake(TZVWriter* writer);
  TZVIntake(const TZVIntake&) = delete;
  TZVIntake& operator=(const TZVIntake&) = delete;
  // Waits for the appends in flight; what is staged is dropped.
  ~TZVIntake();

  // Starts a new intake into the writer's (new, empty) block map.
  void begin();
  // Points between two progress lines and between two flushes (the writer's constants unless
  // set; set before the first point).
  void setIntervals(int logInterval, int flushInterval);
  // Checks the point, finds its block and stages it; raises what the writer's addPoint raises.
  void add(const CloudPoint* point);
  // Takes in what is staged and waits for the appends; lines come out in order. Rethrows what an
  // append or a flush raised, the points after it dropped.
  void settle();
  // Waits for the appends in flight, dropping what is staged; raises nothing.
  void drop();
  // Forgets the blocks (the writer is about to delete them); call settled or dropped.
  void forgetBlocks();

 private:
  // A block as the intake knows it: its creation number and the origin of its records.
  struct Slot {
    OutputStreamBlock* block;
    double ox, oy, oz;
    int number;
    // The append worker its records go to.
    int owner;
  };
  // The batch's box, kept as Bounds::addXYZ keeps it and added to the bounds by its corners
  // once the batch is taken.
  struct Box {
    double lo[3], hi[3];
  };
  // A staged point: x, y, z as doubles and its block's slot, then the encoded values.
  static constexpr int kStagedHead = 32;
  static const Slot* slotIn(const uint8_t* staged) {
    const Slot* slot;
    std::memcpy(&slot, staged + 24, sizeof slot);
    return slot;
  }
  struct alignas(64) Batch {
    // The staged points, `stride` bytes each.
    std::vector<uint8_t, platform::LargePageAllocator<uint8_t>> staged;
    int stride = kStagedHead;
    int count = 0;
    Box box;
  };
  // How each attribute goes into a record.
  struct RecordField {
    enum Source { kColor, kIntensity, kScratchColor, kScratchIntensity, kValue };
    Source source;
    int type;
    int bytes;
    const PointAttribute* attribute;
  };
  // Recent blocks, by a hash of their index (a power of two).
  static constexpr int kRecentBlocks = 4096;
  struct RecentBlock {
    int x = 0, y = 0, z = 0;
    Slot* slot = nullptr;
  };
  struct PackedIndexHash {
    size_t operator()(const std::pair<uint64_t, uint32_t>& k) const {
      return static_cast<size_t>((k.first * 0x9E3779B97F4A7C15ULL) ^
                                 (k.second * 0xC2B2AE3D27D4EB4FULL));
    }
  };

  void makeRecordPlan();
  void encodeValues(const CloudPoint* point, uint8_t* at);
  // Starts a batch in the current buffer: its limit, stride and room.
  void startBatch();
  // The first point after `taken` points at which a line (when logging) or a flush is due.
  int64_t nextDue(int64_t taken, bool logging) const;
  halvorn_system_runtime::WorkerPool& pool() const;
  // Workers the appends of a batch are dealt to.
  int owners() const;
  // Takes the current batch: its appends go to the pool, unless something but a line at its
  // last point is due in it (or the pool has one thread), which takes it in here.
  void handOver();
  // Takes the batch in here: its appends spread over the pool, lines and flushes where due.
  // Rethrows what fails, the points after it dropped.
  void takeHere(Batch* batch);
  // Counts the batch's points [from, to) as taken: the blocks' bytes and the points taken.
  void count(const Batch& batch, int from, int to);
  // Waits for the appends in flight. Rethrows what one raised, the points after it dropped.
  void collect();
  // The block of a point that `recent` does not hold, which then holds it.
  Slot* slotOf(int bx, int by, int bz, RecentBlock* recent);
  Slot* newSlot(int bx, int by, int bz);
  void addBox(const Batch& batch);
  // Appends the batch's points [from, to) of one worker's blocks.
  void appendOwned(const Batch& batch, int owner, int from, int to);
  // Appends the batch's points [from, to) here, spread over the pool.
  void appendHere(const Batch& batch, int from, int to);
  // The line or the flush due after `taken_` points.
  void takeDue(bool logging);
  // "Point <taken> (in <blocks> blocks, memory <bytes>)"
  String progressLine() const;
  // After a failure: waits for the appends, drops the staged points, rethrows.
  [[noreturn]] void fail(std::exception_ptr error);

  TZVWriter* w_;
  int logInterval_;
  int flushInterval_;
  int owners_ = 1;
  // The record plan and the staging.
  std::vector<RecordField> recordPlan_;
  int recordLength_ = 12;
  int stride_ = kStagedHead;
  AttributeValue* scratchValue_ = nullptr;
  Batch batches_[kStagedBuffers];
  int current_ = 0;
  int stagedLimit_ = 0;
  // The batch in its append jobs, null for none.
  Batch* appending_ = nullptr;
  std::vector<halvorn_system_runtime::WorkerPool::Job> appendJobs_;
  // The blocks.
  std::vector<std::unique_ptr<Slot>> slots_;
  std::unordered_map<std::pair<uint64_t, uint32_t>, Slot*, PackedIndexHash> slotsByIndex_;
  // Bytes of records taken since each block's last flush, by creation number (apart from the
  // slots, which the append jobs read).
  std::vector<int64_t> bytesSinceFlush_;
  RecentBlock recent_[kRecentBlocks];
  // Points taken: counted into the blocks' bytes, the bounds and the lines.
  int64_t taken_ = 0;
};

}  // namespace halvorn_pointcloud_format_tzv
