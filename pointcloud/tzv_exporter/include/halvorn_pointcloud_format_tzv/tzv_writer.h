// TZVWriter: writes one TZV file in three phases.
//
// Set-up: construction, addAttribute, setDensityFilterLevel0, setContext, setWriteOption.
// Intake: begin, then addPoint for every point. Each point becomes one fixed-length record (see
// tzv_layout.h) appended to the temporary file of its block, named by the temporary
// prefix + ".block." + x + "." + y + "." + z. The tile grid has its origin at the first point and
// the metric cell size as its cell (in degrees on x and y for a geographic writer); a block is
// 32 x 32 x 32 tiles; block buffers are flushed to their files every 10,000,000 points.
// Finish: finish builds level 0 from the block files, then the coarser levels, writes the part
// "file" and has the container writer assemble every part file into the output file.
//
// Every part of the file is first written to its own file, the output path + "." + part name;
// a successful finish leaves only the output file. Failures are runtime errors and leave the
// temporary files where they are. Log lines go to the console log under "TZVWriter".
//
// Phases hand over values: begin gives the intake (TZVIntake, tzv_intake.h) an IntakeSetup; the
// intake owns what it takes in, and its end gives the finish a TakenPoints (the blocks, bounds,
// grids, point count and buffers), which the writer holds until the finish is done. Level 0
// (Level0Writer, tzv_level0.h) reads those points and a Level0Setup; once it has written the
// blocks, the finish deletes them and gives the coarser levels (CoarserLevels, tzv_levels.h) a
// CoarserLevelsSetup with the points' bounds, which they widen. No phase writes another's state.
//
// Threads. One thread, the caller, drives a writer; the writer spreads work over a WorkerPool
// (setWorkerPool for the intake, level 0 and the assembly, setLevelWork for the coarser levels;
// the process's pool by default) and every call returns only once the work it started is done,
// or hands it to the next call as said here. Whatever the threads, the files, the log lines and
// their order are those of one thread. Every field of the writer, of its phases and of what they
// hand over is the caller's, but for what a phase lends its tasks, as follows:
// - Intake: addPoint reads the caller's point (or its values) during the call only and keeps
//   nothing of it: it checks the point and stages its coordinates and encoded values in one of
//   the staged buffers, which the caller alone fills. Each full batch goes to the intake's own
//   thread (the router), which takes the batches in order: it finds each point's block (making
//   new blocks into the block map), and the bounds, the points taken and each block's bytes since
//   its last flush, which give the progress line's memory, follow it. The records are then
//   appended by one task per worker (at most four) on an ordered pipeline, each alone owning the
//   blocks dealt to it (their memory buffers and point counts), while the router routes the next
//   batch. A batch in which a flush is due, or a line before its last point, is taken in at once
//   (its appends collected), the flush done once every record before is appended. The caller
//   waits for the router in every getter that shows its state (getBounds, getBlockMap), in
//   settle, finish and the destructor, and, with the log on, at each line or flush due, which so
//   comes in the call of its point. A failure of the router or a task is raised by a later
//   addPoint that hands a batch over, or by the next of those waits, the writer then holding
//   exactly the points before the first one not appended. On one thread, or when the router
//   cannot start, the caller routes and takes each batch itself.
// - Level 0 (in finish, on the caller): each block held in memory is sorted by tile on the pool
//   (BlockSorter: each task counts, then copies, a range of the block file's records into places
//   of its own). Its tiles are then encoded on an ordered pipeline: a task reads its tiles'
//   records (not changing them) into results of its own, with scratch state (cell maker, read
//   buffer, packed values) leased for the task, and the attribute writers' encodeStoredValues,
//   which changes nothing of the writer; the caller writes the results in tile order to the part
//   streams and attribute writers, counts them, gives the point pool its share of the tile and
//   deletes the tile. A block of the spill interval's records or more, and every block on one
//   thread, is routed to tile buffers (spilled to tile files) and written on the caller alone. A
//   written block file is deleted by a task of a second pipeline when the storage allows
//   concurrent reads, else by the caller; those tasks are drained when the level ends.
// - Coarser levels (in finish): the caller groups the child tiles by parent tile and checks them
//   a round at a time; tasks of one ordered pipeline per level each read the child tiles of a few
//   parent tiles from the part files into scratch buffers leased for the task, thin and encode
//   them (again through encodeStoredValues) into buffers of their own; the caller writes in
//   parent-tile order to the part streams while the tasks after it read and thin. The tasks'
//   reads and the caller's reads of the tile directories run at once on a storage that allows
//   concurrent reads (CppFS does), and take turns under one lock on any other; the part streams
//   are opened and closed only while no task runs.
// - Assembly (in finish, on the caller): tasks of an ordered pipeline copy pieces of the part
//   files into the container at their offsets, two at once when the storage allows concurrent
//   reads, else one; the caller checks each copy in part order and alone logs and reports
//   progress, once all are copied, and deletes the parts (or, when the storage allows concurrent
//   reads, a pool task deletes them while the caller moves the container into place; see
//   container_file_writer.h).
// - The part list, the part streams, the point pool, the listener and the statistics are only
//   ever touched by the caller; the attribute writers too, but for encodeStoredValues.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include <kovrane/halvorn_pointcloud_model/points.h>
#include <kovrane/halvorn_system_runtime/containers.h>
#include <kovrane/halvorn_system_runtime/numbers.h>
#include <kovrane/halvorn_system_runtime/ordered_pipeline.h>
#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include "halvorn_pointcloud_format_tzv/cell_maker.h"
#include "halvorn_pointcloud_format_tzv/container_file.h"
#include "halvorn_pointcloud_format_tzv/embedded_attributes.h"
#include "halvorn_pointcloud_format_tzv/level_records.h"
#include "halvorn_pointcloud_format_tzv/output_stream_block.h"
#include "halvorn_pointcloud_format_tzv/tile_read_buffer.h"
#include "halvorn_pointcloud_format_tzv/tzv_intake.h"
#include "halvorn_pointcloud_format_tzv/tzv_layout.h"
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "halvorn_pointcloud_format_tzv/tzv_writer_parts.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::AttributeList;
using halvorn_pointcloud_model::AttributeValue;
using halvorn_pointcloud_model::BlockIndex;
using halvorn_pointcloud_model::Bounds;
using halvorn_pointcloud_model::CloudPoint;
using halvorn_pointcloud_model::CloudPointRecycler;
using halvorn_pointcloud_model::Coordinate;
using halvorn_pointcloud_model::Grid;
using halvorn_pointcloud_model::GridIndex;
using halvorn_pointcloud_model::PointAttribute;
using halvorn_pointcloud_model::TileIndex;
using halvorn_system_io::OutStream;
using halvorn_system_runtime::MDouble;
using halvorn_system_runtime::MInteger;
using halvorn_system_runtime::MLong;
using halvorn_system_runtime::StringMap;

class TZVWriter {
 public:
  // Points between two flushes of all block buffers.
  static constexpr int kFlushInterval = 10000000;
  // Points between two progress lines of the intake.
  static constexpr int kLogInterval = 250000;
  // Records of one block from which its tiles go through tile files, and between two spills.
  static constexpr int kTileSpillInterval = 10000000;
  // At finish, a block never flushed whose records take this many bytes at most keeps them in
  // memory instead of a file, while all such blocks together take kHeldBlocksBytes at most.
  static constexpr int64_t kHeldBlockBytes = 65536;
  static constexpr int64_t kHeldBlocksBytes = 64 * 1024 * 1024;

  // A hook handed each level-0 tile; stored by setContext, never called (the system sets none).
  class TileContext {
   public:
    virtual ~TileContext() = default;
    virtual void processTile(const String& crs, const Grid* tileGrid, const GridIndex* tile,
                             AList<CloudPoint*>* points, AList<CloudPoint*>* recycled) = 0;
  };

  // What writeFromSource reads.
  class PointSource {
   public:
    virtual ~PointSource() = default;
    // The attributes of the source's points (the source keeps them).
    virtual AttributeList* getAttributes() = 0;
    // The next point (the source keeps it), or null at the end.
    virtual CloudPoint* nextPoint() = 0;
  };

  // temporaryFolder is the null string "__null__" for none: the block files then lie beside the
  // output file. The storage is not owned. Raises, naming it, for a metric cell size that is not
  // a positive finite number.
  TZVWriter(FileStorage* storage, const String& outputPath, const String& temporaryFolder,
            const String& crs, bool geographic, double metricCellSize);
  TZVWriter(const TZVWriter&) = delete;
  TZVWriter& operator=(const TZVWriter&) = delete;
  // Releases the attribute list (not the attributes), the write options and whatever the
  // intake or an unfinished finish still holds; temporary files stay.
  virtual ~TZVWriter();

  // Appends the attribute (not owned); call before begin.
  virtual void addAttribute(PointAttribute* attribute);
  virtual void setDensityFilterLevel0(bool on);
  // Stores the hook (not owned).
  virtual void setContext(TileContext* context);
  // Replaces the value of an existing name; options are only logged.
  virtual void setWriteOption(const String& name, const String& value);
  // Takes one point: its record goes to its block's buffer. Raises, naming the point, for a
  // NaN or infinite coordinate, a tile index outside the signed 32-bit range or an unusable
  // first-point cell size; raises "Cannot add a point before the writer is begun" before begin.
  virtual void addPoint(const CloudPoint* point);
  // addPoint of a point at xyz whose attribute values are `values`: the bytes its record holds
  // after the coordinates (getRecordLength() - 12 of them, each value as the record encodes it).
  void addPoint(const double xyz[3], const uint8_t* values);
  // Takes in the points still on their way to their blocks; raises what their appends or a
  // flush raised (the writer then holds the points before the first one lost). Nothing before
  // begin.
  void settle() { settleIntake(); }
  // Prepares the intake; the listener (may be null) gets the task "Reading source file".
  virtual void begin(ProgressListener* listener);
  // Builds and assembles the file: "__null__" on success, "cancelled" when the listener asked
  // to stop; every other failure is raised.
  virtual String finish(ProgressListener* listener);
  // begin, addPoint for each point of the source, finish.
  virtual String writeFromSource(PointSource* source, ProgressListener* listener);
  // The statistics that finish records; 0 before.
  virtual double getPointsAdded() const { return statistics_.pointsAdded.toDouble(); }
  virtual double getLevel0PointCount() const { return statistics_.level0Points.toDouble(); }
  virtual double getLevel1PointCount() const { return statistics_.level1Points.toDouble(); }
  // The seconds finish took for level 0, for the coarser levels together and for the assembly;
  // 0 before.
  double getLevel0Seconds() const { return statistics_.level0Seconds; }
  double getCoarserLevelsSeconds() const { return statistics_.coarserLevelsSeconds; }
  double getAssemblySeconds() const { return statistics_.assemblySeconds; }

  // ---- The phases of finish, also for the tests and benchmarks. Each ends the intake first.

  // Builds level 0 from the block files, in block-key order, and appends its parts to the part
  // list (the work is a Level0Writer's, tzv_level0.h).
  void writeLevel0(AList<PointAttribute*>* attributes,
                   AList<EmbeddedAttributeWriter*>* attributeWriters,
                   AList<ContainerFilePart*>* parts, CloudPointRecycler* pointPool,
                   ProgressListener* listener);
  // Builds levels start + 1, start + 2, ... from the part files of the level below, read back
  // through the TZV reader, until a level holds fewer than 1000 points; returns the highest
  // level written (the work is CoarserLevels' of tzv_levels.h). The points' bounds grow by the
  // points kept.
  int writeCoarserLevels(const String& crs, int startLevel, AList<PointAttribute*>* attributes,
                         AList<EmbeddedAttributeWriter*>* attributeWriters,
                         AList<ContainerFilePart*>* parts, AList<MDouble*>* timings,
                         CloudPointRecycler* pointPool, ProgressListener* listener);

  // ---- Work settings: none changes the output.

  // The pool the intake's appends, level 0 and the assembly's copies run on (not owned; null,
  // the default, for the process's pool); the coarser levels take setLevelWork's.
  void setWorkerPool(halvorn_system_runtime::WorkerPool* pool) { work_.pool = pool; }
  // The pool set, or the process's.
  halvorn_system_runtime::WorkerPool& workers() const;
  // The pool the coarser levels read and thin their tiles on (not owned; null, the default, for
  // the process's pool) and the child points they check and plan in one round, which also bounds
  // the child points in flight (a larger parent tile is read alone, in chunks).
  void setLevelWork(halvorn_system_runtime::WorkerPool* pool, int64_t roundPoints) {
    work_.levelPool = pool;
    work_.levelRoundPoints = roundPoints;
  }
  // Points between two progress lines and between two flushes of the intake (kLogInterval and
  // kFlushInterval unless set, for tests); set before begin.
  void setIntakeIntervals(int logInterval, int flushInterval);
  // Records of one block from which level 0 spills its tiles to tile files, and between two
  // spills (kTileSpillInterval unless set, for tests).
  void setTileSpillInterval(int records) { work_.tileSpillInterval = records; }
  // The pool the block and tile buffers of the next begin take their memory from (for tests;
  // by default a new one).
  void setBlockBufferPool(std::unique_ptr<BlockBufferPool> pool) {
    work_.buffers = std::move(pool);
  }

  // ---- Helpers shared by intake, level 0 and finish (the record layout, block keys and file
  // names are tzv_layout.h's; the refused point tzv_intake.h's)

  // Without a first point: tile grid origin (0, 0, 0), cell size 1.0; block grid 32 times it.
  void ensureGrids();

  // Read-only views for finish and the tests.
  FileStorage* getStorage() const { return storage_; }
  const String& getOutputPath() const { return outputPath_; }
  const String& getTemporaryPrefix() const { return temporaryPrefix_; }
  AList<PointAttribute*>* getAttributes() const { return attributes_; }
  int getColorAttributeIndex() const { return colorAttributeIndex_; }
  int getIntensityAttributeIndex() const { return intensityAttributeIndex_; }
  // True from begin until the finish has deleted the blocks.
  bool isBegun() const;
  // Null before begin and after a successful finish.
  const Grid* getTileGrid() const;
  const Grid* getBlockGrid() const;
  // These two take in the points still on their way first.
  const Bounds* getBounds() const;
  StringMap<OutputStreamBlock>* getBlockMap() const;
  // The points added (also after the finish).
  ALong getPointCount() const;
  AList<EmbeddedAttributeWriter*>* getAttributeWriters() const { return attributeWriters_; }
  int getRecordLength() const { return tzv_layout::recordLength(attributes_); }
  int getTileSpillInterval() const { return work_.tileSpillInterval; }

 private:
  // What the intake has taken so far, or took; null before begin and after a successful finish.
  const TakenPoints* taken() const;
  // Takes in what the intake still has staged (rethrowing what that raises).
  void settleIntake() const;
  // Settles the intake and ends it: its points are the writer's.
  void endIntake();
  // Finish: flushes and tests every block file; false, once the first block file is closed and
  // deleted, when the listener had cancelled.
  bool closeBlockFiles(bool cancelled);
  // What finish makes for its duration (its parts, timings and point pool).
  struct FinishWork;
  // Writes level 0 and the coarser levels into `work`; the number of levels. Sets *cancelled
  // when the listener cancelled meanwhile.
  int writeLevels(FinishWork* work, ProgressListener* listener, bool* cancelled);
  // Opens the written file, logs its attributes and keeps the statistics.
  void readBackStatistics();
  // Sorts the parts, smallest first, and logs their sizes.
  void sortParts(AList<ContainerFilePart*>* parts);
  // Deletes what a successful finish no longer needs.
  void releaseFinished();
  // Deletes the attribute writers and their list.
  void releaseAttributeWriters();

  // What the writer is made with and the switches of its set-up.
  struct Setup {
    String crs;
    bool geographic;
    double metricCellSize;
    bool densityFilter;
    String temporaryFolder;
    // Only logged.
    std::map<String, String> writeOptions;
    // Stored, never called.
    TileContext* context;
  };
  // What the writer does its work with.
  struct WorkSettings {
    halvorn_system_runtime::WorkerPool* pool = nullptr;
    halvorn_system_runtime::WorkerPool* levelPool = nullptr;
    int64_t levelRoundPoints = int64_t{1} << 23;
    int logInterval = kLogInterval;
    int flushInterval = kFlushInterval;
    int tileSpillInterval = kTileSpillInterval;
    std::unique_ptr<BlockBufferPool> buffers;
  };
  struct Statistics {
    ALong pointsAdded, level0Points, level1Points;
    double level0Seconds = 0.0, coarserLevelsSeconds = 0.0, assemblySeconds = 0.0;
  };

  // Every field is the caller's (see Threads above).
  FileStorage* storage_;
  String outputPath_;
  Setup setup_;
  // The list is the writer's, its attributes not.
  AList<PointAttribute*>* attributes_;
  // Fixed by begin.
  int colorAttributeIndex_ = -1;
  int intensityAttributeIndex_ = -1;
  String temporaryPrefix_;
  int tilesPerBlockSide_ = 0;
  AList<EmbeddedAttributeWriter*>* attributeWriters_ = nullptr;
  PartFiles files_;
  // The intake, from begin until the finish (or a phase of it) ends it.
  std::unique_ptr<TZVIntake> intake_;
  // What the intake took, from its end: its blocks until level 0 has written them, the grids
  // and bounds until the finish is done.
  std::unique_ptr<TakenPoints> points_;
  WorkSettings work_;
  int taskId_ = 0;
  double startTime_ = 0.0;
  Statistics statistics_;
};

}  // namespace halvorn_pointcloud_format_tzv
