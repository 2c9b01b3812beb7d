// TZVIntake: the intake of a TZVWriter, from begin to finish. It checks and stages each point
// on the caller and takes the staged points into the writer's blocks on the worker pool.
//
// A batch of staged points is taken in two steps. The route (one batch at a time, in batch
// order) finds each point's block, making new blocks in point order into the block map, and
// adds to the bounds and the counters; the appends then write the records, each block by one
// worker only (blocks are dealt to the workers by their creation number), in point order. The
// route of a batch runs while the appends of the batch before it run, and both while the caller
// stages the next batch. A progress line or a flush is due at one point of the stream only: the
// route stops after that point, and the caller, once every record up to it is appended, prints
// the line or flushes and takes the rest of the batch in itself (its appends still spread over
// the pool). So the block files, the block map's order, the bounds, the counters and every line
// are those of one thread.
//
// Threads: see tzv_writer.h. Everything here is the caller's except while a step is in flight:
// a route job alone then owns the route state (block lookup, recent blocks, slots, counters,
// bounds, block map) and its batch's route output; an append job alone owns the blocks dealt to
// it (their buffers and point counts). The caller waits for the jobs in flight before it reads
// or changes any of that.
#pragma once

#include <cstdint>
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
using halvorn_pointcloud_model::CloudPoint;
using halvorn_pointcloud_model::PointAttribute;

class TZVWriter;

class TZVIntake {
 public:
  // Points staged before a batch goes to the workers.
  static constexpr int kBatch = 65536;
  // Points staged on their own just before a progress line or a flush.
  static constexpr int kTail = 1024;
  // Batches are staged in turn into these buffers.
  static constexpr int kStagedBuffers = 8;
  // Workers the appends of a batch are dealt to, at most: they take a fraction of the time the
  // caller takes to stage a batch, and every one more is one more wake-up on the caller.
  static constexpr int kAppendWorkers = 4;

  // Fills the writer's block map, bounds and point count (the writer is not owned).
  explicit TZVIntake(TZVWriter* writer);
  TZVIntake(const TZVIntake&) = delete;
  TZVIntake& operator=(const TZVIntake&) = delete;
  // Waits for the steps in flight; what is staged is dropped.
  ~TZVIntake();

  // Starts a new intake into the writer's (new, empty) block map.
  void begin();
  // Points between two progress lines and between two flushes (the writer's constants unless
  // set; set before the first point).
  void setIntervals(int logInterval, int flushInterval);
  // Checks the point and stages it; raises what the writer's addPoint raises.
  void add(const CloudPoint* point);
  // Waits for the steps in flight and takes in what is staged; lines come out in order.
  // Rethrows what a step raised, the points after it dropped.
  void settle();
  // Waits for the steps in flight, dropping them and what is staged; raises nothing.
  void drop();
  // Forgets the blocks (the writer is about to delete them); call settled or dropped.
  void forgetBlocks();

 private:
  // A block as the intake knows it: its creation number and the origin of its records.
  struct Slot {
    OutputStreamBlock* block;
    double ox, oy, oz;
    int x, y, z;
    int number;
    // The worker of `owners` workers its records go to.
    int owner = 0, owners = 0;
  };
  // The batch's box, kept as Bounds::addXYZ keeps it and added to the bounds by its corners
  // once the batch's route ends.
  struct Box {
    double lo[3], hi[3];
    bool any = false, added = false;
  };
  struct alignas(64) Batch {
    // The staged points, `stride` bytes each: x, y, z as doubles, then the encoded values.
    std::vector<uint8_t, platform::LargePageAllocator<uint8_t>> staged;
    int stride = 24;
    int count = 0;
    // Points routed so far; the routed points not yet appended, by worker, and their slots.
    int routed = 0;
    std::vector<Slot*> slots;
    std::vector<std::vector<int32_t>> byOwner;
    int owners = 1;
    // Whether progress lines are printed, as at the hand-over; what is due after the last
    // routed point.
    bool logging = false;
    bool lineDue = false, flushDue = false;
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
  // A batch about to be taken: nothing of it routed, the logging of now.
  void prepare(Batch* batch);
  // Whether a line or a flush is due at one of the batch's points.
  bool dueIn(const Batch& batch) const;
  // The full batch goes on: the batch before it to its appends, this one to its route.
  void handOver();
  halvorn_system_runtime::WorkerPool& pool() const;
  // Workers the appends of a batch are dealt to.
  int owners() const;
  // Waits for the route in flight, then for the appends in flight; a routed batch in which
  // something is due is then taken in here. Rethrows what a step raised, the points after it
  // dropped.
  void collect();
  // Starts the appends of the routed batch, one job per worker.
  void startAppends(int routed);
  // Collects the steps in flight and takes the routed batch's appends in here.
  void takeInFlightHere();
  // Routes the batch from its routed points on, up to and including the next point at which a
  // line or a flush is due.
  void route(Batch* batch);
  Slot* slotOf(int bx, int by, int bz);
  Slot* newSlot(int bx, int by, int bz);
  void addBox(Batch* batch);
  // Appends the routed points of one worker.
  void appendOwned(const Batch& batch, int owner);
  // Appends every routed point here, spread over the pool.
  void appendHere(Batch* batch);
  // Takes the rest of a batch in here (routing it when none of it is routed): appends, the line
  // or flush due, more routes. Rethrows what fails, the points after it dropped.
  void takeHere(Batch* batch);
  // The line or the flush due after the batch's last routed point.
  void takeDue(Batch* batch);
  // "Point <taken> (in <blocks> blocks, memory <bytes>)"
  String progressLine() const;
  // After a failed step: waits for the others, drops the staged points, rethrows.
  [[noreturn]] void fail(std::exception_ptr error);

  TZVWriter* w_;
  int logInterval_;
  int flushInterval_;
  // Caller: the record plan and the staging.
  std::vector<RecordField> recordPlan_;
  size_t planSize_ = 0;
  int recordLength_ = 12;
  int stride_ = 24;
  AttributeValue* scratchValue_ = nullptr;
  Batch batches_[kStagedBuffers];
  int current_ = 0;
  int stagedLimit_ = 0;
  // The batch in its route job and the batch in its append jobs, -1 for none.
  int routing_ = -1;
  int appending_ = -1;
  halvorn_system_runtime::WorkerPool::Job routeJob_;
  std::vector<halvorn_system_runtime::WorkerPool::Job> appendJobs_;
  // Route state.
  std::vector<std::unique_ptr<Slot>> slots_;
  std::unordered_map<std::pair<uint64_t, uint32_t>, Slot*, PackedIndexHash> slotsByIndex_;
  RecentBlock recent_[kRecentBlocks];
  Slot* last_ = nullptr;
  int64_t taken_ = 0;
  int logCounter_ = 0;
  int flushCounter_ = 0;
};

}  // namespace halvorn_pointcloud_format_tzv
