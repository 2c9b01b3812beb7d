// TZVIntake: the intake of a TZVWriter, from begin to finish. The caller checks and stages each
// point; the intake's own thread routes the staged points to their blocks and has them appended on
// the worker pool; its end hands what it took (TakenPoints) to the writer's finish.
//
// The caller checks each point (its coordinates finite, its tile index a signed 32-bit number,
// which is a comparison with the limits the first point fixed) and copies its coordinates and
// encoded values into a staged batch. A batch ends at the next point at which a progress line or
// a flush is due. A full batch goes to the router, the intake's thread, which takes the batches in
// order: it finds each point's block (making new blocks in point order into the block map), and
// the bounds, the points taken and each block's bytes since its last flush follow it; its appends
// then run on the pool, one task per worker on an ordered pipeline (each block's records by one
// worker, dealt by the block's creation number, in point order), while the router routes the next
// batch. The router prints a progress line from those counts, which give each block's memory as
// its buffer will hold it; a flush waits for the appends. So the block files, the block map's
// order, the bounds, the counters and every line are those of one thread. Without a router (a
// pool of one thread, or a thread that could not start) the caller takes each batch itself.
//
// Threads: the caller owns its checks, the batch it fills and the point count. A handed batch,
// the blocks, the block map, the bounds and the counts behind the lines are the router's until
// the caller waits for it (settle, end, a failure): the router is then idle and all of it is the
// caller's to read. The append tasks own the batch in them and the blocks' buffers and point
// counts of the blocks dealt to them until their taker (the router, or the caller once the router
// is idle) collects them.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <kovrane/halvorn_pointcloud_model/points.h>
#include <kovrane/halvorn_system_runtime/ordered_pipeline.h>
#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include <kovrane/platform/large_memory.h>
#include "halvorn_pointcloud_format_tzv/output_stream_block.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::AttributeValue;
using halvorn_pointcloud_model::Bounds;
using halvorn_pointcloud_model::CloudPoint;
using halvorn_pointcloud_model::PointAttribute;
using halvorn_system_runtime::AList;
using halvorn_system_runtime::StringMap;

// What the writer's addPoint raises for a refused point, with the text of refusedPointText: the
// writer keeps every point before it and takes the next one. Every other error of addPoint is no
// refusal.
class RefusedPoint : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The text a refused point raises: "Cannot add point <number> (<x>,<y>,<z>) to '<output>':
// <reason>".
String refusedPointText(const String& number, const CloudPoint* point, const String& outputPath,
                        const String& reason);
// The reason given for a point with a NaN or infinite coordinate.
inline constexpr const char16_t* kNotFiniteReason = u"a coordinate is not a finite number";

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

// What the intake is set up with (nothing is owned).
struct IntakeSetup {
  FileStorage* storage;
  // Named in the text of a refused point.
  String outputPath;
  // The start of the block file names.
  String temporaryPrefix;
  // The writer's: attributes added after begin still go into the records.
  const AList<PointAttribute*>* attributes;
  // Positions of "Color" and "Intensity" in the attributes, -1 for none.
  int colorAttribute, intensityAttribute;
  bool geographic;
  double metricCellSize;
  halvorn_system_runtime::WorkerPool* workers;
  // Points between two progress lines and between two flushes.
  int logInterval, flushInterval;
};

// How a point's values go into its record (after the 12 bytes of its coordinates), attribute by
// attribute: its colour and intensity, or its value at the attribute's index.
class RecordEncoder {
 public:
  // The plan for the attributes as they are now.
  void plan(const AList<PointAttribute*>* attributes, int colorAttribute, int intensityAttribute);
  // The attributes the plan was made for.
  size_t fields() const { return plan_.size(); }
  int recordLength() const { return recordLength_; }
  // Writes the point's values at `at`, and up to four bytes past them.
  void encode(const CloudPoint* point, uint8_t* at);

 private:
  struct Field {
    enum Source { kColor, kIntensity, kScratchColor, kScratchIntensity, kValue };
    Source source;
    int type;
    int bytes;
    const PointAttribute* attribute;
  };
  std::vector<Field> plan_;
  int recordLength_ = 12;
  AttributeValue scratch_;
};

class TZVIntake {
 public:
  // Points staged before a batch goes to the router.
  static constexpr int kBatch = 65536;
  // Batches are staged in turn into these buffers: the router routes one and its appends run on
  // another while the caller stages the next ones; the caller fills a buffer again once its
  // appends are collected (with 8 buffers its writes still waited for the workers' caches: pass
  // 2 took about 45 ms more at 10 M points).
  static constexpr int kStagedBuffers = 16;
  // Workers the appends of a batch are dealt to, at most: they take a fraction of the time the
  // router takes to route a batch, and every one more is one more wake-up on the router.
  static constexpr int kAppendWorkers = 4;

  // A new intake with no point, its block map empty; the blocks' memory comes from `buffers`
  // (null: a new pool).
  TZVIntake(const IntakeSetup& setup, std::unique_ptr<BlockBufferPool> buffers = nullptr);
  TZVIntake(const TZVIntake&) = delete;
  TZVIntake& operator=(const TZVIntake&) = delete;
  // Waits for the router and the appends in flight; what is staged is dropped.
  ~TZVIntake();

  // Checks the point and stages it. Raises, naming the point, for a NaN or infinite coordinate, a
  // tile index outside the signed 32-bit range or a first point whose tile size is no positive
  // finite number, and what an append or a flush before it raised.
  void add(const CloudPoint* point);
  // add of a point at xyz whose values are `values`: the bytes its record holds after its
  // coordinates (the record length less 12), as add would encode them.
  void add(const double xyz[3], const uint8_t* values);
  // Takes in what is staged and waits for the router and the appends; lines come out in order.
  // Rethrows what an append or a flush raised, first in point order; the points from the first
  // one not appended on are dropped, so that the point count, the bounds and the blocks are those
  // of the points appended.
  void settle();
  // Waits for the router and the appends in flight, dropping what is staged; raises nothing.
  void drop();
  // What is taken so far (settle first for the blocks, their buffers and the bounds).
  const TakenPoints& points() const { return *points_; }
  TakenPoints& points() { return *points_; }
  // Settles and hands the points over; the intake is done.
  std::unique_ptr<TakenPoints> end();

 private:
  class Router;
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
  // A staged point: x, y, z as doubles and its block's slot (set by the router), then the
  // encoded values.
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
    int recordLength = 12;
    int count = 0;
    Box box;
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
  // The blocks as the router finds them.
  struct Slots {
    std::vector<std::unique_ptr<Slot>> all;
    std::unordered_map<std::pair<uint64_t, uint32_t>, Slot*, PackedIndexHash> byIndex;
    // Bytes of records taken since each block's last flush, by creation number (apart from the
    // slots, which the append tasks read).
    std::vector<int64_t> bytesSinceFlush;
    RecentBlock recent[kRecentBlocks];
  };
  // The coordinates whose tile index is a signed 32-bit number, per axis.
  struct IndexLimits {
    double lo[3], hi[3];
  };

  // The first point fixes the tile and block grids, and the limits.
  void makeGrids(double x, double y, double z, const CloudPoint* point);
  [[noreturn]] void failPoint(const double xyz[3], const CloudPoint* point, const String& reason);
  // Checks the point at xyz (`point`, when given, is named in a refusal) and returns where its
  // values go in the batch.
  uint8_t* stage(const double xyz[3], const CloudPoint* point);
  // Starts a batch in the current buffer once its last use is collected: its limit, stride and
  // room.
  void startBatch();
  // The staged point counted; the full batch goes to be taken.
  void staged() {
    if (++filled_ == stagedLimit_) handOver();
  }
  // The first point after `taken` points at which a line (when logging) or a flush is due.
  int64_t nextDue(int64_t taken, bool logging) const;
  // Workers the appends of a batch are dealt to.
  int owners() const;
  // Hands the current batch to the router, or takes it here without one.
  void handOver();
  // After a failure of the router: the caller's counts follow what it kept, and the error goes.
  [[noreturn]] void raiseRouted(std::exception_ptr error);
  // The router's work on a batch (or the caller's without a router): routes its points, then
  // takes it.
  void route(Batch* batch);
  // Takes the routed batch: its appends go to the pool, unless something but a line at its last
  // point is due in it (or the pool has one thread), which takes it in at once.
  void take(Batch* batch);
  // Takes the batch in at once: its appends spread over the pool, lines and flushes where due.
  // Rethrows what fails, the points after it dropped.
  void takeHere(Batch* batch);
  // Counts the batch's points [from, to) as taken: the blocks' bytes and the points taken.
  void count(const Batch& batch, int from, int to);
  // Starts the appends of the batch's points [from, to): one task per worker.
  void startAppends(const Batch& batch, int from, int to);
  // Waits for the appends in flight. Rethrows what one raised (see settle).
  void collect();
  // The batch's buffer may be staged again.
  void release(Batch* batch);
  // After the appends of the batch's points [from, to) failed: takes out the records, bytes and
  // counts of the points from the first one not appended on; returns that point.
  int takeBack(const Batch& batch, int from, int to);
  // The box of the batch's points [0, to).
  static Box boxOf(const Batch& batch, int to);
  static std::pair<uint64_t, uint32_t> packedIndex(int bx, int by, int bz);
  // Deletes the blocks no point appended went to (made for points dropped after a failure).
  void forgetEmptyBlocks();
  // The block of a point that the recent table does not hold, which then holds it.
  Slot* slotOf(int bx, int by, int bz, RecentBlock* recent);
  Slot* newSlot(int bx, int by, int bz);
  void addBox(const Batch& batch);
  // Appends the batch's points [from, to) of one worker's blocks; notes how far it came.
  void appendOwned(const Batch& batch, int owner, int from, int to);
  // The line or the flush due after `taken_` points.
  void takeDue(bool logging);
  // "Point <taken> (in <blocks> blocks, memory <bytes>)"
  String progressLine() const;
  // After a failed append or flush of the batch's points [from, to) (all of them appended for
  // none): waits for the appends, takes out those from the first not appended on, and raises the
  // first error in point order. The caller then drops what it has staged.
  [[noreturn]] void fail(Batch* batch, int from, int to, std::exception_ptr error);

  const IntakeSetup setup_;
  std::unique_ptr<TakenPoints> points_;
  int owners_ = 1;
  // The caller's: its checks, the encoder, the batch it fills and how far.
  IndexLimits limits_;
  RecordEncoder encoder_;
  Batch batches_[kStagedBuffers];
  int current_ = 0;
  int filled_ = 0;
  int stagedLimit_ = 0;
  // Batches handed over so far (the caller's); the router counts those it released.
  int64_t handed_ = 0;
  // A point was refused: later refusals print no notice line.
  bool refusedBefore_ = false;
  // The router's (the caller's without one, or while it is idle), as said of the batch in its
  // appends.
  // The batch in its append tasks, null for none, and the bounds before it.
  Batch* appending_ = nullptr;
  std::unique_ptr<Bounds> boundsBefore_;
  halvorn_system_runtime::OrderedPipeline appends_;
  // How far each append task came: the first of its points not appended (the end when all were),
  // and what it raised. Each task writes its own between its start and its collection.
  struct Progress {
    int next = 0;
    std::exception_ptr error;
  };
  Progress progress_[kAppendWorkers];
  Slots slots_;
  // Points taken: counted into the blocks' bytes, the bounds and the lines.
  int64_t taken_ = 0;
  // Batches released, without a router.
  int64_t released_ = 0;
  // The intake's thread; null on a pool of one thread or when it could not start. Goes first.
  std::unique_ptr<Router> router_;
};

}  // namespace halvorn_pointcloud_format_tzv
