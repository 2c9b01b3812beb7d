// Level 0 of the TZV writer: the block files split into tiles and written as the level's parts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "halvorn_pointcloud_format_tzv/level_records.h"
#include "halvorn_pointcloud_format_tzv/tile_geometry.h"
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "halvorn_system_runtime/checks.h"
#include "halvorn_system_runtime/console.h"
#include "halvorn_system_runtime/ordered_pipeline.h"
#include "halvorn_system_runtime/worker_pool.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Assert;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::WorkerPool;
using halvorn_system_io::ABufferOutStream;

namespace {

const String kModule = u"TZVWriter";
constexpr int kLevel = 0;
constexpr int kTilesPerBlock = TZVWriter::kTilesPerBlockSide * TZVWriter::kTilesPerBlockSide *
                               TZVWriter::kTilesPerBlockSide;

void log(const String& message) {
  if (Console::logging) Console::println(kModule, message);
}

float floatAt(const uint8_t* at) {
  uint32_t bits = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                  static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The tile within its block, 0 to 31, of a coordinate on one axis: floor((c - p0) / s) less the
// block's first tile, held to the block.
int tileInBlock(double c, double p0, double s, int base) {
  const double local = std::floor((c - p0) / s) - static_cast<double>(base);
  if (!(local > 0.0)) return 0;
  if (local > TZVWriter::kTilesPerBlockSide - 1) return TZVWriter::kTilesPerBlockSide - 1;
  return static_cast<int>(local);
}

// Reads a file of fixed-length records in chunks of whole records into a reused buffer.
class RecordFileReader {
 public:
  RecordFileReader(FileStorage* storage, const String& fileName, int recordLength,
                   int chunkSize, ABuffer** buffer)
      : storage_(storage), fileName_(fileName), recordLength_(recordLength) {
    length_ = storage->getFileLength(fileName).value();
    if (length_ < 0) {
      Assert::fail(u"Cannot read from file '" + fileName + u"' (negative file length)");
    }
    chunkBytes_ = std::max(1, chunkSize / recordLength) * recordLength;
    if (*buffer == nullptr || (*buffer)->size() < chunkBytes_) {
      delete *buffer;
      *buffer = nullptr;
      *buffer = new ABuffer(chunkBytes_);
    }
    buffer_ = *buffer;
  }

  // Loads the next records, at most `records`; returns how many the buffer now holds (from
  // byte 0). Raises when the file ends inside them.
  int next(int64_t records) { return nextInto(records, buffer_); }
  // As next, into `buffer` (of the reader's chunk size at least).
  int nextInto(int64_t records, ABuffer* buffer) {
    const int64_t wanted =
        std::min<int64_t>(records, static_cast<int64_t>(chunkBytes_ / recordLength_));
    const int bytes = static_cast<int>(wanted * recordLength_);
    if (bytes <= 0) return 0;
    const int got = storage_->readFilePartInto(fileName_, ALong(position_), bytes, buffer, 0);
    if (got != bytes) {
      Assert::fail(u"File '" + fileName_ + u"' of " + Strings::fromLong(length_) +
                   u" bytes ends inside its record " +
                   Strings::fromLong(position_ / recordLength_ + got / recordLength_ + 1));
    }
    position_ += bytes;
    return static_cast<int>(wanted);
  }

  const uint8_t* data() const { return buffer_->data(); }
  int chunkBytes() const { return chunkBytes_; }

 private:
  FileStorage* storage_;
  String fileName_;
  int recordLength_;
  int64_t length_ = 0;
  int chunkBytes_ = 0;
  int64_t position_ = 0;
  ABuffer* buffer_ = nullptr;
};

}  // namespace

struct TZVWriter::Level0Worker {
  Level0Worker() : cellMaker(kCellsPerTileSide) {}
  Level0Worker(const Level0Worker&) = delete;
  Level0Worker& operator=(const Level0Worker&) = delete;
  ~Level0Worker() { delete readBuffer; }
  CellMaker cellMaker;
  ABuffer* readBuffer = nullptr;
  // The kept values of each attribute writer, packed.
  std::vector<std::vector<uint8_t>> packed;
  AttributeValue scratch;
};

struct TZVWriter::Level0Tile {
  int kept = 0;
  std::unique_ptr<ABuffer> geometry;
  // Per attribute writer: the encoded values and the tile's range.
  std::vector<std::unique_ptr<ABuffer>> values;
  std::vector<std::unique_ptr<AttributeValue>> minimum, maximum;
  // Lengths of the runs of kept and dropped records, alternating, kept first.
  std::vector<int> runs;
};

// Where the tiles of the block in hand go, and the counters they add to.
struct TZVWriter::Level0Output {
  int level;
  int blockNumber;
  OutputStreamBlock* block;
  OutStream* geometryData;
  OutStream* tileDirectory;
  AList<PointAttribute*>* attributes;
  AList<EmbeddedAttributeWriter*>* attributeWriters;
  MInteger* tilesWritten;
  MLong* pointsWritten;
  MInteger* largestTile;
  int* tilesInBlock;
  ALong* blockPoints;
  CloudPointRecycler* pointPool;
};

void TZVWriter::writeLevel0(AList<PointAttribute*>* attributes, int attributeByteCount,
                            AList<EmbeddedAttributeWriter*>* attributeWriters,
                            AList<CloudPoint*>* pointList, AList<ContainerFilePart*>* parts,
                            CloudPointRecycler* pointPool, ProgressListener* listener) {
  Assert::isTrue(isBegun(),
                 u"Cannot write level 0 of '" + outputPath_ + u"' before the writer is begun");
  ensureGrids();
  // Every block is flushed by now: the memory of their buffers goes back to the system.
  if (blockBufferPool_ != nullptr) blockBufferPool_->release();
  log(u"Writing level " + Strings::fromInt(kLevel));
  log(u"Density filter? " + Strings::fromBoolean(densityFilterLevel0_));
  MInteger blocksWritten(0), tilesWritten(0), largestTile(0);
  MLong pointsWritten(ALong(0));
  ALong largestBlock(0);
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    writer->beginLevel(storage_, kLevel);
  }
  const int blockCount = blockMap_->size();
  int task = 0;
  if (listener != nullptr) {
    task = listener->beginTask(u"Writing target file", 0.0, static_cast<double>(blockCount));
  }
  std::unique_ptr<OutStream> geometryData(
      createPartStream(levelPartName(kLevel, kGeometryDataSuffix), kGeometryDataBufferSize));
  std::unique_ptr<OutStream> tileDirectory(
      createPartStream(levelPartName(kLevel, kTileDirectorySuffix), kDirectoryBufferSize));
  std::unique_ptr<OutStream> blockDirectory(
      createPartStream(levelPartName(kLevel, kBlockDirectorySuffix), kDirectoryBufferSize));

  const std::vector<String> keys = blockMap_->keys();
  for (size_t k = 0; k < keys.size(); ++k) {
    const int i = static_cast<int>(k) + 1;
    if (i % 10 == 0) {
      log(u"Writing block " + Strings::fromInt(i) + u" of " + Strings::fromInt(blockCount) +
          u" (at point " + pointsWritten.get().toString() + u")");
    }
    OutputStreamBlock* block = blockMap_->get(keys[k]);
    writeBlock(kLevel, block->getGridIndex(), block, geometryData.get(), attributes,
               attributeByteCount, attributeWriters, tileDirectory.get(), blockDirectory.get(),
               &blocksWritten, &tilesWritten, &pointsWritten, &largestTile, pointList, pointPool);
    largestBlock = ALong::max(largestBlock, block->getPointCount());
    storage_->deleteFile(block->getFileName());
    if (listener != nullptr) {
      listener->setProgress(task, static_cast<double>(blocksWritten.get()), u"Writing level ");
      if (listener->isCancelled(task)) break;
    }
  }

  closeAndAddPart(blockDirectory.release(), levelPartName(kLevel, kBlockDirectorySuffix), parts);
  closeAndAddPart(tileDirectory.release(), levelPartName(kLevel, kTileDirectorySuffix), parts);
  closeAndAddPart(geometryData.release(), levelPartName(kLevel, kGeometryDataSuffix), parts);
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    writer->endLevel(storage_, kLevel);
  }
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    writer->addLevelParts(storage_, kLevel, parts);
  }
  {
    const GeometryRecord record(bounds_->copy(), tileGrid_->copy());
    const String name = levelPartName(kLevel, kGeometryDefinitionSuffix);
    std::unique_ptr<OutStream> out(createPartStream(name, kRecordBufferSize));
    record.write(out.get());
    closeAndAddPart(out.release(), name, parts);
  }
  {
    const DirectoryRecord record(pointsWritten.get(), tilesWritten.get(), blocksWritten.get());
    const String name = levelPartName(kLevel, kDirectorySuffix);
    std::unique_ptr<OutStream> out(createPartStream(name, kRecordBufferSize));
    record.write(out.get());
    closeAndAddPart(out.release(), name, parts);
  }
  if (blockBufferPool_ != nullptr) blockBufferPool_->release();
  level0Workers_.reset();
  log(u"Level0 had " + pointsAdded_.toString() + u" original points");
  log(u"Level0 has " + Strings::fromInt(blocksWritten.get()) + u" blocks");
  log(u"Level0 has " + Strings::fromInt(tilesWritten.get()) + u" tiles");
  log(u"Level0 has " + pointsWritten.get().toString() + u" remaining points");
  log(u"Largest block has " + largestBlock.toString() + u" points");
  log(u"Largest tile has " + Strings::fromInt(largestTile.get()) + u" points");
  log(u"Level0 bounds are " + bounds_->toString());
}

void TZVWriter::writeBlock(int level, const GridIndex* blockIndex, OutputStreamBlock* block,
                           OutStream* geometryData, AList<PointAttribute*>* attributes,
                           int attributeByteCount,
                           AList<EmbeddedAttributeWriter*>* attributeWriters,
                           OutStream* tileDirectory, OutStream* blockDirectory,
                           MInteger* blocksWritten, MInteger* tilesWritten, MLong* pointsWritten,
                           MInteger* largestTile, AList<CloudPoint*>* pointList,
                           CloudPointRecycler* pointPool) {
  const int blockNumber = blocksWritten->get();
  std::unique_ptr<AList<OutputStreamBlockTile*>> tiles(
      splitBlockIntoTiles(blockNumber, block, tileGrid_, attributeByteCount));
  // The tiles not yet done, deleted whatever happens.
  size_t next = 0;
  struct Owned {
    AList<OutputStreamBlockTile*>* tiles;
    size_t* next;
    ~Owned() {
      for (size_t t = *next; t < tiles->elements().size(); ++t) delete tiles->elements()[t];
    }
  } owned{tiles.get(), &next};
  int tilesInBlock = 0;
  ALong blockPoints(0);
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    writer->beginBlock(level, blockNumber);
  }
  bool spilled = false;
  for (OutputStreamBlockTile* tile : tiles->elements()) spilled = spilled || tile->isFlushed();
  const size_t tileCount = tiles->elements().size();
  Level0Output output{level,        blockNumber,   block,        geometryData,
                      tileDirectory, attributes,  attributeWriters, tilesWritten,
                      pointsWritten, largestTile, &tilesInBlock, &blockPoints,
                      pointPool};
  if (!spilled) writeTilesInMemory(tiles.get(), &next, &output);
  for (; next < tileCount; ++next) {
    OutputStreamBlockTile* tile = tiles->elements()[next];
    try {
      readTilePoints(block, tileGrid_, tile, tile->getGridIndex(), pointList, pointPool,
                     attributes);
      const int n = pointList->size();
      if (n > 0) {
        writeTileGeometry(geometryData, tileGrid_, tile->getGridIndex(), pointList, n, level);
        for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
          writer->writeTile(level, blockNumber, tilesWritten->get(), pointList, n);
        }
        const TileIndex record(level, tilesWritten->get(), tile->getGridIndex()->copy(),
                               pointsWritten->get(), n);
        record.write(tileDirectory);
        ++tilesInBlock;
        blockPoints = blockPoints.addInt(n);
        tilesWritten->add(1);
        pointsWritten->addInt(n);
        if (n > largestTile->get()) largestTile->set(n);
      }
    } catch (...) {
      for (CloudPoint* point : pointList->elements()) pointPool->recycle(point);
      while (pointList->size() > 0) pointList->removeAt(pointList->size() - 1);
      throw;
    }
    for (CloudPoint* point : pointList->elements()) pointPool->recycle(point);
    while (pointList->size() > 0) pointList->removeAt(pointList->size() - 1);
    tile->deleteFile();
    delete tile;
  }
  if (tilesInBlock > 0) {
    for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
      writer->endBlock(level, blockNumber);
    }
    const BlockIndex record(level, blockNumber, blockIndex->copy(), 0, tilesInBlock, ALong(0),
                            blockPoints);
    record.write(blockDirectory);
    blocksWritten->add(1);
  }
}

AList<OutputStreamBlockTile*>* TZVWriter::splitBlockIntoTiles(int blockNumber,
                                                              OutputStreamBlock* block,
                                                              const Grid* tileGrid,
                                                              int attributeByteCount) {
  const int64_t count = block->getPointCount().value();
  if (count >= kTileSpillInterval) {
    log(u"Streaming " + Strings::fromLong(count) + u" block tile points to disk");
  }
  const GridIndex* blockIndex = block->getGridIndex();
  const int baseX = blockIndex->getX() * kTilesPerBlockSide;
  const int baseY = blockIndex->getY() * kTilesPerBlockSide;
  const int baseZ = blockIndex->getZ() * kTilesPerBlockSide;
  const Coordinate* origin = block->getOrigin();
  const double ox = origin->getX(), oy = origin->getY(), oz = origin->getZ();
  const Coordinate* p0 = tileGrid->getOrigin();
  const Coordinate* size = tileGrid->getCellSize();
  const double px = p0->getX(), py = p0->getY(), pz = p0->getZ();
  const double sx = size->getX(), sy = size->getY(), sz = size->getZ();
  const int recordLength = kRecordCoordinateBytes + attributeByteCount;

  if (tileSlots_.empty()) tileSlots_.assign(kTilesPerBlock, nullptr);
  // Tiles left in the slots by an earlier failure are dropped first.
  for (int slot : usedSlots_) {
    delete tileSlots_[static_cast<size_t>(slot)];
    tileSlots_[static_cast<size_t>(slot)] = nullptr;
  }
  usedSlots_.clear();
  auto dropSlots = [this]() {
    for (int slot : usedSlots_) {
      delete tileSlots_[static_cast<size_t>(slot)];
      tileSlots_[static_cast<size_t>(slot)] = nullptr;
    }
    usedSlots_.clear();
  };

  bool spilled = false;
  try {
    RecordFileReader in(storage_, block->getFileName(), recordLength, kBlockReadChunkSize,
                        &readBuffer_);
    auto keyOf = [&](const uint8_t* record) {
      const int lx = tileInBlock(static_cast<double>(floatAt(record)) + ox, px, sx, baseX);
      const int ly = tileInBlock(static_cast<double>(floatAt(record + 4)) + oy, py, sy, baseY);
      const int lz = tileInBlock(static_cast<double>(floatAt(record + 8)) + oz, pz, sz, baseZ);
      return (lx * kTilesPerBlockSide + ly) * kTilesPerBlockSide + lz;
    };
    auto makeTile = [&](int key, BlockBufferPool* pool) {
      auto* index = new GridIndex(baseX + key / (kTilesPerBlockSide * kTilesPerBlockSide),
                                  baseY + key / kTilesPerBlockSide % kTilesPerBlockSide,
                                  baseZ + key % kTilesPerBlockSide);
      usedSlots_.push_back(key);
      return new OutputStreamBlockTile(storage_, tileFileName(block->getFileName(), index), index,
                                       pool);
    };
    WorkerPool& workers = workerPool_ != nullptr ? *workerPool_ : WorkerPool::shared();
    // A block that never spills is routed on every thread: the keys of a chunk first, then each
    // thread appends the records of its own columns of tiles, in record order.
    const int parts = count < kTileSpillInterval ? workers.threads() : 1;
    int64_t sinceSpill = 0;
    // The thread that appends each tile's records, by in-block key.
    if (parts > 1 && tileParts_.empty()) tileParts_.assign(kTilesPerBlock, 0);
    int nextPart = 0;
    // The next chunk is read on a worker while this one is routed.
    if (parts > 1 && (splitReadBuffer_ == nullptr || splitReadBuffer_->size() < in.chunkBytes())) {
      splitReadBuffer_ = std::make_unique<ABuffer>(in.chunkBytes());
    }
    ABuffer* chunks[2] = {readBuffer_, splitReadBuffer_.get()};
    int held = parts > 1 && count > 0 ? in.next(count) : 0;
    for (int64_t done = 0, c = 0; done < count && parts > 1; c ^= 1) {
      const int records = held;
      const uint8_t* data = chunks[c]->data();
      WorkerPool::Job ahead;
      if (done + records < count) {
        ABuffer* into = chunks[c ^ 1];
        ahead = workers.start([&, into] { held = in.nextInto(count - done - records, into); });
      }
      // The read ahead ends before this chunk is left, however it is left.
      struct Finish {
        WorkerPool::Job* job;
        ~Finish() {
          try {
            job->wait();
          } catch (...) {
          }
        }
      } finish{&ahead};
      if (splitKeys_.size() < static_cast<size_t>(records)) splitKeys_.resize(records);
      uint16_t* keys = splitKeys_.data();
      constexpr int kPerTask = 16384;
      workers.forEach(static_cast<size_t>((records + kPerTask - 1) / kPerTask), [&](size_t i) {
        const int from = static_cast<int>(i) * kPerTask;
        const int to = std::min(records, from + kPerTask);
        const uint8_t* record = data + static_cast<size_t>(from) * recordLength;
        for (int r = from; r < to; ++r, record += recordLength) {
          keys[r] = static_cast<uint16_t>(keyOf(record));
        }
      });
      // New tiles, with their buffers, are made here, and dealt to the threads in turn, so that
      // the tiles of a block spread over every thread whatever their shape.
      for (int r = 0; r < records; ++r) {
        OutputStreamBlockTile*& tile = tileSlots_[keys[r]];
        if (tile == nullptr) {
          tile = makeTile(keys[r], blockBufferPool_);
          tile->getOutputStream();
          tileParts_[keys[r]] = static_cast<uint16_t>(nextPart);
          nextPart = nextPart + 1 == parts ? 0 : nextPart + 1;
        }
      }
      workers.forEach(static_cast<size_t>(parts), [&](size_t part) {
        const uint8_t* record = data;
        for (int r = 0; r < records; ++r, record += recordLength) {
          if (tileParts_[keys[r]] != part) continue;
          OutputStreamBlockTile* tile = tileSlots_[keys[r]];
          tile->countPoint();
          tile->getOutputStream()->append(record, static_cast<size_t>(recordLength));
        }
      });
      ahead.wait();
      done += records;
    }
    for (int64_t done = 0; done < count && parts == 1;) {
      const int records = in.next(count - done);
      const uint8_t* record = in.data();
      for (int r = 0; r < records; ++r, record += recordLength) {
        const int key = keyOf(record);
        OutputStreamBlockTile*& tile = tileSlots_[static_cast<size_t>(key)];
        if (tile == nullptr) tile = makeTile(key, blockBufferPool_);
        tile->countPoint();
        tile->getOutputStream()->append(record, static_cast<size_t>(recordLength));
        if (++sinceSpill == kTileSpillInterval) {
          sinceSpill = 0;
          std::sort(usedSlots_.begin(), usedSlots_.end());
          log(u"Flushing " + Strings::fromInt(static_cast<int>(usedSlots_.size())) +
              u" tile output buffers");
          for (int slot : usedSlots_) tileSlots_[static_cast<size_t>(slot)]->flush();
          spilled = true;
        }
      }
      done += records;
    }
  } catch (...) {
    dropSlots();
    throw;
  }

  std::sort(usedSlots_.begin(), usedSlots_.end());
  auto tiles = std::make_unique<AList<OutputStreamBlockTile*>>();
  for (int slot : usedSlots_) {
    tiles->add(tileSlots_[static_cast<size_t>(slot)]);
    tileSlots_[static_cast<size_t>(slot)] = nullptr;
  }
  usedSlots_.clear();
  try {
    int64_t sum = 0, memory = 0, largest = 0;
    for (OutputStreamBlockTile* tile : tiles->elements()) {
      if (spilled) tile->flush();
      const int64_t n = tile->getPointCount().value();
      sum += n;
      memory += tile->getMemorySize();
      largest = std::max(largest, n);
    }
    log(u"Processing block " + Strings::fromInt(blockNumber) + u", points " +
        Strings::fromLong(count) + u", tiles " + Strings::fromInt(tiles->size()) +
        u", max tile size " + Strings::fromLong(largest) + u", memory " +
        Strings::fromLong(memory));
    if (sum != count) {
      Assert::fail(u"Expected " + Strings::fromLong(count) + u" points, not " +
                   Strings::fromLong(sum));
    }
  } catch (...) {
    for (OutputStreamBlockTile* tile : tiles->elements()) delete tile;
    throw;
  }
  return tiles.release();
}

// The per-thread state of level 0, leased by each task.
class TZVWriter::Level0Workers : public halvorn_system_runtime::ScratchPool<Level0Worker> {};

void TZVWriter::writeTilesInMemory(AList<OutputStreamBlockTile*>* tiles, size_t* next,
                                   Level0Output* out) {
  WorkerPool& workers = workerPool_ != nullptr ? *workerPool_ : WorkerPool::shared();
  if (level0Workers_ == nullptr) level0Workers_ = std::make_shared<Level0Workers>();
  // Tiles are read, thinned and encoded at once, at most a window of records in flight, and
  // written in order.
  halvorn_system_runtime::OrderedPipeline pipeline(
      &workers, static_cast<size_t>(4 * workers.threads()), kLevel0WindowRecords);
  for (size_t t = *next; t < tiles->elements().size(); ++t) {
    OutputStreamBlockTile* tile = tiles->elements()[t];
    auto encoded = std::make_shared<Level0Tile>();
    pipeline.add(
        [this, tile, encoded, out] {
          auto worker = level0Workers_->lease();
          encodeTile(worker.get(), out->block, tile, out->attributes, out->attributeWriters,
                     out->level, encoded.get());
        },
        [this, tile, encoded, next, out] {
          writeEncodedTile(tile, encoded.get(), out);
          tile->deleteFile();
          delete tile;
          ++*next;
        },
        std::max<int64_t>(1, tile->getPointCount().value()));
  }
  pipeline.drain();
}

void TZVWriter::writeEncodedTile(OutputStreamBlockTile* tile, Level0Tile* w, Level0Output* out) {
  const int n = w->kept;
  if (n > 0) {
    out->geometryData->writeRange(w->geometry.get(), 0, 6 * n);
    const auto& writers = out->attributeWriters->elements();
    for (size_t a = 0; a < writers.size(); ++a) {
      writers[a]->writeEncodedTile(w->values[a].get(), w->minimum[a].get(), w->maximum[a].get());
    }
    const TileIndex record(out->level, out->tilesWritten->get(), tile->getGridIndex()->copy(),
                           out->pointsWritten->get(), n);
    record.write(out->tileDirectory);
    ++*out->tilesInBlock;
    *out->blockPoints = out->blockPoints->addInt(n);
    out->tilesWritten->add(1);
    out->pointsWritten->addInt(n);
    if (n > out->largestTile->get()) out->largestTile->set(n);
  }
  // The point pool sees what reading the tile point by point does to it: each record takes a
  // point, a dropped one goes back at once, the kept ones when the tile is done.
  CloudPointRecycler* pointPool = out->pointPool;
  if (w->runs.size() <= 1) {
    pointPool->lendAndTakeBack(n);
    return;
  }
  std::vector<CloudPoint*> held;
  for (size_t r = 0; r < w->runs.size(); ++r) {
    for (int i = 0; i < w->runs[r]; ++i) {
      if (r % 2 == 0) {
        held.push_back(pointPool->getPoint());
      } else {
        pointPool->lendAndTakeBack(1);
      }
    }
  }
  for (CloudPoint* point : held) pointPool->recycle(point);
}

void TZVWriter::encodeTile(Level0Worker* worker, OutputStreamBlock* block,
                           OutputStreamBlockTile* tile, AList<PointAttribute*>* attributes,
                           AList<EmbeddedAttributeWriter*>* attributeWriters, int level,
                           Level0Tile* out) {
  const GridIndex* tileIndex = tile->getGridIndex();
  const int64_t n = tile->getPointCount().value();
  if (!densityFilterLevel0_ && n > INT32_MAX) {
    Assert::fail(u"Tile (" + Strings::fromInt(tileIndex->getX()) + u"," +
                 Strings::fromInt(tileIndex->getY()) + u"," + Strings::fromInt(tileIndex->getZ()) +
                 u") holds " + Strings::fromLong(n) + u" points, more than a tile can store");
  }
  CellMaker& cellMaker = worker->cellMaker;
  if (densityFilterLevel0_) cellMaker.reset(tileGrid_, tileIndex);
  const Coordinate* origin = block->getOrigin();
  const double ox = origin->getX(), oy = origin->getY(), oz = origin->getZ();
  const Coordinate* p0 = tileGrid_->getOrigin();
  const Coordinate* size = tileGrid_->getCellSize();
  const double px = p0->getX(), py = p0->getY(), pz = p0->getZ();
  const double sx = size->getX(), sy = size->getY(), sz = size->getZ();
  const int gx = tileIndex->getX(), gy = tileIndex->getY(), gz = tileIndex->getZ();
  // Where each attribute writer's value lies in a record, and its width.
  const auto& list = attributes->elements();
  std::vector<int> offsets(list.size() + 1, kRecordCoordinateBytes);
  for (size_t i = 0; i < list.size(); ++i) offsets[i + 1] = offsets[i] + list[i]->getTypeByteSize();
  const int recordLength = offsets[list.size()];
  const auto& writers = attributeWriters->elements();
  std::vector<int> slotOffset(writers.size()), slotWidth(writers.size()), slotType(writers.size());
  for (size_t a = 0; a < writers.size(); ++a) {
    const int slot = writers[a]->getAttributeIndex();
    const PointAttribute* attribute = list.at(static_cast<size_t>(slot));
    slotOffset[a] = offsets[static_cast<size_t>(slot)];
    slotWidth[a] = attribute->getTypeByteSize();
    slotType[a] = attribute->getType();
  }
  worker->packed.resize(writers.size());
  for (auto& packed : worker->packed) packed.clear();

  BlockMemoryBuffer* memory = tile->getMemoryBuffer();
  const int64_t held = memory == nullptr ? 0 : memory->getSize() / recordLength;
  if (held != n) {
    Assert::fail(u"Tile (" + Strings::fromInt(tileIndex->getX()) + u"," +
                 Strings::fromInt(tileIndex->getY()) + u"," + Strings::fromInt(tileIndex->getZ()) +
                 u") holds " + Strings::fromLong(held) + u" records, not " + Strings::fromLong(n));
  }
  out->geometry = std::make_unique<ABuffer>(static_cast<int>(6 * std::max<int64_t>(n, 1)));
  uint8_t* geometry = out->geometry->data();
  int kept = 0;
  bool keeping = true;
  int run = 0;
  auto account = [&](bool keep) {
    if (keep != keeping) {
      out->runs.push_back(run);
      run = 0;
      keeping = keep;
    }
    ++run;
  };
  const int perRun = std::max(1, OutputStreamBlockTile::kReadChunkSize / recordLength);
  ABuffer*& buffer = worker->readBuffer;
  if (buffer == nullptr || buffer->size() < perRun * recordLength) {
    delete buffer;
    buffer = nullptr;
    buffer = new ABuffer(perRun * recordLength);
  }
  for (int64_t done = 0; done < n;) {
    const int records = static_cast<int>(std::min<int64_t>(perRun, n - done));
    memory->copyOut(done * recordLength, buffer->data(),
                    static_cast<size_t>(records) * static_cast<size_t>(recordLength));
    const uint8_t* at = buffer->data();
    for (int r = 0; r < records; ++r, at += recordLength) {
      const double x = static_cast<double>(floatAt(at)) + ox;
      const double y = static_cast<double>(floatAt(at + 4)) + oy;
      const double z = static_cast<double>(floatAt(at + 8)) + oz;
      int q[3];
      if (densityFilterLevel0_) {
        if (!cellMaker.takeCell(cellMaker.cellOfPosition(x, y, z, q))) {
          account(false);
          continue;
        }
      } else {
        q[0] = quantize(x, px, sx, gx);
        q[1] = quantize(y, py, sy, gy);
        q[2] = quantize(z, pz, sz, gz);
      }
      account(true);
      for (int v : q) {
        *geometry++ = static_cast<uint8_t>(v);
        *geometry++ = static_cast<uint8_t>(v >> 8);
      }
      for (size_t a = 0; a < writers.size(); ++a) {
        const uint8_t* value = at + slotOffset[a];
        worker->packed[a].insert(worker->packed[a].end(), value, value + slotWidth[a]);
      }
      ++kept;
    }
    done += records;
  }
  out->runs.push_back(run);
  out->kept = kept;
  if (kept == 0) return;
  out->values.resize(writers.size());
  out->minimum.resize(writers.size());
  out->maximum.resize(writers.size());
  for (size_t a = 0; a < writers.size(); ++a) {
    out->minimum[a] = std::make_unique<AttributeValue>();
    out->maximum[a] = std::make_unique<AttributeValue>();
    out->values[a].reset(writers[a]->encodeStoredValues(worker->packed[a].data(), slotType[a],
                                                        kept, &worker->scratch,
                                                        out->minimum[a].get(),
                                                        out->maximum[a].get()));
  }
  (void)level;
}

void TZVWriter::readTilePoints(OutputStreamBlock* block, const Grid* tileGrid,
                               OutputStreamBlockTile* tile, const GridIndex* tileIndex,
                               AList<CloudPoint*>* pointList, CloudPointRecycler* pointPool,
                               AList<PointAttribute*>* attributes) {
  CellMaker* cellMaker = cellMaker_;
  ABuffer** readBuffer = &readBuffer_;
  const int64_t n = tile->getPointCount().value();
  if (n >= kTileSpillInterval) {
    log(u"Tile (" + Strings::fromInt(tileIndex->getX()) + u"," +
        Strings::fromInt(tileIndex->getY()) + u"," + Strings::fromInt(tileIndex->getZ()) +
        u") contains " + Strings::fromLong(n) + u" points");
  }
  if (!densityFilterLevel0_ && n > INT32_MAX) {
    Assert::fail(u"Tile (" + Strings::fromInt(tileIndex->getX()) + u"," +
                 Strings::fromInt(tileIndex->getY()) + u"," + Strings::fromInt(tileIndex->getZ()) +
                 u") holds " + Strings::fromLong(n) + u" points, more than a tile can store");
  }
  if (densityFilterLevel0_) cellMaker->reset(tileGrid, tileIndex);
  const Coordinate* origin = block->getOrigin();
  const double ox = origin->getX(), oy = origin->getY(), oz = origin->getZ();
  int recordLength = kRecordCoordinateBytes;
  for (PointAttribute* attribute : attributes->elements()) {
    recordLength += attribute->getTypeByteSize();
  }
  const auto& list = attributes->elements();
  const int attributeCount = static_cast<int>(list.size());
  std::vector<int> types;
  for (PointAttribute* attribute : list) types.push_back(attribute->getType());

  auto take = [&](const ABuffer* bytes, int offset, int records) {
    for (int r = 0; r < records; ++r, offset += recordLength) {
      CloudPoint* point = pointPool->getPoint();
      point->setColor(0);
      point->setIntensity(0);
      const uint8_t* at = bytes->data() + offset;
      point->setX(static_cast<double>(floatAt(at)) + ox);
      point->setY(static_cast<double>(floatAt(at + 4)) + oy);
      point->setZ(static_cast<double>(floatAt(at + 8)) + oz);
      AList<AttributeValue*>* values = point->getAttributeValues();
      if (attributeCount > 0 && (values == nullptr || values->size() < attributeCount)) {
        point->getAttributeValue(attributeCount - 1);  // raises for the missing value
      }
      // The filter looks at the position only: a point it drops needs no values.
      if (densityFilterLevel0_ && !cellMaker->addPoint(point)) {
        pointPool->recycle(point);
        continue;
      }
      int valueOffset = offset + kRecordCoordinateBytes;
      for (int i = 0; i < attributeCount; ++i) {
        const int type = types[static_cast<size_t>(i)];
        AttributeValue::readFromBuffer(bytes, valueOffset, type,
                                       values->elements()[static_cast<size_t>(i)]);
        valueOffset += PointAttribute::getTypeByteSize(type);
      }
      if (!densityFilterLevel0_) pointList->add(point);
    }
  };

  if (!tile->isFlushed()) {
    BlockMemoryBuffer* memory = tile->getMemoryBuffer();
    const int64_t held = memory == nullptr ? 0 : memory->getSize() / recordLength;
    if (held != n) {
      Assert::fail(u"Tile (" + Strings::fromInt(tileIndex->getX()) + u"," +
                   Strings::fromInt(tileIndex->getY()) + u"," +
                   Strings::fromInt(tileIndex->getZ()) + u") holds " + Strings::fromLong(held) +
                   u" records, not " + Strings::fromLong(n));
    }
    // Copied in runs of whole records, as a tile file is read.
    const int perRun = std::max(1, OutputStreamBlockTile::kReadChunkSize / recordLength);
    if (*readBuffer == nullptr || (*readBuffer)->size() < perRun * recordLength) {
      delete *readBuffer;
      *readBuffer = nullptr;
      *readBuffer = new ABuffer(perRun * recordLength);
    }
    for (int64_t done = 0; done < n;) {
      const int records = static_cast<int>(std::min<int64_t>(perRun, n - done));
      memory->copyOut(done * recordLength, (*readBuffer)->data(),
                      static_cast<size_t>(records) * static_cast<size_t>(recordLength));
      take(*readBuffer, 0, records);
      done += records;
    }
  } else {
    tile->flush();
    RecordFileReader in(storage_, tile->getFileName(), recordLength,
                        OutputStreamBlockTile::kReadChunkSize, readBuffer);
    for (int64_t done = 0; done < n;) {
      const int records = in.next(n - done);
      take(*readBuffer, 0, records);
      done += records;
    }
  }
  if (densityFilterLevel0_) cellMaker->appendKeptPoints(pointList);
}

}  // namespace halvorn_pointcloud_format_tzv
