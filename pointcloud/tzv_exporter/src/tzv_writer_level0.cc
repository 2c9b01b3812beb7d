// Level 0 of the TZV writer: the block files split into tiles and written as the level's parts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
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

// The working state of level 0, made when it starts and dropped when it ends.
struct TZVWriter::Level0State {
  Level0State() = default;
  Level0State(const Level0State&) = delete;
  Level0State& operator=(const Level0State&) = delete;
  ~Level0State() {
    for (int slot : usedSlots) delete tileSlots[static_cast<size_t>(slot)];
    delete readBuffer;
  }
  // Block and tile files are read through this buffer.
  ABuffer* readBuffer = nullptr;
  // The tile of each in-block key of the block in hand, and the keys in use.
  std::vector<OutputStreamBlockTile*> tileSlots;
  std::vector<int> usedSlots;
  // On several threads: the tile keys of a chunk of block records, the thread that appends the
  // records of each tile, and the buffer the next chunk is read into meanwhile.
  std::vector<uint16_t> splitKeys;
  std::vector<uint16_t> tileParts;
  std::unique_ptr<ABuffer> splitReadBuffer;
  // The per-thread state of the tasks that encode tiles.
  halvorn_system_runtime::ScratchPool<Level0Worker> workers;
};

void TZVWriter::ensureLevel0State() {
  if (level0_ == nullptr) level0_ = std::make_shared<Level0State>();
}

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
  writeLevelRecords(kLevel, attributeWriters, tileGrid_,
                    DirectoryRecord(pointsWritten.get(), tilesWritten.get(), blocksWritten.get()),
                    parts);
  if (blockBufferPool_ != nullptr) blockBufferPool_->release();
  level0_.reset();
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

// Routes the records of one block to the tiles of the writer's slots: the tile of a record is
// recomputed from its float offsets and held to the block.
class TZVWriter::TileRouter {
 public:
  TileRouter(TZVWriter* writer, OutputStreamBlock* block, const Grid* tileGrid,
             int attributeByteCount)
      : w_(writer), block_(block), recordLength_(kRecordCoordinateBytes + attributeByteCount) {
    const GridIndex* index = block->getGridIndex();
    base_[0] = index->getX() * kTilesPerBlockSide;
    base_[1] = index->getY() * kTilesPerBlockSide;
    base_[2] = index->getZ() * kTilesPerBlockSide;
    const Coordinate* origin = block->getOrigin();
    const Coordinate* p0 = tileGrid->getOrigin();
    const Coordinate* size = tileGrid->getCellSize();
    origin_[0] = origin->getX(), origin_[1] = origin->getY(), origin_[2] = origin->getZ();
    p0_[0] = p0->getX(), p0_[1] = p0->getY(), p0_[2] = p0->getZ();
    size_[0] = size->getX(), size_[1] = size->getY(), size_[2] = size->getZ();
  }

  int recordLength() const { return recordLength_; }

  int keyOf(const uint8_t* record) const {
    int l[3];
    for (int a = 0; a < 3; ++a) {
      l[a] = tileInBlock(static_cast<double>(floatAt(record + 4 * a)) + origin_[a], p0_[a],
                         size_[a], base_[a]);
    }
    return (l[0] * kTilesPerBlockSide + l[1]) * kTilesPerBlockSide + l[2];
  }

  // The tile of the key, made (with an empty buffer) when new; reports whether it was.
  OutputStreamBlockTile* tileOf(int key, bool* made) {
    OutputStreamBlockTile*& tile = w_->level0_->tileSlots[static_cast<size_t>(key)];
    *made = tile == nullptr;
    if (*made) {
      auto* index = new GridIndex(base_[0] + key / (kTilesPerBlockSide * kTilesPerBlockSide),
                                  base_[1] + key / kTilesPerBlockSide % kTilesPerBlockSide,
                                  base_[2] + key % kTilesPerBlockSide);
      w_->level0_->usedSlots.push_back(key);
      tile = new OutputStreamBlockTile(w_->storage_, tileFileName(block_->getFileName(), index),
                                       index, w_->blockBufferPool_);
    }
    return tile;
  }

  // A block that never spills, on every thread: the keys of a chunk first, then each thread
  // appends the records of its own tiles, in record order, while the next chunk is read.
  void routeOnThreads(RecordFileReader* in, int64_t count, WorkerPool& workers) {
    const int parts = workers.threads();
    if (w_->level0_->tileParts.empty()) w_->level0_->tileParts.assign(kTilesPerBlock, 0);
    std::unique_ptr<ABuffer>& second = w_->level0_->splitReadBuffer;
    if (second == nullptr || second->size() < in->chunkBytes()) {
      second = std::make_unique<ABuffer>(in->chunkBytes());
    }
    ABuffer* chunks[2] = {w_->level0_->readBuffer, second.get()};
    int held = count > 0 ? in->next(count) : 0;
    for (int64_t done = 0, c = 0; done < count; c ^= 1) {
      const int records = held;
      WorkerPool::Job ahead;
      if (done + records < count) {
        ABuffer* into = chunks[c ^ 1];
        ahead = workers.start([&, into] { held = in->nextInto(count - done - records, into); });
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
      routeChunk(chunks[c]->data(), records, parts, workers);
      ahead.wait();
      done += records;
    }
  }

  // A block of any size, on this thread: all tile buffers go to their files every
  // kTileSpillInterval records; true when they did.
  bool routeHere(RecordFileReader* in, int64_t count) {
    bool spilled = false;
    int64_t sinceSpill = 0;
    for (int64_t done = 0; done < count;) {
      const int records = in->next(count - done);
      const uint8_t* record = in->data();
      for (int r = 0; r < records; ++r, record += recordLength_) {
        bool made;
        OutputStreamBlockTile* tile = tileOf(keyOf(record), &made);
        tile->countPoint();
        tile->getOutputStream()->append(record, static_cast<size_t>(recordLength_));
        if (++sinceSpill == kTileSpillInterval) {
          sinceSpill = 0;
          std::vector<int>& used = w_->level0_->usedSlots;
          std::sort(used.begin(), used.end());
          log(u"Flushing " + Strings::fromInt(static_cast<int>(used.size())) +
              u" tile output buffers");
          for (int slot : used) w_->level0_->tileSlots[static_cast<size_t>(slot)]->flush();
          spilled = true;
        }
      }
      done += records;
    }
    return spilled;
  }

 private:
  void routeChunk(const uint8_t* data, int records, int parts, WorkerPool& workers) {
    std::vector<uint16_t>& keyList = w_->level0_->splitKeys;
    if (keyList.size() < static_cast<size_t>(records)) keyList.resize(records);
    uint16_t* keys = keyList.data();
    constexpr int kPerTask = 16384;
    workers.forEach(static_cast<size_t>((records + kPerTask - 1) / kPerTask), [&](size_t i) {
      const int from = static_cast<int>(i) * kPerTask;
      const int to = std::min(records, from + kPerTask);
      const uint8_t* record = data + static_cast<size_t>(from) * recordLength_;
      for (int r = from; r < to; ++r, record += recordLength_) {
        keys[r] = static_cast<uint16_t>(keyOf(record));
      }
    });
    // New tiles, with their buffers, are made here, and dealt to the threads in turn, so that
    // the tiles of a block spread over every thread whatever their shape.
    std::vector<uint16_t>& owner = w_->level0_->tileParts;
    for (int r = 0; r < records; ++r) {
      bool made;
      OutputStreamBlockTile* tile = tileOf(keys[r], &made);
      if (!made) continue;
      tile->getOutputStream();
      owner[keys[r]] = static_cast<uint16_t>(nextPart_);
      nextPart_ = nextPart_ + 1 == parts ? 0 : nextPart_ + 1;
    }
    std::vector<OutputStreamBlockTile*>& slots = w_->level0_->tileSlots;
    workers.forEach(static_cast<size_t>(parts), [&](size_t part) {
      const uint8_t* record = data;
      for (int r = 0; r < records; ++r, record += recordLength_) {
        if (owner[keys[r]] != part) continue;
        OutputStreamBlockTile* tile = slots[keys[r]];
        tile->countPoint();
        tile->getOutputStream()->append(record, static_cast<size_t>(recordLength_));
      }
    });
  }

  TZVWriter* w_;
  OutputStreamBlock* block_;
  int recordLength_;
  int base_[3];
  double origin_[3], p0_[3], size_[3];
  int nextPart_ = 0;
};

void TZVWriter::dropTileSlots() {
  for (int slot : level0_->usedSlots) {
    delete level0_->tileSlots[static_cast<size_t>(slot)];
    level0_->tileSlots[static_cast<size_t>(slot)] = nullptr;
  }
  level0_->usedSlots.clear();
}

AList<OutputStreamBlockTile*>* TZVWriter::splitBlockIntoTiles(int blockNumber,
                                                              OutputStreamBlock* block,
                                                              const Grid* tileGrid,
                                                              int attributeByteCount) {
  const int64_t count = block->getPointCount().value();
  if (count >= kTileSpillInterval) {
    log(u"Streaming " + Strings::fromLong(count) + u" block tile points to disk");
  }
  ensureLevel0State();
  if (level0_->tileSlots.empty()) level0_->tileSlots.assign(kTilesPerBlock, nullptr);
  // Tiles left in the slots by an earlier failure are dropped first.
  dropTileSlots();
  TileRouter router(this, block, tileGrid, attributeByteCount);
  bool spilled = false;
  try {
    RecordFileReader in(storage_, block->getFileName(), router.recordLength(),
                        kBlockReadChunkSize, &level0_->readBuffer);
    WorkerPool& workers = workerPool_ != nullptr ? *workerPool_ : WorkerPool::shared();
    if (count < kTileSpillInterval && workers.threads() > 1) {
      router.routeOnThreads(&in, count, workers);
    } else {
      spilled = router.routeHere(&in, count);
    }
  } catch (...) {
    dropTileSlots();
    throw;
  }
  return collectTiles(blockNumber, count, spilled);
}

AList<OutputStreamBlockTile*>* TZVWriter::collectTiles(int blockNumber, int64_t count,
                                                       bool spilled) {
  std::sort(level0_->usedSlots.begin(), level0_->usedSlots.end());
  auto tiles = std::make_unique<AList<OutputStreamBlockTile*>>();
  for (int slot : level0_->usedSlots) {
    tiles->add(level0_->tileSlots[static_cast<size_t>(slot)]);
    level0_->tileSlots[static_cast<size_t>(slot)] = nullptr;
  }
  level0_->usedSlots.clear();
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

void TZVWriter::writeTilesInMemory(AList<OutputStreamBlockTile*>* tiles, size_t* next,
                                   Level0Output* out) {
  WorkerPool& workers = workerPool_ != nullptr ? *workerPool_ : WorkerPool::shared();
  ensureLevel0State();
  // Runs of adjacent tiles of at least kLevel0ItemRecords records are read, thinned and encoded
  // at once, a bounded number of records in flight, and written in order.
  const int64_t inFlight =
      std::max<int64_t>(kLevel0WindowRecords, int64_t{2} * workers.threads() * kLevel0ItemRecords);
  halvorn_system_runtime::OrderedPipeline pipeline(&workers, 2 * static_cast<size_t>(workers.threads()),
                                                   inFlight);
  const std::vector<OutputStreamBlockTile*>& list = tiles->elements();
  for (size_t first = *next; first < list.size();) {
    size_t end = first;
    int64_t records = 0;
    while (end < list.size() && records < kLevel0ItemRecords) {
      records += list[end]->getPointCount().value();
      ++end;
    }
    // The tiles encoded, and what the first one that failed raised (the ones after it are
    // neither encoded nor written).
    struct Run {
      std::vector<Level0Tile> encoded;
      std::exception_ptr error;
    };
    auto run = std::make_shared<Run>();
    run->encoded.resize(end - first);
    pipeline.add(
        [this, &list, first, run, out] {
          auto worker = level0_->workers.lease();
          for (size_t j = 0; j < run->encoded.size(); ++j) {
            try {
              encodeTile(worker.get(), out->block, list[first + j], out->attributes,
                         out->attributeWriters, out->level, &run->encoded[j]);
            } catch (...) {
              run->error = std::current_exception();
              run->encoded.resize(j);
              return;
            }
          }
        },
        [this, &list, first, run, next, out] {
          for (size_t j = 0; j < run->encoded.size(); ++j) {
            OutputStreamBlockTile* tile = list[first + j];
            writeEncodedTile(tile, &run->encoded[j], out);
            run->encoded[j] = Level0Tile();
            tile->deleteFile();
            delete tile;
            ++*next;
          }
          if (run->error) std::rethrow_exception(run->error);
        },
        std::max<int64_t>(1, records));
    first = end;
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

namespace {

// "Tile (x,y,z)"
String tileText(const GridIndex* tile) {
  return u"Tile (" + Strings::fromInt(tile->getX()) + u"," + Strings::fromInt(tile->getY()) + u"," +
         Strings::fromInt(tile->getZ()) + u")";
}

// Where each attribute writer's value lies in a record, its width and its type.
struct RecordSlots {
  RecordSlots(AList<PointAttribute*>* attributes, AList<EmbeddedAttributeWriter*>* attributeWriters) {
    const auto& list = attributes->elements();
    std::vector<int> offsets(list.size() + 1, TZVWriter::kRecordCoordinateBytes);
    for (size_t i = 0; i < list.size(); ++i) offsets[i + 1] = offsets[i] + list[i]->getTypeByteSize();
    recordLength = offsets[list.size()];
    for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
      const int slot = writer->getAttributeIndex();
      const PointAttribute* attribute = list.at(static_cast<size_t>(slot));
      offset.push_back(offsets[static_cast<size_t>(slot)]);
      width.push_back(attribute->getTypeByteSize());
      type.push_back(attribute->getType());
    }
  }
  int recordLength;
  std::vector<int> offset, width, type;
};

// Lengths of the runs of kept and dropped records, alternating, kept first.
class RunCounter {
 public:
  explicit RunCounter(std::vector<int>* runs) : runs_(runs) {}
  void count(bool keep) {
    if (keep != keeping_) {
      runs_->push_back(run_);
      run_ = 0;
      keeping_ = keep;
    }
    ++run_;
  }
  void end() { runs_->push_back(run_); }

 private:
  std::vector<int>* runs_;
  bool keeping_ = true;
  int run_ = 0;
};

}  // namespace

void TZVWriter::encodeTile(Level0Worker* worker, OutputStreamBlock* block,
                           OutputStreamBlockTile* tile, AList<PointAttribute*>* attributes,
                           AList<EmbeddedAttributeWriter*>* attributeWriters, int,
                           Level0Tile* out) {
  const GridIndex* tileIndex = tile->getGridIndex();
  const int64_t n = tile->getPointCount().value();
  if (!densityFilterLevel0_ && n > INT32_MAX) {
    Assert::fail(tileText(tileIndex) + u" holds " + Strings::fromLong(n) +
                 u" points, more than a tile can store");
  }
  CellMaker& cellMaker = worker->cellMaker;
  if (densityFilterLevel0_) cellMaker.reset(tileGrid_, tileIndex);
  const Coordinate* origin = block->getOrigin();
  const double o[3] = {origin->getX(), origin->getY(), origin->getZ()};
  const Coordinate* p0 = tileGrid_->getOrigin();
  const Coordinate* size = tileGrid_->getCellSize();
  const double p[3] = {p0->getX(), p0->getY(), p0->getZ()};
  const double c[3] = {size->getX(), size->getY(), size->getZ()};
  const int g[3] = {tileIndex->getX(), tileIndex->getY(), tileIndex->getZ()};
  const RecordSlots slots(attributes, attributeWriters);
  const int recordLength = slots.recordLength;
  worker->packed.resize(slots.offset.size());
  for (auto& packed : worker->packed) packed.clear();
  BlockMemoryBuffer* memory = tile->getMemoryBuffer();
  const int64_t held = memory == nullptr ? 0 : memory->getSize() / recordLength;
  if (held != n) {
    Assert::fail(tileText(tileIndex) + u" holds " + Strings::fromLong(held) + u" records, not " +
                 Strings::fromLong(n));
  }
  out->geometry = std::make_unique<ABuffer>(static_cast<int>(6 * std::max<int64_t>(n, 1)));
  uint8_t* geometry = out->geometry->data();
  int kept = 0;
  RunCounter runs(&out->runs);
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
      double xyz[3];
      for (int a = 0; a < 3; ++a) xyz[a] = static_cast<double>(floatAt(at + 4 * a)) + o[a];
      int q[3];
      if (densityFilterLevel0_) {
        if (!cellMaker.takeCell(cellMaker.cellOfPosition(xyz[0], xyz[1], xyz[2], q))) {
          runs.count(false);
          continue;
        }
      } else {
        for (int a = 0; a < 3; ++a) q[a] = quantize(xyz[a], p[a], c[a], g[a]);
      }
      runs.count(true);
      for (int v : q) {
        *geometry++ = static_cast<uint8_t>(v);
        *geometry++ = static_cast<uint8_t>(v >> 8);
      }
      for (size_t a = 0; a < slots.offset.size(); ++a) {
        const uint8_t* value = at + slots.offset[a];
        worker->packed[a].insert(worker->packed[a].end(), value, value + slots.width[a]);
      }
      ++kept;
    }
    done += records;
  }
  runs.end();
  out->kept = kept;
  if (kept > 0) encodeKeptValues(worker, attributeWriters, slots.type, out);
}

void TZVWriter::encodeKeptValues(Level0Worker* worker,
                                 AList<EmbeddedAttributeWriter*>* attributeWriters,
                                 const std::vector<int>& types, Level0Tile* out) {
  const auto& writers = attributeWriters->elements();
  out->values.resize(writers.size());
  out->minimum.resize(writers.size());
  out->maximum.resize(writers.size());
  for (size_t a = 0; a < writers.size(); ++a) {
    out->minimum[a] = std::make_unique<AttributeValue>();
    out->maximum[a] = std::make_unique<AttributeValue>();
    out->values[a].reset(writers[a]->encodeStoredValues(worker->packed[a].data(), types[a],
                                                        out->kept, &worker->scratch,
                                                        out->minimum[a].get(),
                                                        out->maximum[a].get()));
  }
}

void TZVWriter::readTilePoints(OutputStreamBlock* block, const Grid* tileGrid,
                               OutputStreamBlockTile* tile, const GridIndex* tileIndex,
                               AList<CloudPoint*>* pointList, CloudPointRecycler* pointPool,
                               AList<PointAttribute*>* attributes) {
  CellMaker* cellMaker = cellMaker_;
  ensureLevel0State();
  ABuffer** readBuffer = &level0_->readBuffer;
  const int64_t n = tile->getPointCount().value();
  if (n >= kTileSpillInterval) {
    log(tileText(tileIndex) + u" contains " + Strings::fromLong(n) + u" points");
  }
  if (!densityFilterLevel0_ && n > INT32_MAX) {
    Assert::fail(tileText(tileIndex) + u" holds " + Strings::fromLong(n) +
                 u" points, more than a tile can store");
  }
  if (densityFilterLevel0_) cellMaker->reset(tileGrid, tileIndex);
  const Coordinate* origin = block->getOrigin();
  const double ox = origin->getX(), oy = origin->getY(), oz = origin->getZ();
  const auto& list = attributes->elements();
  int recordLength = kRecordCoordinateBytes;
  for (PointAttribute* attribute : list) recordLength += attribute->getTypeByteSize();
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
      Assert::fail(tileText(tileIndex) + u" holds " + Strings::fromLong(held) + u" records, not " +
                   Strings::fromLong(n));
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
