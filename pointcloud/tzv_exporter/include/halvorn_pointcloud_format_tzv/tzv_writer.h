// TZVWriter: writes one TZV file in three phases.
//
// Set-up: construction, addAttribute, setDensityFilterLevel0, setContext, setWriteOption.
// Intake: begin, then addPoint for every point. Each point becomes one fixed-length record (see
// output_stream_block.h) appended to the temporary file of its block, named by the temporary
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
// Threads. One thread, the caller, drives a writer; the writer spreads work over a WorkerPool
// (setWorkerPool, setLevelWork; the process's pool by default) and every call returns only once
// the work it started is done, or hands it to the next call as said here. Whatever the threads,
// the files, the log lines and their order are those of one thread.
// - Intake: addPoint reads the caller's point during the call only and keeps nothing of it: it
//   checks the point and stages its coordinates and encoded values in one of the staged buffers,
//   which the caller alone fills. A full batch goes to one pool thread (the intake job), which
//   alone then owns the block map, the blocks and their memory buffers, the bounds, the counters
//   of points taken and the recent-block cache, until the caller collects the job: before it
//   hands the next batch over, before a progress line or a flush, and in every getter that shows
//   that state (getBounds, getBlockMap), in finish and in the destructor. Log lines of a batch
//   are kept with it and printed by the caller when it collects the job; a failure of the job is
//   raised by the addPoint (or finish) that collects it. At most one batch is in the job.
// - Level 0 (in finish, on the caller): the caller reads each block file (the next chunk read
//   ahead on a pool thread) and makes the block's tiles; each tile is dealt to one thread, which
//   alone appends that tile's records, in record order; the tile buffers of all threads come
//   from one shared BlockBufferPool. Tiles held in memory are then encoded on an ordered
//   pipeline: a task reads its tile's buffer (not changing it) into its own result, with scratch
//   state (cell maker, read buffer) leased for the task; the caller writes the results in tile
//   order to the part streams and attribute writers, counts them and deletes each tile. Tiles of
//   a spilled block go through tile files on the caller.
// - Coarser levels (in finish, on the caller): tasks of the pool read the child tiles of a round
//   from the part files in slices, each into buffers of its own, taking turns on the storage under
//   one lock; tasks of an ordered pipeline thin and encode each parent tile into buffers
//   of its own, with a leased cell maker; the caller writes in parent-tile order.
// - Assembly (in finish, on the caller): tasks of the pool copy pieces of the part files into the
//   container at their offsets; the caller alone logs, reports progress and deletes the parts,
//   in part order, once all are copied (see container_file_writer.h).
// - The part list, the part streams, the attribute writers, the point pool and the statistics
//   are only ever touched by the caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "halvorn_pointcloud_format_tzv/cell_maker.h"
#include "halvorn_pointcloud_format_tzv/container_file.h"
#include "halvorn_pointcloud_format_tzv/embedded_attributes.h"
#include "halvorn_pointcloud_format_tzv/level_records.h"
#include "halvorn_pointcloud_format_tzv/output_stream_block.h"
#include "halvorn_pointcloud_format_tzv/tile_read_buffer.h"
#include "halvorn_pointcloud_format_tzv/tzv_reader.h"
#include "halvorn_pointcloud_model/points.h"
#include "halvorn_system_runtime/containers.h"
#include "halvorn_system_runtime/numbers.h"
#include "halvorn_system_runtime/ordered_pipeline.h"
#include "halvorn_system_runtime/worker_pool.h"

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
  // Tiles along each side of a block.
  static constexpr int kTilesPerBlockSide = 32;
  // Points between two flushes of all block buffers.
  static constexpr int kFlushInterval = 10000000;
  // Points between two progress lines of the intake.
  static constexpr int kLogInterval = 250000;
  // Records of one block from which its tiles go through tile files, and between two spills.
  static constexpr int kTileSpillInterval = 10000000;
  // Cells per tile side of the density filter and of every coarser level.
  static constexpr int kCellsPerTileSide = 64;
  // Added to each block index coordinate in the block key.
  static constexpr int kBlockKeyOffset = 500000000;
  // Chunk size in which level 0 reads the block files.
  static constexpr int kBlockReadChunkSize = 4194304;
  // Buffers of the level part files.
  static constexpr int kGeometryDataBufferSize = 4194304;
  static constexpr int kDirectoryBufferSize = 1048576;
  static constexpr int kRecordBufferSize = 256;
  // Bytes of the coordinates at the start of each block and tile record.
  static constexpr int kRecordCoordinateBytes = 12;
  // Level 0 on several threads: records whose tiles may be read, thinned and encoded at once
  // before they are written in order, at least (a larger run goes alone).
  static constexpr int kLevel0WindowRecords = 131072;
  // Level 0 on several threads: adjacent tiles are encoded together up to this many records.
  static constexpr int kLevel0ItemRecords = 16384;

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
  // Prepares the intake; the listener (may be null) gets the task "Reading source file".
  virtual void begin(ProgressListener* listener);
  // Builds and assembles the file: "__null__" on success, "cancelled" when the listener asked
  // to stop; every other failure is raised.
  virtual String finish(ProgressListener* listener);
  // begin, addPoint for each point of the source, finish.
  virtual String writeFromSource(PointSource* source, ProgressListener* listener);
  // The statistics that finish records; 0 before.
  virtual double getPointsAdded() const { return statPointsAdded_.toDouble(); }
  virtual double getLevel0PointCount() const { return statLevel0Points_.toDouble(); }
  virtual double getLevel1PointCount() const { return statLevel1Points_.toDouble(); }

  // ---- Level 0 (used by finish)

  // Builds level 0 from the block files, in block-key order, and appends its parts to the part
  // list. The point list is empty on entry and on return.
  void writeLevel0(AList<PointAttribute*>* attributes, int attributeByteCount,
                   AList<EmbeddedAttributeWriter*>* attributeWriters,
                   AList<CloudPoint*>* pointList, AList<ContainerFilePart*>* parts,
                   CloudPointRecycler* pointPool, ProgressListener* listener);
  // Writes the tiles of one block and, when any kept a point, its block record.
  void writeBlock(int level, const GridIndex* blockIndex, OutputStreamBlock* block,
                  OutStream* geometryData, AList<PointAttribute*>* attributes,
                  int attributeByteCount, AList<EmbeddedAttributeWriter*>* attributeWriters,
                  OutStream* tileDirectory, OutStream* blockDirectory, MInteger* blocksWritten,
                  MInteger* tilesWritten, MLong* pointsWritten, MInteger* largestTile,
                  AList<CloudPoint*>* pointList, CloudPointRecycler* pointPool);
  // Routes the block's records to their tiles: a new list (the caller's, with its tiles) in
  // ascending x, then y, then z order. A tile is recomputed from the float offsets and held to
  // the block's 32 x 32 x 32 tiles.
  AList<OutputStreamBlockTile*>* splitBlockIntoTiles(int blockNumber, OutputStreamBlock* block,
                                                     const Grid* tileGrid,
                                                     int attributeByteCount);
  // Appends the tile's points (thinned by the density filter when it is on) to the point list;
  // points come from the pool.
  void readTilePoints(OutputStreamBlock* block, const Grid* tileGrid,
                      OutputStreamBlockTile* tile, const GridIndex* tileIndex,
                      AList<CloudPoint*>* pointList, CloudPointRecycler* pointPool,
                      AList<PointAttribute*>* attributes);

  // ---- Coarser levels (used by finish)

  // Builds levels start + 1, start + 2, ... from the part files of the level below, read back
  // through the TZV reader, until a level holds fewer than 1000 points; returns the highest
  // level written.
  int writeCoarserLevels(const String& crs, int startLevel, AList<PointAttribute*>* attributes,
                         AList<EmbeddedAttributeWriter*>* attributeWriters,
                         AList<ContainerFilePart*>* parts, AList<MDouble*>* timings,
                         CloudPointRecycler* pointPool, ProgressListener* listener);
  // Key text of each parent block to the level's blocks in it (the caller's map and lists; the
  // blocks stay the reader's).
  StringMap<AList<BlockIndex*>>* groupBlocksByParent(TZVReader* reader, int level);
  // Key text of each parent tile to the tiles of the blocks in it (all the caller's).
  StringMap<AList<TileIndex*>>* groupTilesByParent(TZVReader* reader, int level,
                                                   AList<BlockIndex*>* blocks);
  // A reader of the part files written so far, as a file of `level` levels.
  TZVReader* openLevelBelow(const String& crs, int level, int attributeCount,
                            AList<ContainerFilePart*>* parts);
  // Ends the level in the attribute writers and adds their parts, then writes and adds the
  // level's geometry definition (the point bounds and the tile grid) and its directory record.
  void writeLevelRecords(int level, AList<EmbeddedAttributeWriter*>* attributeWriters,
                         const Grid* tileGrid, const DirectoryRecord& directoryRecord,
                         AList<ContainerFilePart*>* parts);

  // The pool the coarser levels thin their tiles on (not owned; null for the process's shared
  // pool) and the child points they read and thin in one round (a larger parent tile is read
  // alone, in chunks). The output is the same whatever both are.
  void setLevelWork(halvorn_system_runtime::WorkerPool* pool, int64_t roundPoints) {
    levelPool_ = pool;
    levelRoundPoints_ = roundPoints;
  }

  // ---- Helpers shared by intake, level 0 and finish

  // The text a refused point raises: "Cannot add point <number> (<x>,<y>,<z>) to '<output>':
  // <reason>".
  static String refusedPointText(const String& number, const CloudPoint* point,
                                 const String& outputPath, const String& reason);
  // The reason given for a point with a NaN or infinite coordinate.
  static constexpr const char16_t* kNotFiniteReason = u"a coordinate is not a finite number";

  // "<x + 500000000>;<y + 500000000>;<z + 500000000>"
  static String blockKey(const GridIndex* index);
  // prefix + ".block." + x + "." + y + "." + z
  static String blockFileName(const String& prefix, const GridIndex* index);
  // blockFileName + ".tile." + x + "." + y + "." + z
  static String tileFileName(const String& blockFileName, const GridIndex* tile);
  // The output path + "." + part name.
  String partFileName(const String& partName) const { return outputPath_ + u"." + partName; }
  // Closes the stream, deletes it and appends a whole-file part of that name.
  void closeAndAddPart(OutStream* stream, const String& partName,
                       AList<ContainerFilePart*>* parts);
  // A new buffered stream onto the part's file, emptied first.
  OutStream* createPartStream(const String& partName, int bufferSize);

  // Without a first point: tile grid origin (0, 0, 0), cell size 1.0; block grid 32 times it.
  void ensureGrids();
  // The threads level 0 spreads its tiles over (not owned); null, the default, for the
  // process's pool.
  void setWorkerPool(halvorn_system_runtime::WorkerPool* pool) { workerPool_ = pool; }

  // Read-only views for finish and the tests.
  FileStorage* getStorage() const { return storage_; }
  const String& getOutputPath() const { return outputPath_; }
  const String& getTemporaryPrefix() const { return temporaryPrefix_; }
  AList<PointAttribute*>* getAttributes() const { return attributes_; }
  int getColorAttributeIndex() const { return colorAttributeIndex_; }
  int getIntensityAttributeIndex() const { return intensityAttributeIndex_; }
  bool isBegun() const { return blockMap_ != nullptr; }
  const Grid* getTileGrid() const { return tileGrid_; }
  const Grid* getBlockGrid() const { return blockGrid_; }
  // Both take in the points still on their way first.
  const Bounds* getBounds() const;
  StringMap<OutputStreamBlock>* getBlockMap() const;
  AList<EmbeddedAttributeWriter*>* getAttributeWriters() const { return attributeWriters_; }
  ALong getPointCount() const { return pointsAdded_; }
  // Bytes of one block record: 12 + the attributes' type sizes.
  int getRecordLength() const;

 private:
  // The first point fixes the tile and block grids.
  void makeGrids(const CloudPoint* point);
  // The block of the current block index, created (without a file) when new.
  OutputStreamBlock* lookUpBlock();
  // Encodes the point's attribute values, as its record has them, at `at`.
  void encodeValues(const CloudPoint* point, uint8_t* at);
  // Takes `count` staged points into their blocks; progress and flush lines go to `lines`.
  void takeStaged(const uint8_t* staged, int count, std::vector<String>* lines);
  // The intake's running state while a batch is taken in.
  struct IntakeCursor;
  // Makes block (bx, by, bz) the cursor's block, through the recent blocks or the block map.
  void moveToBlock(IntakeCursor* cursor, int bx, int by, int bz);
  // Appends the record of a staged point to the cursor's block.
  void appendRecord(IntakeCursor* cursor, const double* xyz, const uint8_t* values);
  // "Point <taken> (in <blocks> blocks, memory <bytes>)"
  String progressLine(int64_t taken) const;
  // Hands the staged points to a worker (waiting for the one before) or, at a point where a
  // line or a flush is due, takes them in here.
  void passStaged();
  // Waits for the worker and takes in what is staged; the lines come out in order.
  void settleIntake();
  // Takes the batch of that buffer in here and prints its lines (also when it raises).
  void takeStagedHere(int buffer, int count);
  // Waits for the worker's batch and prints its lines; rethrows what it raised.
  void collectIntakeJob();
  // How each attribute goes into a record, from the attribute list and the colour and
  // intensity indexes.
  void makeRecordPlan();
  [[noreturn]] void failPoint(const CloudPoint* point, const String& reason) const;
  // Finish: flushes and tests every block file; false, once the first block file is closed and
  // deleted, when the listener had cancelled.
  bool closeBlockFiles(bool cancelled);
  // What finish makes for its duration (its parts, timings, points and point pool).
  struct FinishWork;
  // Writes level 0 and the coarser levels into `work`; the number of levels. Sets *cancelled
  // when the listener cancelled meanwhile.
  int writeLevels(FinishWork* work, ProgressListener* listener, bool* cancelled);
  // Opens the written file, logs its attributes and keeps the statistics.
  void readBackStatistics();
  // Writes the part "file" and adds it.
  void writeFilePart(int levelCount, AList<ContainerFilePart*>* parts);
  // Sorts the parts, smallest first, and logs their sizes.
  void sortParts(AList<ContainerFilePart*>* parts);
  // Deletes what a successful finish no longer needs.
  void releaseFinished();
  // Deletes what begin made for the intake.
  void releaseIntake();
  // Deletes the blocks of the map and the map.
  void releaseBlocks();
  // Deletes the attribute writers and their list.
  void releaseAttributeWriters();
  // What one thread of level 0 reads a tile with.
  struct Level0Worker;
  // What one tile of level 0 gives, ready to be written.
  struct Level0Tile;
  // Routes the records of one block to their tiles.
  class TileRouter;
  // Deletes the tiles of the slots in use.
  void dropTileSlots();
  // The tiles of the slots in use in key order (the caller's), flushed when the block spilled,
  // checked against the block's record count.
  AList<OutputStreamBlockTile*>* collectTiles(int blockNumber, int64_t count, bool spilled);
  // Where the tiles of the block in hand go, and the counters they add to.
  struct Level0Output;
  // The tiles from *next on of a block held in memory, read, thinned and encoded at once on the
  // worker pool and written in order; each written tile is deleted and *next moves past it.
  void writeTilesInMemory(AList<OutputStreamBlockTile*>* tiles, size_t* next, Level0Output* out);
  // Writes what encodeTile made of the tile and counts it.
  void writeEncodedTile(OutputStreamBlockTile* tile, Level0Tile* encoded, Level0Output* out);
  // The kept points of one tile held in memory as geometry bytes and encoded attribute values;
  // changes nothing of the writer but the worker.
  void encodeTile(Level0Worker* worker, OutputStreamBlock* block, OutputStreamBlockTile* tile,
                  AList<PointAttribute*>* attributes,
                  AList<EmbeddedAttributeWriter*>* attributeWriters, int level, Level0Tile* out);
  // The kept values of each attribute writer, packed by encodeTile, encoded with their range.
  void encodeKeptValues(Level0Worker* worker, AList<EmbeddedAttributeWriter*>* attributeWriters,
                        const std::vector<int>& types, Level0Tile* out);

  // Fields in the documented order.
  FileStorage* storage_;
  String outputPath_;
  String crs_;
  bool geographic_;
  AList<PointAttribute*>* attributes_;
  int colorAttributeIndex_ = -1;
  int intensityAttributeIndex_ = -1;
  double metricCellSize_;
  bool densityFilterLevel0_ = true;
  String temporaryFolder_;
  std::map<String, String>* writeOptions_;
  TileContext* context_ = nullptr;
  String temporaryPrefix_;
  Bounds* bounds_ = nullptr;
  int tilesPerBlockSide_ = 0;
  StringMap<OutputStreamBlock>* blockMap_ = nullptr;
  AList<EmbeddedAttributeWriter*>* attributeWriters_ = nullptr;
  Grid* tileGrid_ = nullptr;
  Grid* blockGrid_ = nullptr;
  GridIndex* tileIndex_ = nullptr;
  GridIndex* blockIndex_ = nullptr;
  Coordinate* scratchCoordinate_ = nullptr;
  AttributeValue* scratchValue_ = nullptr;
  CellMaker* cellMaker_ = nullptr;
  halvorn_system_runtime::WorkerPool* levelPool_ = nullptr;
  int64_t levelRoundPoints_ = int64_t{1} << 23;
  // The caller's count on a cache line of its own: the worker stores the fields after it.
  alignas(64) ALong pointsAdded_;
  alignas(64) int logCounter_ = 0;
  int flushCounter_ = 0;
  OutputStreamBlock* lastBlock_ = nullptr;
  GridIndex* lastBlockIndex_ = nullptr;
  int taskId_ = 0;
  double startTime_ = 0.0;
  ALong statPointsAdded_;
  ALong statLevel0Points_;
  ALong statLevel1Points_;

  // Reused working memory of intake and level 0 (no per-point allocation).
  BlockBufferPool* blockBufferPool_ = nullptr;
  // The blocks of the block map by their packed index, so that a block change forms no key text.
  struct PackedIndexHash {
    size_t operator()(const std::pair<uint64_t, uint32_t>& k) const {
      return static_cast<size_t>((k.first * 0x9E3779B97F4A7C15ULL) ^
                                 (k.second * 0xC2B2AE3D27D4EB4FULL));
    }
  };
  std::unordered_map<std::pair<uint64_t, uint32_t>, OutputStreamBlock*, PackedIndexHash>
      blocksByIndex_;
  int recordLength_ = kRecordCoordinateBytes;
  ABuffer* recordBuffer_ = nullptr;
  struct RecordField {
    enum Source { kColor, kIntensity, kScratchColor, kScratchIntensity, kValue };
    Source source;
    int type;
    int bytes;
    const PointAttribute* attribute;
  };
  std::vector<RecordField> recordPlan_;
  // Blocks met lately, by a hash of their index.
  static constexpr int kRecentBlocks = 64;
  struct RecentBlock {
    int x = 0, y = 0, z = 0;
    OutputStreamBlock* block = nullptr;
    double originX = 0.0, originY = 0.0, originZ = 0.0;
  };
  RecentBlock recentBlocks_[kRecentBlocks];
  // The last block's index and origin, for the points that follow it.
  int lastBlockX_ = 0, lastBlockY_ = 0, lastBlockZ_ = 0;
  double lastOriginX_ = 0.0, lastOriginY_ = 0.0, lastOriginZ_ = 0.0;
  // Intake on two threads: the caller checks each point and stages it (x, y, z as doubles, then
  // its attribute bytes) while a worker takes the batch before into the blocks.
  static constexpr int kIntakeBatch = 8192;
  // Points taken in on the caller just before a progress line or a flush.
  static constexpr int kIntakeTail = 1024;
  // Batches are staged in turn into these buffers, so that the caller writes memory the worker
  // has not just read.
  static constexpr int kStagedBuffers = 8;
  alignas(64) std::vector<uint8_t> staged_[kStagedBuffers];
  std::vector<String> stagedLines_[kStagedBuffers];
  int stagedBuffer_ = 0;
  int stagedCount_ = 0;
  int stagedLimit_ = 0;
  int stagedStride_ = 0;
  // Buffer of the batch in the worker, -1 for none.
  int jobBuffer_ = -1;
  // The batch in the worker, on the pool it was started on.
  std::unique_ptr<halvorn_system_runtime::OrderedPipeline> intake_;
  halvorn_system_runtime::WorkerPool* intakePool_ = nullptr;
  // Points taken into the blocks.
  alignas(64) int64_t pointsTaken_ = 0;
  // Level 0's working state while it runs (tzv_writer_level0.cc).
  struct Level0State;
  void ensureLevel0State();
  std::shared_ptr<Level0State> level0_;
  halvorn_system_runtime::WorkerPool* workerPool_ = nullptr;
};

}  // namespace halvorn_pointcloud_format_tzv
