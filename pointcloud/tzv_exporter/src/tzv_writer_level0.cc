// Level 0 of the TZV writer: the block files split into tiles and written as the level's parts.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/console.h>
#include "halvorn_pointcloud_format_tzv/cell_maker.h"
#include "halvorn_pointcloud_format_tzv/level_records.h"
#include "halvorn_pointcloud_format_tzv/tile_geometry.h"
#include "halvorn_pointcloud_format_tzv/tzv_layout.h"
#include "halvorn_pointcloud_format_tzv/tzv_level0.h"
#include "value_encoding.h"
#include "writer_log.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_pointcloud_model::BlockIndex;
using halvorn_system_runtime::Assert;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::OrderedPipeline;
using halvorn_system_runtime::StringMap;
using halvorn_system_runtime::Strings;

namespace {

constexpr int kLevel = 0;

// "Tile (x,y,z)"
String tileText(const GridIndex* tile) {
  return u"Tile (" + Strings::fromInt(tile->getX()) + u"," + Strings::fromInt(tile->getY()) + u"," +
         Strings::fromInt(tile->getZ()) + u")";
}

// Raises unless the tile's memory buffer holds its n records.
BlockMemoryBuffer* heldRecords(const OutputStreamBlockTile* tile, int64_t n, int recordLength) {
  BlockMemoryBuffer* memory = tile->getMemoryBuffer();
  const int64_t held = memory == nullptr ? 0 : memory->getSize() / recordLength;
  if (held != n) {
    Assert::fail(tileText(tile->getGridIndex()) + u" holds " + Strings::fromLong(held) +
                 u" records, not " + Strings::fromLong(n));
  }
  return memory;
}

// The records of one tile in runs: in place in a sorted block, copied out of the tile's memory
// buffer, or read from its file once it is flushed (the flush writes its last records first).
class TileRecordRuns {
 public:
  TileRecordRuns(const uint8_t* sorted, OutputStreamBlockTile* tile, int recordLength,
                 FileStorage* storage, std::unique_ptr<ABuffer>* buffer)
      : sorted_(sorted), recordLength_(recordLength) {
    const int64_t n = tile->getPointCount().value();
    if (sorted != nullptr) return;
    if (tile->isFlushed()) {
      tile->flush();
      file_.emplace(storage, tile->getFileName(), recordLength,
                    OutputStreamBlockTile::kReadChunkSize, buffer);
      return;
    }
    memory_ = heldRecords(tile, n, recordLength);
    // Copied in runs of whole records, as a tile file is read.
    perRun_ = std::max(1, OutputStreamBlockTile::kReadChunkSize / recordLength);
    if (*buffer == nullptr || (*buffer)->size() < perRun_ * recordLength) {
      buffer->reset();
      *buffer = std::make_unique<ABuffer>(perRun_ * recordLength, ABuffer::Unfilled{});
    }
    buffer_ = buffer->get();
  }

  // The next records from `done` on, at most `records`; how many in *got.
  const uint8_t* next(int64_t done, int64_t records, int* got) {
    if (sorted_ != nullptr) {
      *got = static_cast<int>(std::min<int64_t>(records, INT32_MAX / recordLength_));
      return sorted_ + done * recordLength_;
    }
    if (file_) {
      *got = file_->next(records);
      return file_->data();
    }
    *got = static_cast<int>(std::min<int64_t>(perRun_, records));
    memory_->copyOut(done * recordLength_, buffer_->data(),
                     static_cast<size_t>(*got) * static_cast<size_t>(recordLength_));
    return buffer_->data();
  }

 private:
  const uint8_t* sorted_;
  int recordLength_;
  std::optional<RecordFileReader> file_;
  BlockMemoryBuffer* memory_ = nullptr;
  ABuffer* buffer_ = nullptr;
  int perRun_ = 0;
};

}  // namespace

// Named, not private to this file: Level0Writer::TileEncoding holds one.
// Lengths of the runs of kept and dropped records, alternating, kept first.
class Level0RunCounter {
 public:
  explicit Level0RunCounter(std::vector<int>* runs) : runs_(runs) {}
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

// What one task of level 0 reads and thins a tile with.
struct Level0Writer::Worker {
  Worker() : cellMaker(tzv_layout::kCellsPerTileSide) {}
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

// Where encodeTile puts what it keeps of a tile.
struct Level0Writer::TileEncoding {
  CellMaker* cellMaker;
  double origin[3], p0[3], size[3];
  int tile[3];
  uint8_t* geometry;
  std::vector<uint8_t*> packed;
  Level0RunCounter runs;
  int kept = 0;
};

Level0Writer::RecordSlots::RecordSlots(AList<PointAttribute*>* attributes,
                                       AList<EmbeddedAttributeWriter*>* attributeWriters)
    : recordLength(tzv_layout::recordLength(attributes)) {
  const auto& list = attributes->elements();
  std::vector<int> offsets(list.size(), tzv_layout::kRecordCoordinateBytes);
  for (size_t i = 1; i < list.size(); ++i) {
    offsets[i] = offsets[i - 1] + list[i - 1]->getTypeByteSize();
  }
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    const int slot = writer->getAttributeIndex();
    const PointAttribute* attribute = list.at(static_cast<size_t>(slot));
    offset.push_back(offsets[static_cast<size_t>(slot)]);
    width.push_back(attribute->getTypeByteSize());
    type.push_back(attribute->getType());
  }
}

Level0Writer::Level0Writer(const TakenPoints& points, const Level0Setup& setup)
    : points_(points),
      setup_(setup),
      slots_(setup.attributes, setup.attributeWriters),
      sorter_(setup.files->storage(), setup.workers, slots_.recordLength),
      router_(setup.files->storage(), points.buffers.get(), slots_.recordLength,
              setup.spillInterval),
      deletes_(setup.workers, SIZE_MAX) {}

Level0Writer::~Level0Writer() = default;

void Level0Writer::write(AList<ContainerFilePart*>* parts, ProgressListener* listener) {
  writer_log::log(u"Writing level " + Strings::fromInt(kLevel));
  writer_log::log(u"Density filter? " + Strings::fromBoolean(setup_.densityFilter));
  for (EmbeddedAttributeWriter* writer : setup_.attributeWriters->elements()) {
    writer->beginLevel(setup_.files->storage(), kLevel);
  }
  const StringMap<OutputStreamBlock>* blockMap = points_.blocks.get();
  const int blockCount = blockMap->size();
  int task = 0;
  if (listener != nullptr) {
    task = listener->beginTask(u"Writing target file", 0.0, static_cast<double>(blockCount));
  }
  streams_ = std::make_unique<LevelPartStreams>(*setup_.files, kLevel);
  const std::vector<OutputStreamBlock*> blocks = blockMap->values();
  for (const OutputStreamBlock* block : blocks) {
    const int64_t count = block->getPointCount().value();
    if (count < setup_.spillInterval) sorter_.expect(count);
  }
  for (size_t k = 0; k < blocks.size(); ++k) {
    const int i = static_cast<int>(k) + 1;
    if (i % 10 == 0) {
      writer_log::log(u"Writing block " + Strings::fromInt(i) + u" of " +
                      Strings::fromInt(blockCount) + u" (at point " +
                      counts_.pointsWritten.toString() + u")");
    }
    writeBlock(blocks[k]);
    counts_.largestBlock = ALong::max(counts_.largestBlock, blocks[k]->getPointCount());
    if (blocks[k]->heldRecords() == nullptr) deleteBlockFile(blocks[k]->getFileName());
    if (listener != nullptr) {
      listener->setProgress(task, static_cast<double>(counts_.blocksWritten), u"Writing level ");
      if (listener->isCancelled(task)) break;
    }
  }
  end(parts);
}

void Level0Writer::deleteBlockFile(const String& fileName) {
  FileStorage* storage = setup_.files->storage();
  if (!storage->allowsConcurrentReads()) {
    storage->deleteFile(fileName);
    return;
  }
  // Freeing a file's cached pages takes a while: it goes on beside the next block.
  deletes_.add([storage, fileName] { storage->deleteFile(fileName); }, nullptr);
}

void Level0Writer::end(AList<ContainerFilePart*>* parts) {
  deletes_.drain();
  streams_->end(setup_.attributeWriters, points_.bounds.get(), points_.tileGrid.get(),
                DirectoryRecord(counts_.pointsWritten, counts_.tilesWritten, counts_.blocksWritten),
                parts);
  streams_.reset();
  points_.buffers->release();
  writer_log::log(u"Level0 had " + points_.pointCount.toString() + u" original points");
  writer_log::log(u"Level0 has " + Strings::fromInt(counts_.blocksWritten) + u" blocks");
  writer_log::log(u"Level0 has " + Strings::fromInt(counts_.tilesWritten) + u" tiles");
  writer_log::log(u"Level0 has " + counts_.pointsWritten.toString() + u" remaining points");
  writer_log::log(u"Largest block has " + counts_.largestBlock.toString() + u" points");
  writer_log::log(u"Largest tile has " + Strings::fromInt(counts_.largestTile) + u" points");
  writer_log::log(u"Level0 bounds are " + points_.bounds->toString());
}

void Level0Writer::writeBlock(const OutputStreamBlock* block) {
  const int blockNumber = counts_.blocksWritten;
  BlockTiles tiles = splitBlockIntoTiles(block);
  counts_.tilesInBlock = 0;
  counts_.blockPoints = ALong(0);
  for (EmbeddedAttributeWriter* writer : setup_.attributeWriters->elements()) {
    writer->beginBlock(kLevel, blockNumber);
  }
  if (!tiles.spilled) {
    writeTilesAtOnce(block, &tiles, TileKeys(block, points_.tileGrid.get()));
  } else {
    for (std::unique_ptr<OutputStreamBlockTile>& tile : tiles.tiles) {
      writeSpilledTile(block, tile.get());
      tile.reset();
    }
  }
  if (counts_.tilesInBlock == 0) return;
  for (EmbeddedAttributeWriter* writer : setup_.attributeWriters->elements()) {
    writer->endBlock(kLevel, blockNumber);
  }
  const BlockIndex record(kLevel, blockNumber, block->getGridIndex()->copy(), 0,
                          counts_.tilesInBlock, ALong(0), counts_.blockPoints);
  record.write(streams_->blockDirectory());
  ++counts_.blocksWritten;
}

Level0Writer::BlockTiles Level0Writer::splitBlockIntoTiles(const OutputStreamBlock* block) {
  const int64_t count = block->getPointCount().value();
  if (count >= setup_.spillInterval) {
    writer_log::log(u"Streaming " + Strings::fromLong(count) + u" block tile points to disk");
  }
  const TileKeys keys(block, points_.tileGrid.get());
  BlockTiles tiles;
  if (count < setup_.spillInterval && setup_.workers->threads() > 1) {
    // The regions that the intake's buffers or a routed block's tiles left in the pool are no
    // memory the sorter uses: they go first, so that both never add up.
    points_.buffers->release();
    tiles.sorted = &sorter_.sort(block, keys);
    // Made in key order, as the sorted block holds them; their records stay there.
    for (const SortedBlock::Tile& sorted : tiles.sorted->tiles()) {
      GridIndex* index = keys.tileOf(sorted.key);
      tiles.tiles.push_back(std::make_unique<OutputStreamBlockTile>(
          setup_.files->storage(), tzv_layout::tileFileName(block->getFileName(), index), index,
          points_.buffers.get()));
      tiles.tiles.back()->countPoints(sorted.count);
    }
  } else {
    // The tile buffers of a routed block fill as much memory as the sorter holds.
    sorter_.release();
    tiles.tiles = router_.route(block, keys, &tiles.spilled);
  }
  checkTiles(block, tiles);
  return tiles;
}

void Level0Writer::checkTiles(const OutputStreamBlock* block, const BlockTiles& tiles) const {
  const int64_t count = block->getPointCount().value();
  int64_t sum = 0, memory = 0, largest = 0;
  for (const std::unique_ptr<OutputStreamBlockTile>& tile : tiles.tiles) {
    const int64_t n = tile->getPointCount().value();
    sum += n;
    // A sorted tile's records count as the buffer they would have filled.
    memory += tiles.sorted != nullptr ? BlockMemoryBuffer::capacityFor(n * slots_.recordLength)
                                      : tile->getMemorySize();
    largest = std::max(largest, n);
  }
  writer_log::log(u"Processing block " + Strings::fromInt(counts_.blocksWritten) + u", points " +
                  Strings::fromLong(count) + u", tiles " +
                  Strings::fromInt(static_cast<int>(tiles.tiles.size())) + u", max tile size " +
                  Strings::fromLong(largest) + u", memory " + Strings::fromLong(memory));
  if (sum != count) {
    Assert::fail(u"Expected " + Strings::fromLong(count) + u" points, not " +
                 Strings::fromLong(sum));
  }
}

void Level0Writer::writeTilesAtOnce(const OutputStreamBlock* block, BlockTiles* tiles,
                                    const TileKeys& keys) {
  // Runs of adjacent tiles of at least kItemRecords records are read, thinned and encoded at
  // once, a bounded number of records in flight, and written in order.
  const int threads = setup_.workers->threads();
  const int64_t inFlight = std::max<int64_t>(kWindowRecords, int64_t{2} * threads * kItemRecords);
  OrderedPipeline pipeline(setup_.workers, 2 * static_cast<size_t>(threads), inFlight);
  std::vector<std::unique_ptr<OutputStreamBlockTile>>& list = tiles->tiles;
  for (size_t first = 0; first < list.size();) {
    std::vector<OutputStreamBlockTile*> run;
    std::vector<const uint8_t*> records;
    int64_t count = 0;
    for (size_t end = first; end < list.size() && count < kItemRecords; ++end) {
      OutputStreamBlockTile* tile = list[end].get();
      const int64_t n = tile->getPointCount().value();
      run.push_back(tile);
      records.push_back(tiles->sorted == nullptr
                            ? nullptr
                            : tiles->sorted->recordsOf(keys.keyOfTile(tile->getGridIndex()), n));
      count += n;
    }
    // The tiles encoded: when one fails, those before it (the error is raised once they are
    // written; the ones after it are neither encoded nor written).
    auto encoded = std::make_shared<std::vector<EncodedTile>>(run.size());
    pipeline.add(
        [this, block, run, records, encoded] {
          auto worker = scratch_.lease();
          for (size_t j = 0; j < run.size(); ++j) {
            try {
              encodeTile(worker.get(), block, run[j], records[j], &(*encoded)[j]);
            } catch (...) {
              encoded->resize(j);
              throw;
            }
          }
        },
        [this, &list, first, encoded] {
          for (size_t j = 0; j < encoded->size(); ++j) {
            writeEncodedTile(list[first + j].get(), &(*encoded)[j]);
            (*encoded)[j] = EncodedTile();
            list[first + j]->deleteFile();
            list[first + j].reset();
          }
        },
        std::max<int64_t>(1, count));
    first += run.size();
  }
  pipeline.drain();
}

void Level0Writer::writeSpilledTile(const OutputStreamBlock* block, OutputStreamBlockTile* tile) {
  const int64_t n = tile->getPointCount().value();
  if (n >= setup_.spillInterval) {
    writer_log::log(tileText(tile->getGridIndex()) + u" contains " + Strings::fromLong(n) +
                    u" points");
  }
  EncodedTile encoded;
  {
    auto worker = scratch_.lease();
    encodeTile(worker.get(), block, tile, nullptr, &encoded);
  }
  writeEncodedTile(tile, &encoded);
  tile->deleteFile();
}

void Level0Writer::writeEncodedTile(const OutputStreamBlockTile* tile, EncodedTile* encoded) {
  const int n = encoded->kept;
  if (n > 0) {
    streams_->geometryData()->writeRange(encoded->geometry.get(), 0, 6 * n);
    const auto& writers = setup_.attributeWriters->elements();
    for (size_t a = 0; a < writers.size(); ++a) {
      writers[a]->writeEncodedTile(encoded->values[a].get(), encoded->minimum[a].get(),
                                   encoded->maximum[a].get());
    }
    countTile(tile->getGridIndex(), n);
  }
  lendTilePoints(encoded->runs, n);
}

void Level0Writer::countTile(const GridIndex* tileIndex, int n) {
  const TileIndex record(kLevel, counts_.tilesWritten, tileIndex->copy(), counts_.pointsWritten, n);
  record.write(streams_->tileDirectory());
  ++counts_.tilesInBlock;
  counts_.blockPoints = counts_.blockPoints.addInt(n);
  ++counts_.tilesWritten;
  counts_.pointsWritten = counts_.pointsWritten.addInt(n);
  counts_.largestTile = std::max(counts_.largestTile, n);
}

void Level0Writer::lendTilePoints(const std::vector<int>& runs, int kept) {
  // Reading a tile point by point takes a point for each record; one the filter drops goes back
  // at once, the kept ones when the tile is done. The pool's size and count after that, worked
  // out run by run.
  CloudPointRecycler* pool = setup_.pointPool;
  if (runs.size() <= 1) {
    pool->lendAndTakeBack(kept);
    return;
  }
  const int64_t before = pool->getPoolSize();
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
    pool->recycle(CloudPoint::create(setup_.attributes));
    if (pool->getPoolSize() <= i) break;
  }
  while (reused > 0) {
    const int64_t n = std::min<int64_t>(reused, pool->getPoolSize());
    if (n <= 0) break;
    pool->lendAndTakeBack(static_cast<int>(n));
    reused -= n;
  }
}

void Level0Writer::encodeTile(Worker* worker, const OutputStreamBlock* block,
                              OutputStreamBlockTile* tile, const uint8_t* records,
                              EncodedTile* out) const {
  const GridIndex* tileIndex = tile->getGridIndex();
  const int64_t n = tile->getPointCount().value();
  const bool filter = setup_.densityFilter;
  if (!filter && n > INT32_MAX) {
    Assert::fail(tileText(tileIndex) + u" holds " + Strings::fromLong(n) +
                 u" points, more than a tile can store");
  }
  const Grid* grid = points_.tileGrid.get();
  TileEncoding e{&worker->cellMaker, {}, {}, {}, {}, nullptr, {}, Level0RunCounter(&out->runs)};
  if (filter) e.cellMaker->reset(grid, tileIndex);
  const Coordinate* origin = block->getOrigin();
  const Coordinate* p0 = grid->getOrigin();
  const Coordinate* size = grid->getCellSize();
  for (int a = 0; a < 3; ++a) {
    e.origin[a] = a == 0 ? origin->getX() : a == 1 ? origin->getY() : origin->getZ();
    e.p0[a] = a == 0 ? p0->getX() : a == 1 ? p0->getY() : p0->getZ();
    e.size[a] = a == 0 ? size->getX() : a == 1 ? size->getY() : size->getZ();
  }
  e.tile[0] = tileIndex->getX(), e.tile[1] = tileIndex->getY(), e.tile[2] = tileIndex->getZ();
  // The filter keeps one point per cell at most. Only the first 6 bytes of each kept point, and
  // of its values, are written and read.
  const int64_t cells = int64_t{tzv_layout::kCellsPerTileSide} * tzv_layout::kCellsPerTileSide *
                        tzv_layout::kCellsPerTileSide;
  const int64_t room = std::max<int64_t>(1, filter ? std::min(n, cells) : n);
  out->geometry = std::make_unique<ABuffer>(static_cast<int>(6 * room), ABuffer::Unfilled{});
  e.geometry = out->geometry->data();
  worker->packed.resize(slots_.offset.size());
  for (size_t a = 0; a < slots_.offset.size(); ++a) {
    const size_t bytes = static_cast<size_t>(room) * static_cast<size_t>(slots_.width[a]);
    if (worker->packed[a].size() < bytes) worker->packed[a].resize(bytes);
    e.packed.push_back(worker->packed[a].data());
  }
  TileRecordRuns runs(records, tile, slots_.recordLength, setup_.files->storage(),
                      &worker->readBuffer);
  for (int64_t done = 0; done < n;) {
    int got;
    const uint8_t* at = runs.next(done, n - done, &got);
    keepRecords(at, got, &e);
    done += got;
  }
  e.runs.end();
  out->kept = e.kept;
  if (e.kept > 0) encodeKeptValues(worker, out);
}

void Level0Writer::keepRecords(const uint8_t* at, int records, TileEncoding* e) const {
  const int recordLength = slots_.recordLength;
  const size_t values = slots_.offset.size();
  for (int r = 0; r < records; ++r, at += recordLength) {
    double xyz[3];
    for (int a = 0; a < 3; ++a) xyz[a] = static_cast<double>(floatAt(at + 4 * a)) + e->origin[a];
    int q[3];
    if (setup_.densityFilter) {
      if (!e->cellMaker->takeCell(e->cellMaker->cellOfPosition(xyz[0], xyz[1], xyz[2], q))) {
        e->runs.count(false);
        continue;
      }
    } else {
      for (int a = 0; a < 3; ++a) q[a] = quantize(xyz[a], e->p0[a], e->size[a], e->tile[a]);
    }
    e->runs.count(true);
    for (int v : q) {
      *e->geometry++ = static_cast<uint8_t>(v);
      *e->geometry++ = static_cast<uint8_t>(v >> 8);
    }
    for (size_t a = 0; a < values; ++a) {
      const int width = slots_.width[a];
      std::memcpy(e->packed[a], at + slots_.offset[a], static_cast<size_t>(width));
      e->packed[a] += width;
    }
    ++e->kept;
  }
}

void Level0Writer::encodeKeptValues(Worker* worker, EncodedTile* out) const {
  const auto& writers = setup_.attributeWriters->elements();
  out->values.resize(writers.size());
  out->minimum.resize(writers.size());
  out->maximum.resize(writers.size());
  for (size_t a = 0; a < writers.size(); ++a) {
    out->minimum[a] = std::make_unique<AttributeValue>();
    out->maximum[a] = std::make_unique<AttributeValue>();
    out->values[a].reset(writers[a]->encodeStoredValues(
        worker->packed[a].data(), slots_.type[a], out->kept, &worker->scratch,
        out->minimum[a].get(), out->maximum[a].get()));
  }
}

}  // namespace halvorn_pointcloud_format_tzv
