// Level 0 of the TZV writer: the block files split into tiles and written as the level's parts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <new>

#include "halvorn_pointcloud_format_tzv/level_records.h"
#include "halvorn_pointcloud_format_tzv/tile_geometry.h"
#include "halvorn_pointcloud_format_tzv/tzv_level0.h"
#include "halvorn_pointcloud_format_tzv/tzv_parts.h"
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "halvorn_system_runtime/checks.h"
#include "halvorn_system_runtime/console.h"
#include "halvorn_system_runtime/ordered_pipeline.h"
#include "halvorn_system_runtime/worker_pool.h"
#include "platform/large_memory.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Assert;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::WorkerPool;

namespace {

const String kModule = u"TZVWriter";
constexpr int kLevel = 0;
constexpr int kSide = TZVWriter::kTilesPerBlockSide;
constexpr int kTilesPerBlock = kSide * kSide * kSide;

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
  if (local > kSide - 1) return kSide - 1;
  return static_cast<int>(local);
}

// "Tile (x,y,z)"
String tileText(const GridIndex* tile) {
  return u"Tile (" + Strings::fromInt(tile->getX()) + u"," + Strings::fromInt(tile->getY()) + u"," +
         Strings::fromInt(tile->getZ()) + u")";
}

// Raises unless the tile's memory buffer holds its n records.
BlockMemoryBuffer* heldRecords(OutputStreamBlockTile* tile, int64_t n, int recordLength) {
  BlockMemoryBuffer* memory = tile->getMemoryBuffer();
  const int64_t held = memory == nullptr ? 0 : memory->getSize() / recordLength;
  if (held != n) {
    Assert::fail(tileText(tile->getGridIndex()) + u" holds " + Strings::fromLong(held) +
                 u" records, not " + Strings::fromLong(n));
  }
  return memory;
}

// Reads a file of fixed-length records in chunks of whole records into a reused buffer.
class RecordFileReader {
 public:
  RecordFileReader(FileStorage* storage, const String& fileName, int recordLength,
                   int chunkSize, std::unique_ptr<ABuffer>* buffer)
      : storage_(storage), fileName_(fileName), recordLength_(recordLength) {
    length_ = storage->getFileLength(fileName).value();
    if (length_ < 0) {
      Assert::fail(u"Cannot read from file '" + fileName + u"' (negative file length)");
    }
    chunkBytes_ = std::max(1, chunkSize / recordLength) * recordLength;
    // Every chunk is read whole before its bytes are looked at.
    if (*buffer == nullptr || (*buffer)->size() < chunkBytes_) {
      buffer->reset();
      *buffer = std::make_unique<ABuffer>(chunkBytes_, ABuffer::Unfilled{});
    }
    buffer_ = buffer->get();
  }

  // Loads the next records, at most `records`; returns how many the buffer now holds (from
  // byte 0). Raises when the file ends inside them.
  int next(int64_t records) {
    const int64_t wanted =
        std::min<int64_t>(records, static_cast<int64_t>(chunkBytes_ / recordLength_));
    const int bytes = static_cast<int>(wanted * recordLength_);
    if (bytes <= 0) return 0;
    const int got = storage_->readFilePartInto(fileName_, ALong(position_), bytes, buffer_, 0);
    if (got != bytes) {
      Assert::fail(u"File '" + fileName_ + u"' of " + Strings::fromLong(length_) +
                   u" bytes ends inside its record " +
                   Strings::fromLong(position_ / recordLength_ + got / recordLength_ + 1));
    }
    position_ += bytes;
    return static_cast<int>(wanted);
  }

  // The next records read are those from this one on.
  void startAt(int64_t record) { position_ = record * recordLength_; }
  const uint8_t* data() const { return buffer_->data(); }
  ABuffer* buffer() const { return buffer_; }

 private:
  FileStorage* storage_;
  String fileName_;
  int recordLength_;
  int64_t length_ = 0;
  int chunkBytes_ = 0;
  int64_t position_ = 0;
  ABuffer* buffer_ = nullptr;
};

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

// Copies one record of `length` bytes (12 at least), writing no byte outside it.
inline void copyRecord(uint8_t* to, const uint8_t* from, int length) {
  if (length <= 16) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + length - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + length - 8, &b, 8);
  } else if (length <= 32) {
    uint8_t a[16], b[16];
    std::memcpy(a, from, 16);
    std::memcpy(b, from + length - 16, 16);
    std::memcpy(to, a, 16);
    std::memcpy(to + length - 16, b, 16);
  } else {
    std::memcpy(to, from, static_cast<size_t>(length));
  }
}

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

// What one task of level 0 reads and thins a tile with.
struct Level0Writer::Worker {
  Worker() : cellMaker(TZVWriter::kCellsPerTileSide) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  CellMaker cellMaker;
  std::unique_ptr<ABuffer> readBuffer;
  // The kept values of each attribute writer, packed (the bytes past the kept ones are stale).
  std::vector<std::vector<uint8_t>> packed;
  AttributeValue scratch;
};

// What one tile of level 0 gives, ready to be written.
struct Level0Writer::EncodedTile {
  int kept = 0;
  std::unique_ptr<ABuffer> geometry;
  // Per attribute writer: the encoded values and the tile's range.
  std::vector<std::unique_ptr<ABuffer>> values;
  std::vector<std::unique_ptr<AttributeValue>> minimum, maximum;
  // Lengths of the runs of kept and dropped records, alternating, kept first.
  std::vector<int> runs;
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
  Level0Writer level0(this, attributes, attributeByteCount, attributeWriters, pointPool);
  level0.write(pointList, parts, listener);
}

Level0Writer::Level0Writer(TZVWriter* writer, AList<PointAttribute*>* attributes,
                           int attributeByteCount,
                           AList<EmbeddedAttributeWriter*>* attributeWriters,
                           CloudPointRecycler* pointPool)
    : writer_(writer),
      attributes_(attributes),
      attributeByteCount_(attributeByteCount),
      attributeWriters_(attributeWriters),
      pointPool_(pointPool),
      workers_(&writer->workers()),
      filter_(writer->densityFilterLevel0_),
      tileGrid_(writer->getTileGrid()) {}

Level0Writer::~Level0Writer() { dropTileSlots(); }

void Level0Writer::write(AList<CloudPoint*>* pointList, AList<ContainerFilePart*>* parts,
                         ProgressListener* listener) {
  log(u"Writing level " + Strings::fromInt(kLevel));
  log(u"Density filter? " + Strings::fromBoolean(filter_));
  for (EmbeddedAttributeWriter* writer : attributeWriters_->elements()) {
    writer->beginLevel(writer_->getStorage(), kLevel);
  }
  StringMap<OutputStreamBlock>* blockMap = writer_->blockMap_;
  const int blockCount = blockMap->size();
  int task = 0;
  if (listener != nullptr) {
    task = listener->beginTask(u"Writing target file", 0.0, static_cast<double>(blockCount));
  }
  begin();
  const std::vector<String> keys = blockMap->keys();
  for (const String& key : keys) {
    const int64_t count = blockMap->get(key)->getPointCount().value();
    if (count < writer_->getTileSpillInterval()) largestHeld_ = std::max(largestHeld_, count);
  }
  for (size_t k = 0; k < keys.size(); ++k) {
    const int i = static_cast<int>(k) + 1;
    if (i % 10 == 0) {
      log(u"Writing block " + Strings::fromInt(i) + u" of " + Strings::fromInt(blockCount) +
          u" (at point " + pointsWritten_.toString() + u")");
    }
    OutputStreamBlock* block = blockMap->get(keys[k]);
    writeBlock(block, pointList);
    largestBlock_ = ALong::max(largestBlock_, block->getPointCount());
    deleteBlockFile(block->getFileName());
    if (listener != nullptr) {
      listener->setProgress(task, static_cast<double>(blocksWritten_), u"Writing level ");
      if (listener->isCancelled(task)) break;
    }
  }
  end(parts);
}

void Level0Writer::deleteBlockFile(const String& fileName) {
  FileStorage* storage = writer_->getStorage();
  if (!storage->allowsConcurrentReads()) {
    storage->deleteFile(fileName);
    return;
  }
  // Freeing a file's cached pages takes a while: it goes on beside the next block.
  deletes_.push_back(workers_->start([storage, fileName] { storage->deleteFile(fileName); }));
}

void Level0Writer::begin() {
  geometryData_.reset(writer_->createPartStream(levelPartName(kLevel, kGeometryDataSuffix),
                                                TZVWriter::kGeometryDataBufferSize));
  tileDirectory_.reset(writer_->createPartStream(levelPartName(kLevel, kTileDirectorySuffix),
                                                 TZVWriter::kDirectoryBufferSize));
  blockDirectory_.reset(writer_->createPartStream(levelPartName(kLevel, kBlockDirectorySuffix),
                                                  TZVWriter::kDirectoryBufferSize));
}

void Level0Writer::end(AList<ContainerFilePart*>* parts) {
  for (WorkerPool::Job& job : deletes_) job.wait();
  deletes_.clear();
  writer_->closeAndAddPart(blockDirectory_.release(), levelPartName(kLevel, kBlockDirectorySuffix),
                           parts);
  writer_->closeAndAddPart(tileDirectory_.release(), levelPartName(kLevel, kTileDirectorySuffix),
                           parts);
  writer_->closeAndAddPart(geometryData_.release(), levelPartName(kLevel, kGeometryDataSuffix),
                           parts);
  writer_->writeLevelRecords(kLevel, attributeWriters_, tileGrid_,
                             DirectoryRecord(pointsWritten_, tilesWritten_, blocksWritten_), parts);
  if (writer_->blockBufferPool_ != nullptr) writer_->blockBufferPool_->release();
  log(u"Level0 had " + writer_->getPointCount().toString() + u" original points");
  log(u"Level0 has " + Strings::fromInt(blocksWritten_) + u" blocks");
  log(u"Level0 has " + Strings::fromInt(tilesWritten_) + u" tiles");
  log(u"Level0 has " + pointsWritten_.toString() + u" remaining points");
  log(u"Largest block has " + largestBlock_.toString() + u" points");
  log(u"Largest tile has " + Strings::fromInt(largestTile_) + u" points");
  log(u"Level0 bounds are " + writer_->bounds_->toString());
}

void Level0Writer::writeBlock(OutputStreamBlock* block, AList<CloudPoint*>* pointList) {
  const int blockNumber = blocksWritten_;
  std::unique_ptr<AList<OutputStreamBlockTile*>> tiles(splitBlockIntoTiles(block));
  const std::vector<OutputStreamBlockTile*>& list = tiles->elements();
  // The tiles not yet done, deleted whatever happens.
  size_t next = 0;
  struct Owned {
    const std::vector<OutputStreamBlockTile*>& list;
    size_t* next;
    ~Owned() {
      for (size_t t = *next; t < list.size(); ++t) delete list[t];
    }
  } owned{list, &next};
  tilesInBlock_ = 0;
  blockPoints_ = ALong(0);
  for (EmbeddedAttributeWriter* writer : attributeWriters_->elements()) {
    writer->beginBlock(kLevel, blockNumber);
  }
  bool spilled = false;
  for (OutputStreamBlockTile* tile : list) spilled = spilled || tile->isFlushed();
  if (!spilled) writeTilesInMemory(block, list, &next);
  for (; next < list.size(); ++next) {
    writeTileFromFile(block, list[next], pointList);
    delete list[next];
  }
  if (tilesInBlock_ > 0) {
    for (EmbeddedAttributeWriter* writer : attributeWriters_->elements()) {
      writer->endBlock(kLevel, blockNumber);
    }
    const BlockIndex record(kLevel, blockNumber, block->getGridIndex()->copy(), 0, tilesInBlock_,
                            ALong(0), blockPoints_);
    record.write(blockDirectory_.get());
    ++blocksWritten_;
  }
}

void Level0Writer::writeTileFromFile(OutputStreamBlock* block, OutputStreamBlockTile* tile,
                                     AList<CloudPoint*>* pointList) {
  auto recycle = [&] {
    for (CloudPoint* point : pointList->elements()) pointPool_->recycle(point);
    while (pointList->size() > 0) pointList->removeAt(pointList->size() - 1);
  };
  try {
    readTilePoints(block, tile, pointList);
    const int n = pointList->size();
    if (n > 0) {
      writeTileGeometry(geometryData_.get(), tileGrid_, tile->getGridIndex(), pointList, n,
                        kLevel);
      for (EmbeddedAttributeWriter* writer : attributeWriters_->elements()) {
        writer->writeTile(kLevel, blocksWritten_, tilesWritten_, pointList, n);
      }
      countTile(tile->getGridIndex(), n);
    }
  } catch (...) {
    recycle();
    throw;
  }
  recycle();
  tile->deleteFile();
}

void Level0Writer::countTile(const GridIndex* tileIndex, int n) {
  const TileIndex record(kLevel, tilesWritten_, tileIndex->copy(), pointsWritten_, n);
  record.write(tileDirectory_.get());
  ++tilesInBlock_;
  blockPoints_ = blockPoints_.addInt(n);
  ++tilesWritten_;
  pointsWritten_ = pointsWritten_.addInt(n);
  largestTile_ = std::max(largestTile_, n);
}

// Routes the records of one block to the tiles of the writer's slots: the tile of a record is
// recomputed from its float offsets and held to the block.
class Level0Writer::TileRouter {
 public:
  TileRouter(Level0Writer* level0, OutputStreamBlock* block)
      : l0_(level0),
        block_(block),
        recordLength_(TZVWriter::kRecordCoordinateBytes + level0->attributeByteCount_) {
    const GridIndex* index = block->getGridIndex();
    base_[0] = index->getX() * kSide;
    base_[1] = index->getY() * kSide;
    base_[2] = index->getZ() * kSide;
    const Coordinate* origin = block->getOrigin();
    const Coordinate* p0 = level0->tileGrid_->getOrigin();
    const Coordinate* size = level0->tileGrid_->getCellSize();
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
    return (l[0] * kSide + l[1]) * kSide + l[2];
  }

  // The tile of the key, made (with an empty buffer) when new; reports whether it was.
  OutputStreamBlockTile* tileOf(int key, bool* made) {
    OutputStreamBlockTile*& tile = l0_->tileSlots_[static_cast<size_t>(key)];
    *made = tile == nullptr;
    if (*made) {
      auto* index = new GridIndex(base_[0] + key / (kSide * kSide), base_[1] + key / kSide % kSide,
                                  base_[2] + key % kSide);
      l0_->usedSlots_.push_back(key);
      tile = new OutputStreamBlockTile(l0_->writer_->getStorage(),
                                       TZVWriter::tileFileName(block_->getFileName(), index),
                                       index, l0_->writer_->blockBufferPool_);
    }
    return tile;
  }

  // A block that never spills, on several threads: its records sorted by tile into one buffer
  // (the writer's), each tile's in record order. Each thread takes a range of the block's
  // records: it finds their keys and counts them, and once every tile's place is known it reads
  // its range again and copies each record to its place. The tiles are made in key order and
  // hold no buffer. The reads take turns under one lock unless the storage allows concurrent
  // reads.
  void sortInRanges(int64_t count) {
    WorkerPool& workers = *l0_->workers_;
    const size_t ranges = static_cast<size_t>(
        std::clamp<int64_t>(count / kPerTask, 1, workers.threads()));
    auto& keys = l0_->splitKeys_;
    if (keys.size() < static_cast<size_t>(count)) {
      keys.resize(static_cast<size_t>(std::max(count, l0_->largestHeld_)));
    }
    std::vector<uint32_t>& counts = l0_->rangeCounts_;
    counts.assign(ranges * kTilesPerBlock, 0);
    if (l0_->rangeBuffers_.size() < ranges) l0_->rangeBuffers_.resize(ranges);
    FileStorage* storage = l0_->writer_->getStorage();
    const String fileName = block_->getFileName();
    std::mutex storageLock;
    auto readLock = [&] {
      return storage->allowsConcurrentReads() ? std::unique_lock<std::mutex>()
                                              : std::unique_lock<std::mutex>(storageLock);
    };
    // Calls take(record index, record) for each record of the range, in order.
    auto eachRecord = [&](size_t p, const auto& take) {
      const int64_t from = count * static_cast<int64_t>(p) / static_cast<int64_t>(ranges);
      const int64_t to = count * static_cast<int64_t>(p + 1) / static_cast<int64_t>(ranges);
      std::optional<RecordFileReader> in;
      {
        auto held = readLock();
        in.emplace(storage, fileName, recordLength_, kRangeChunkSize, &l0_->rangeBuffers_[p]);
      }
      in->startAt(from);
      for (int64_t r = from; r < to;) {
        int records;
        {
          auto held = readLock();
          records = in->next(to - r);
        }
        const uint8_t* record = in->data();
        for (int i = 0; i < records; ++i, record += recordLength_) take(r + i, record);
        r += records;
      }
    };
    workers.forEach(ranges, [&](size_t p) {
      uint32_t* counted = counts.data() + p * kTilesPerBlock;
      eachRecord(p, [&](int64_t r, const uint8_t* record) {
        const int key = keyOf(record);
        keys[static_cast<size_t>(r)] = static_cast<uint16_t>(key);
        ++counted[key];
      });
    });
    // Each tile's records follow those of the tiles of lower keys; within a tile, each range's
    // follow those of the ranges before it.
    std::vector<int64_t> next(kTilesPerBlock, 0);
    for (size_t p = 0; p < ranges; ++p) {
      const uint32_t* counted = counts.data() + p * kTilesPerBlock;
      for (int key = 0; key < kTilesPerBlock; ++key) next[static_cast<size_t>(key)] += counted[key];
    }
    l0_->tileStarts_.clear();
    int64_t at = 0;
    for (int key = 0; key < kTilesPerBlock; ++key) {
      const int64_t n = next[static_cast<size_t>(key)];
      next[static_cast<size_t>(key)] = at;
      if (n == 0) continue;
      bool made;
      tileOf(key, &made)->countPoints(n);
      l0_->tileStarts_.push_back(at);
      at += n;
    }
    for (size_t p = 0; p < ranges; ++p) {
      uint32_t* counted = counts.data() + p * kTilesPerBlock;
      for (int key = 0; key < kTilesPerBlock; ++key) {
        const uint32_t n = counted[key];
        counted[key] = static_cast<uint32_t>(next[static_cast<size_t>(key)]);
        next[static_cast<size_t>(key)] += n;
      }
    }
    // Made once, for the largest block held in memory: fresh memory costs more than sorting.
    uint8_t* sorted = l0_->sortedRecords_.reserve(
        static_cast<size_t>(std::max(count, l0_->largestHeld_)) *
        static_cast<size_t>(recordLength_));
    workers.forEach(ranges, [&](size_t p) {
      uint32_t* place = counts.data() + p * kTilesPerBlock;
      eachRecord(p, [&](int64_t r, const uint8_t* record) {
        const uint32_t to = place[keys[static_cast<size_t>(r)]]++;
        copyRecord(sorted + static_cast<size_t>(to) * static_cast<size_t>(recordLength_), record,
                   recordLength_);
      });
    });
    l0_->sorted_ = true;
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
        if (++sinceSpill == l0_->writer_->getTileSpillInterval()) {
          sinceSpill = 0;
          spillTiles();
          spilled = true;
        }
      }
      done += records;
    }
    return spilled;
  }

 private:
  static constexpr int kPerTask = 16384;
  // Each range of a sorted block is read in pieces of this size.
  static constexpr int kRangeChunkSize = 262144;

  void spillTiles() {
    std::vector<int>& used = l0_->usedSlots_;
    std::sort(used.begin(), used.end());
    log(u"Flushing " + Strings::fromInt(static_cast<int>(used.size())) + u" tile output buffers");
    for (int slot : used) l0_->tileSlots_[static_cast<size_t>(slot)]->flush();
  }

  Level0Writer* l0_;
  OutputStreamBlock* block_;
  int recordLength_;
  int base_[3];
  double origin_[3], p0_[3], size_[3];
};

void Level0Writer::dropTileSlots() {
  for (int slot : usedSlots_) {
    delete tileSlots_[static_cast<size_t>(slot)];
    tileSlots_[static_cast<size_t>(slot)] = nullptr;
  }
  usedSlots_.clear();
}

AList<OutputStreamBlockTile*>* Level0Writer::splitBlockIntoTiles(OutputStreamBlock* block) {
  const int64_t count = block->getPointCount().value();
  if (count >= writer_->getTileSpillInterval()) {
    log(u"Streaming " + Strings::fromLong(count) + u" block tile points to disk");
  }
  if (tileSlots_.empty()) tileSlots_.assign(kTilesPerBlock, nullptr);
  // Tiles left in the slots by an earlier failure are dropped first.
  dropTileSlots();
  sorted_ = false;
  TileRouter router(this, block);
  bool spilled = false;
  try {
    if (count < writer_->getTileSpillInterval() && workers_->threads() > 1) {
      router.sortInRanges(count);
    } else {
      RecordFileReader in(writer_->getStorage(), block->getFileName(), router.recordLength(),
                          TZVWriter::kBlockReadChunkSize, &readBuffer_);
      spilled = router.routeHere(&in, count);
    }
  } catch (...) {
    dropTileSlots();
    throw;
  }
  return collectTiles(count, spilled);
}

AList<OutputStreamBlockTile*>* Level0Writer::collectTiles(int64_t count, bool spilled) {
  std::sort(usedSlots_.begin(), usedSlots_.end());
  auto tiles = std::make_unique<AList<OutputStreamBlockTile*>>();
  for (int slot : usedSlots_) {
    tiles->add(tileSlots_[static_cast<size_t>(slot)]);
    tileSlots_[static_cast<size_t>(slot)] = nullptr;
  }
  usedSlots_.clear();
  try {
    int64_t sum = 0, memory = 0, largest = 0;
    const int64_t recordLength = TZVWriter::kRecordCoordinateBytes + attributeByteCount_;
    for (OutputStreamBlockTile* tile : tiles->elements()) {
      if (spilled) tile->flush();
      const int64_t n = tile->getPointCount().value();
      sum += n;
      // A sorted tile's records count as the buffer they would have filled.
      memory += sorted_ ? BlockMemoryBuffer::capacityFor(n * recordLength) : tile->getMemorySize();
      largest = std::max(largest, n);
    }
    log(u"Processing block " + Strings::fromInt(blocksWritten_) + u", points " +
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

void Level0Writer::writeTilesInMemory(OutputStreamBlock* block,
                                      const std::vector<OutputStreamBlockTile*>& list,
                                      size_t* next) {
  // Runs of adjacent tiles of at least kItemRecords records are read, thinned and encoded at
  // once, a bounded number of records in flight, and written in order.
  const int threads = workers_->threads();
  const int64_t inFlight =
      std::max<int64_t>(kWindowRecords, int64_t{2} * threads * kItemRecords);
  halvorn_system_runtime::OrderedPipeline pipeline(workers_, 2 * static_cast<size_t>(threads),
                                                   inFlight);
  for (size_t first = *next; first < list.size();) {
    size_t end = first;
    int64_t records = 0;
    while (end < list.size() && records < kItemRecords) {
      records += list[end]->getPointCount().value();
      ++end;
    }
    // The tiles encoded: when one fails, those before it (its error is raised once they are
    // written; the ones after it are neither encoded nor written).
    auto encoded = std::make_shared<std::vector<EncodedTile>>(end - first);
    pipeline.add(
        [this, block, &list, first, encoded] {
          auto worker = scratch_.lease();
          for (size_t j = 0; j < encoded->size(); ++j) {
            try {
              encodeTile(worker.get(), block, list[first + j], sortedRecordsOf(first + j),
                         &(*encoded)[j]);
            } catch (...) {
              encoded->resize(j);
              throw;
            }
          }
        },
        [this, &list, first, encoded, next] {
          for (size_t j = 0; j < encoded->size(); ++j) {
            OutputStreamBlockTile* tile = list[first + j];
            writeEncodedTile(tile, &(*encoded)[j]);
            (*encoded)[j] = EncodedTile();
            tile->deleteFile();
            delete tile;
            ++*next;
          }
        },
        std::max<int64_t>(1, records));
    first = end;
  }
  pipeline.drain();
}

void Level0Writer::writeEncodedTile(OutputStreamBlockTile* tile, EncodedTile* encoded) {
  const int n = encoded->kept;
  if (n > 0) {
    geometryData_->writeRange(encoded->geometry.get(), 0, 6 * n);
    const auto& writers = attributeWriters_->elements();
    for (size_t a = 0; a < writers.size(); ++a) {
      writers[a]->writeEncodedTile(encoded->values[a].get(), encoded->minimum[a].get(),
                                   encoded->maximum[a].get());
    }
    countTile(tile->getGridIndex(), n);
  }
  lendTilePoints(encoded->runs, n);
}

void Level0Writer::lendTilePoints(const std::vector<int>& runs, int kept) {
  // Reading a tile point by point takes a point for each record; one the filter drops goes back
  // at once, the kept ones when the tile is done. The pool's size and count after that, worked
  // out run by run.
  if (runs.size() <= 1) {
    pointPool_->lendAndTakeBack(kept);
    return;
  }
  const int64_t before = pointPool_->getPoolSize();
  int64_t pooled = before, reused = 0, held = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    const int64_t run = runs[r];
    if (r % 2 == 0) {
      const int64_t taken = std::min(run, pooled);
      reused += taken;
      pooled -= taken;
      held += run;
    } else if (run > 0) {
      // The first of a run finds an empty pool and makes the point that the others reuse.
      reused += pooled > 0 ? run : run - 1;
      pooled = std::max<int64_t>(pooled, 1);
    }
  }
  // The held points come back at the end as far as the pool has room: the pool never ends a
  // tile smaller than it began, so new points fill it up to that size (or until it is full).
  // Taking pooled points and giving them back again is a lending, which counts the reuses.
  for (int64_t i = before; i < pooled + held; ++i) {
    pointPool_->recycle(CloudPoint::create(attributes_));
    if (pointPool_->getPoolSize() <= i) break;
  }
  while (reused > 0) {
    const int64_t n = std::min<int64_t>(reused, pointPool_->getPoolSize());
    if (n <= 0) break;
    pointPool_->lendAndTakeBack(static_cast<int>(n));
    reused -= n;
  }
}

ABuffer* Level0Writer::readBufferOf(std::unique_ptr<ABuffer>* buffer, int bytes) {
  // Each chunk is copied in whole before it is read.
  if (*buffer == nullptr || (*buffer)->size() < bytes) {
    buffer->reset();
    *buffer = std::make_unique<ABuffer>(bytes, ABuffer::Unfilled{});
  }
  return buffer->get();
}

Level0Writer::SortedRecords::~SortedRecords() { platform::FreeLargeArray(bytes_, size_); }

uint8_t* Level0Writer::SortedRecords::reserve(size_t bytes) {
  bytes = std::max<size_t>(bytes, 1);
  if (bytes <= size_ && bytes_ != nullptr) return bytes_;
  platform::FreeLargeArray(bytes_, size_);
  bytes_ = nullptr;
  size_ = 0;
  bytes_ = static_cast<uint8_t*>(platform::AllocateLargeArray(bytes));
  if (bytes_ == nullptr) throw std::bad_alloc();
  size_ = bytes;
  return bytes_;
}

const uint8_t* Level0Writer::sortedRecordsOf(size_t n) const {
  if (!sorted_) return nullptr;
  return sortedRecords_.data() +
         static_cast<size_t>(tileStarts_[n]) *
             static_cast<size_t>(TZVWriter::kRecordCoordinateBytes + attributeByteCount_);
}

void Level0Writer::encodeTile(Worker* worker, OutputStreamBlock* block,
                              OutputStreamBlockTile* tile, const uint8_t* records,
                              EncodedTile* out) const {
  const GridIndex* tileIndex = tile->getGridIndex();
  const int64_t n = tile->getPointCount().value();
  if (!filter_ && n > INT32_MAX) {
    Assert::fail(tileText(tileIndex) + u" holds " + Strings::fromLong(n) +
                 u" points, more than a tile can store");
  }
  CellMaker& cellMaker = worker->cellMaker;
  if (filter_) cellMaker.reset(tileGrid_, tileIndex);
  const Coordinate* origin = block->getOrigin();
  const double o[3] = {origin->getX(), origin->getY(), origin->getZ()};
  const Coordinate* p0 = tileGrid_->getOrigin();
  const Coordinate* size = tileGrid_->getCellSize();
  const double p[3] = {p0->getX(), p0->getY(), p0->getZ()};
  const double c[3] = {size->getX(), size->getY(), size->getZ()};
  const int g[3] = {tileIndex->getX(), tileIndex->getY(), tileIndex->getZ()};
  const RecordSlots slots(attributes_, attributeWriters_);
  const int recordLength = slots.recordLength;
  const size_t values = slots.offset.size();
  BlockMemoryBuffer* memory = records == nullptr ? heldRecords(tile, n, recordLength) : nullptr;
  // Only the first 6 bytes of each kept point, and of its values, are written and read.
  out->geometry = std::make_unique<ABuffer>(static_cast<int>(6 * std::max<int64_t>(n, 1)),
                                            ABuffer::Unfilled{});
  uint8_t* geometry = out->geometry->data();
  worker->packed.resize(values);
  std::vector<uint8_t*> packed(values);
  for (size_t a = 0; a < values; ++a) {
    const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(slots.width[a]);
    if (worker->packed[a].size() < bytes) worker->packed[a].resize(bytes);
    packed[a] = worker->packed[a].data();
  }
  int kept = 0;
  RunCounter runs(&out->runs);
  const int perRun = std::max(1, OutputStreamBlockTile::kReadChunkSize / recordLength);
  ABuffer* buffer =
      memory != nullptr ? readBufferOf(&worker->readBuffer, perRun * recordLength) : nullptr;
  for (int64_t done = 0; done < n;) {
    const int inRun = static_cast<int>(std::min<int64_t>(perRun, n - done));
    const uint8_t* at;
    if (memory != nullptr) {
      memory->copyOut(done * recordLength, buffer->data(),
                      static_cast<size_t>(inRun) * static_cast<size_t>(recordLength));
      at = buffer->data();
    } else {
      at = records + done * recordLength;
    }
    for (int r = 0; r < inRun; ++r, at += recordLength) {
      double xyz[3];
      for (int a = 0; a < 3; ++a) xyz[a] = static_cast<double>(floatAt(at + 4 * a)) + o[a];
      int q[3];
      if (filter_) {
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
      for (size_t a = 0; a < values; ++a) {
        const int width = slots.width[a];
        std::memcpy(packed[a], at + slots.offset[a], static_cast<size_t>(width));
        packed[a] += width;
      }
      ++kept;
    }
    done += inRun;
  }
  runs.end();
  out->kept = kept;
  if (kept > 0) encodeKeptValues(worker, slots.type, out);
}

void Level0Writer::encodeKeptValues(Worker* worker, const std::vector<int>& types,
                                    EncodedTile* out) const {
  const auto& writers = attributeWriters_->elements();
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

void Level0Writer::readTilePoints(OutputStreamBlock* block, OutputStreamBlockTile* tile,
                                  AList<CloudPoint*>* pointList) {
  const GridIndex* tileIndex = tile->getGridIndex();
  const int64_t n = tile->getPointCount().value();
  if (n >= writer_->getTileSpillInterval()) {
    log(tileText(tileIndex) + u" contains " + Strings::fromLong(n) + u" points");
  }
  if (!filter_ && n > INT32_MAX) {
    Assert::fail(tileText(tileIndex) + u" holds " + Strings::fromLong(n) +
                 u" points, more than a tile can store");
  }
  if (filter_) {
    if (cellMaker_ == nullptr) cellMaker_ = std::make_unique<CellMaker>(TZVWriter::kCellsPerTileSide);
    cellMaker_->reset(tileGrid_, tileIndex);
  }
  const Coordinate* origin = block->getOrigin();
  const double o[3] = {origin->getX(), origin->getY(), origin->getZ()};
  int recordLength = TZVWriter::kRecordCoordinateBytes;
  for (PointAttribute* attribute : attributes_->elements()) {
    recordLength += attribute->getTypeByteSize();
  }
  if (!tile->isFlushed()) {
    BlockMemoryBuffer* memory = heldRecords(tile, n, recordLength);
    // Copied in runs of whole records, as a tile file is read.
    const int perRun = std::max(1, OutputStreamBlockTile::kReadChunkSize / recordLength);
    ABuffer* buffer = readBufferOf(&readBuffer_, perRun * recordLength);
    for (int64_t done = 0; done < n;) {
      const int records = static_cast<int>(std::min<int64_t>(perRun, n - done));
      memory->copyOut(done * recordLength, buffer->data(),
                      static_cast<size_t>(records) * static_cast<size_t>(recordLength));
      takeRecords(buffer, records, recordLength, o, pointList);
      done += records;
    }
  } else {
    tile->flush();
    RecordFileReader in(writer_->getStorage(), tile->getFileName(), recordLength,
                        OutputStreamBlockTile::kReadChunkSize, &readBuffer_);
    for (int64_t done = 0; done < n;) {
      const int records = in.next(n - done);
      takeRecords(in.buffer(), records, recordLength, o, pointList);
      done += records;
    }
  }
  if (filter_) cellMaker_->appendKeptPoints(pointList);
}

void Level0Writer::takeRecords(const ABuffer* bytes, int records, int recordLength,
                               const double* origin, AList<CloudPoint*>* pointList) {
  const auto& list = attributes_->elements();
  const int attributeCount = static_cast<int>(list.size());
  int offset = 0;
  for (int r = 0; r < records; ++r, offset += recordLength) {
    CloudPoint* point = pointPool_->getPoint();
    point->setColor(0);
    point->setIntensity(0);
    const uint8_t* at = bytes->data() + offset;
    point->setX(static_cast<double>(floatAt(at)) + origin[0]);
    point->setY(static_cast<double>(floatAt(at + 4)) + origin[1]);
    point->setZ(static_cast<double>(floatAt(at + 8)) + origin[2]);
    AList<AttributeValue*>* values = point->getAttributeValues();
    if (attributeCount > 0 && (values == nullptr || values->size() < attributeCount)) {
      point->getAttributeValue(attributeCount - 1);  // raises for the missing value
    }
    // The filter looks at the position only: a point it drops needs no values.
    if (filter_ && !cellMaker_->addPoint(point)) {
      pointPool_->recycle(point);
      continue;
    }
    int valueOffset = offset + TZVWriter::kRecordCoordinateBytes;
    for (int i = 0; i < attributeCount; ++i) {
      const int type = list[static_cast<size_t>(i)]->getType();
      AttributeValue::readFromBuffer(bytes, valueOffset, type,
                                     values->elements()[static_cast<size_t>(i)]);
      valueOffset += PointAttribute::getTypeByteSize(type);
    }
    if (!filter_) pointList->add(point);
  }
}

}  // namespace halvorn_pointcloud_format_tzv
