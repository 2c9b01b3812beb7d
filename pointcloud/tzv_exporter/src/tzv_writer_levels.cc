// The coarser levels of the TZV writer: level N is made from level N - 1 read back through the
// TZV reader over an in-memory container of the part files written so far. Its tile grid has the
// same origin and twice the tile size, and each of its tiles keeps at most one point per cell of
// the cell maker, the first one met in the order of the level below.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "halvorn_pointcloud_format_tzv/level_records.h"
#include "halvorn_pointcloud_format_tzv/tile_geometry.h"
#include "halvorn_pointcloud_format_tzv/tzv_parts.h"
#include "halvorn_pointcloud_format_tzv/tzv_writer.h"
#include "halvorn_system_runtime/checks.h"
#include "halvorn_system_runtime/console.h"
#include "halvorn_system_runtime/ordered_pipeline.h"
#include "halvorn_system_runtime/worker_pool.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Assert;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::Timer;
using halvorn_system_runtime::WorkerPool;

namespace {

constexpr const char16_t* kModule = u"TZVWriter";
// A level with fewer points is the last one.
constexpr int kMinLevelPoints = 1000;
// Child points read by one task at most (unless one tile has more).
constexpr int64_t kSlicePoints = 65536;

void log(const String& message) { Console::println(kModule, message); }

String text(int value) { return Strings::fromInt(value); }
String text(int64_t value) { return Strings::fromLong(value); }

// Owns a map of lists, and with ownsElements their elements, until it is released.
template <typename T>
struct OwnedGroups {
  StringMap<AList<T*>>* map;
  bool ownsElements;
  StringMap<AList<T*>>* release() {
    StringMap<AList<T*>>* out = map;
    map = nullptr;
    return out;
  }
  ~OwnedGroups() {
    if (map == nullptr) return;
    for (AList<T*>* list : map->values()) {
      if (ownsElements) {
        for (T* element : list->elements()) delete element;
      }
      delete list;
    }
    delete map;
  }
};

// Adds the element to the list of its key, making the list when it is new.
template <typename T>
void addToGroup(StringMap<AList<T*>>* groups, const String& key, T* element) {
  AList<T*>* list = groups->get(key);
  if (list == nullptr) {
    list = new AList<T*>();
    groups->set(key, list);
  }
  list->add(element);
}

}  // namespace

StringMap<AList<BlockIndex*>>* TZVWriter::groupBlocksByParent(TZVReader* reader, int level) {
  OwnedGroups<BlockIndex> groups{new StringMap<AList<BlockIndex*>>(), false};
  GridIndex parent(0, 0, 0);
  DirectoryReader* directory = reader->getFileReader()->getDirectoryReader(level);
  for (BlockIndex* block : directory->getBlocks()->elements()) {
    block->getGridIndex()->getParentInto(&parent);
    addToGroup(groups.map, blockKey(&parent), block);
  }
  return groups.release();
}

StringMap<AList<TileIndex*>>* TZVWriter::groupTilesByParent(TZVReader* reader, int level,
                                                            AList<BlockIndex*>* blocks) {
  OwnedGroups<TileIndex> groups{new StringMap<AList<TileIndex*>>(), true};
  DirectoryReader* directory = reader->getFileReader()->getDirectoryReader(level);
  GridIndex parent(0, 0, 0);
  for (const BlockIndex* block : blocks->elements()) {
    std::unique_ptr<AList<TileIndex*>> tiles;
    {
      ContentLoader loader(storage_, Strings::NULL_STRING);
      directory->readBlockTiles(block, &loader);
      loader.load();
      tiles.reset(directory->readBlockTiles(block, &loader));
    }
    // Tiles not yet grouped go with the list when grouping fails.
    const std::vector<TileIndex*>& list = tiles->elements();
    size_t grouped = 0;
    try {
      for (; grouped < list.size(); ++grouped) {
        list[grouped]->getGridIndex()->getParentInto(&parent);
        addToGroup(groups.map, blockKey(&parent), list[grouped]);
      }
    } catch (...) {
      for (size_t i = grouped; i < list.size(); ++i) delete list[i];
      throw;
    }
  }
  return groups.release();
}

namespace {

// 2^-16: a stored value's step within its tile.
constexpr double kQuantumStep = 0.0000152587890625;

// One parent tile: its child tiles of the level below and what thinning them kept.
struct TileGroup {
  GridIndex parent{0, 0, 0};
  AList<TileIndex*>* tiles = nullptr;  // the block's
  int64_t childPoints = 0;
  // Per child tile, the bytes of its points: geometry, then each attribute slot.
  std::vector<const uint8_t*> sources;
  bool thinned = false;
  std::exception_ptr error;
  int kept = 0;
  double lo[3] = {};
  double hi[3] = {};
  // What the level's parts take of the tile.
  std::unique_ptr<ABuffer> geometry;
  std::vector<std::unique_ptr<ABuffer>> encoded;      // per attribute writer
  std::vector<std::unique_ptr<AttributeValue>> ranges;  // minimum and maximum per writer
};

// One parent block and its tile groups in key order.
struct ParentBlock {
  int number = 0;  // k, from 1
  std::unique_ptr<GridIndex> index;
  // The tiles of each group, in key order, and every tile of the child blocks.
  std::vector<std::unique_ptr<AList<TileIndex*>>> lists;
  std::vector<TileIndex*> tiles;
  std::vector<std::unique_ptr<TileGroup>> groups;
  std::exception_ptr error;
  int tilesInBlock = 0;
  int64_t blockPoints = 0;
  int64_t keptInBlock = 0;
  int64_t childPoints = 0;
  ~ParentBlock() { dropTiles(); }
  void dropTiles() {
    for (TileIndex* tile : tiles) delete tile;
    tiles.clear();
    lists.clear();
  }
};

// Builds the blocks of one coarser level in rounds: the child tiles of a round are read in slices
// on the worker pool (the storage under a lock, one thread at a time), thinned and encoded on the
// pool, and written in key order on the calling thread, so the parts, the log lines and the point pool see exactly the sequence of a plain
// loop over the blocks.
class LevelBuilder {
 public:
  struct Output {
    TZVWriter* writer;
    TZVReader* reader;
    int below;
    int parentCount;
    const Grid* tileGrid;
    OutStream* geometryData;
    OutStream* tileDirectory;
    OutStream* blockDirectory;
    AList<EmbeddedAttributeWriter*>* attributeWriters;
    AttributeMask* mask;
    MInteger* blocksWritten;
    MInteger* tilesWritten;
    MLong* pointsWritten;
    MInteger* largestTile;
    MInteger* skippedTiles;
    Bounds* bounds;
    CloudPointRecycler* pointPool;
    ProgressListener* listener;
    int task;
    halvorn_system_runtime::WorkerPool* pool;
    // Child points read and thinned in one round at most: bounds the bytes held at once.
    int64_t roundPoints;
  };

  explicit LevelBuilder(const Output& out) : out_(out), level_(out.below + 1) {
    const FileReader* fileReader = out.reader->getFileReader();
    geometry_ = fileReader->getGeometryReader(out.below);
    for (AttributeReader* reader : out.mask->getReaders()->elements()) {
      auto* embedded = dynamic_cast<EmbeddedAttributeReader*>(reader);
      if (embedded == nullptr) Assert::fail(u"Coarser levels read embedded attributes only");
      readers_.push_back(embedded);
      storedTypes_.push_back(reader->getAttribute()->getType());
      storedWidths_.push_back(reader->getAttribute()->getTypeByteSize());
    }
    for (EmbeddedAttributeWriter* writer : out.attributeWriters->elements()) {
      const int slot = writer->getAttributeIndex();
      // Raises the list's own index error, as reading the point's value of that slot would.
      if (slot < 0 || slot >= static_cast<int>(readers_.size())) out.mask->getAttributes()->get(slot);
      writerSlots_.push_back(slot);
    }
  }

  // Adds parent block k with its child blocks; false once the listener cancelled.
  bool addBlock(int k, AList<BlockIndex*>* childBlocks) {
    blocks_.push_back(std::make_unique<ParentBlock>());
    ParentBlock* block = blocks_.back().get();
    block->number = k;
    block->index.reset(childBlocks->get(0)->getGridIndex()->getParent());
    items_.push_back({Item::kBegin, block, nullptr});
    try {
      groupTiles(block, childBlocks);
    } catch (...) {
      block->error = std::current_exception();
      return flush();
    }
    for (const std::unique_ptr<AList<TileIndex*>>& list : block->lists) {
      AList<TileIndex*>* tiles = list.get();
      auto group = std::make_unique<TileGroup>();
      group->tiles = tiles;
      tiles->get(0)->getGridIndex()->getParentInto(&group->parent);
      for (const TileIndex* tile : tiles->elements()) group->childPoints += tile->getPointCount();
      TileGroup* g = group.get();
      block->groups.push_back(std::move(group));
      if (g->childPoints > out_.roundPoints) {
        if (!flush()) return false;
        thinLargeGroup(g);
        items_.push_back({Item::kGroup, block, g});
        if (!flush()) return false;
        continue;
      }
      items_.push_back({Item::kGroup, block, g});
      wavePoints_ += g->childPoints;
      if (wavePoints_ >= out_.roundPoints && !flush()) return false;
    }
    items_.push_back({Item::kEnd, block, nullptr});
    return true;
  }

  // Reads, thins and writes what is gathered; false once the listener cancelled.
  bool flush() {
    if (!cancelled_) {
      read();
      thinAndWrite();
    }
    items_.clear();
    wavePoints_ = 0;
    runs_.clear();
    return !cancelled_;
  }

 private:
  struct Item {
    enum Kind { kBegin, kGroup, kEnd } kind;
    ParentBlock* block;
    TileGroup* group;
  };

  // What a cell maker's task keeps of the group in hand, reused for every group: quantised x, y
  // and z in the parent tile and the stored values per slot of each kept point.
  struct Kept {
    std::vector<int> quantised;
    std::vector<std::vector<uint8_t>> values;
  };

  size_t slots() const { return readers_.size(); }

  // The tiles of the child blocks grouped by parent tile in key order, as groupTilesByParent
  // groups them. While every parent index coordinate lies in [-400000000, 500000000) each key
  // number has nine digits and key order is the order of (x, y, z): the groups are sorted so.
  void groupTiles(ParentBlock* block, AList<BlockIndex*>* childBlocks) {
    DirectoryReader* directory = out_.reader->getFileReader()->getDirectoryReader(out_.below);
    for (const BlockIndex* child : childBlocks->elements()) {
      std::unique_ptr<AList<TileIndex*>> tiles;
      {
        ContentLoader loader(out_.writer->getStorage(), Strings::NULL_STRING);
        directory->readBlockTiles(child, &loader);
        loader.load();
        tiles.reset(directory->readBlockTiles(child, &loader));
      }
      for (TileIndex* tile : tiles->elements()) block->tiles.push_back(tile);
    }
    struct Key {
      int x, y, z;
      size_t at;
    };
    std::vector<Key> keys;
    keys.reserve(block->tiles.size());
    GridIndex parent(0, 0, 0);
    constexpr int kLow = 100000000 - TZVWriter::kBlockKeyOffset;
    constexpr int kHigh = 1000000000 - TZVWriter::kBlockKeyOffset;
    for (size_t i = 0; i < block->tiles.size(); ++i) {
      block->tiles[i]->getGridIndex()->getParentInto(&parent);
      const int c[3] = {parent.getX(), parent.getY(), parent.getZ()};
      for (int v : c) {
        if (v < kLow || v >= kHigh) {
          // Keys of other lengths: the map orders them.
          block->dropTiles();
          groupByMap(block, childBlocks);
          return;
        }
      }
      keys.push_back({c[0], c[1], c[2], i});
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      if (a.x != b.x) return a.x < b.x;
      if (a.y != b.y) return a.y < b.y;
      if (a.z != b.z) return a.z < b.z;
      return a.at < b.at;
    });
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i == 0 || keys[i].x != keys[i - 1].x || keys[i].y != keys[i - 1].y ||
          keys[i].z != keys[i - 1].z) {
        block->lists.push_back(std::make_unique<AList<TileIndex*>>());
      }
      block->lists.back()->add(block->tiles[keys[i].at]);
    }
  }

  void groupByMap(ParentBlock* block, AList<BlockIndex*>* childBlocks) {
    std::unique_ptr<StringMap<AList<TileIndex*>>> map(
        out_.writer->groupTilesByParent(out_.reader, out_.below, childBlocks));
    for (AList<TileIndex*>* list : map->values()) {
      block->lists.emplace_back(list);
      for (TileIndex* tile : list->elements()) block->tiles.push_back(tile);
    }
  }

  // Raises as the reader does when the points leave the level's parts.
  void checkRanges(const TileIndex* tile, ALong first, int count) const {
    ALong offset;
    geometry_->tileGeometryRange(tile, first, count, &offset);
    for (const EmbeddedAttributeReader* reader : readers_) {
      reader->tileValuesRange(out_.below, tile, first, count, &offset);
    }
  }

  // Reads `count` points of the tile from `first` on: geometry, then each slot.
  // With `lock`, the storage is used under it only (the buffers are made outside it).
  void readPoints(const TileIndex* tile, ALong first, int count,
                  std::vector<std::unique_ptr<ABuffer>>* into, std::mutex* lock) const {
    FileStorage* storage = out_.writer->getStorage();
    auto readRange = [&](const ContainerFilePart* part, ALong offset, int width) {
      const int64_t size = int64_t{count} * width;
      auto bytes = std::make_unique<ABuffer>(static_cast<int>(size));
      const String fileName = part->getFileName();
      int got = 0;
      if (size > 0) {
        std::unique_lock<std::mutex> held;
        if (lock != nullptr) held = std::unique_lock<std::mutex>(*lock);
        got = storage->readFilePartInto(fileName, offset, static_cast<int>(size), bytes.get(), 0);
      }
      if (got != size) {
        Assert::fail(u"Expected " + Strings::fromLong(size) + u" bytes of file '" + fileName +
                     u"' at " + offset.toString() + u", not " + Strings::fromInt(got));
      }
      into->push_back(std::move(bytes));
    };
    ALong offset;
    const ContainerFilePart* part = geometry_->tileGeometryRange(tile, first, count, &offset);
    readRange(part, offset, geometry_->bytesPerPoint());
    for (size_t j = 0; j < slots(); ++j) {
      part = readers_[j]->tileValuesRange(out_.below, tile, first, count, &offset);
      readRange(part, offset, storedWidths_[j]);
    }
  }

  // The child tiles of the round, checked in order and read in runs of adjacent tiles.
  void read() {
    struct Piece {
      int64_t first;
      int count;
      TileGroup* group;
      size_t tile;
    };
    std::vector<Piece> pieces;
    for (size_t i = 0; i < items_.size(); ++i) {
      TileGroup* group = items_[i].group;
      if (items_[i].kind != Item::kGroup || group->thinned) continue;
      group->sources.assign(static_cast<size_t>(group->tiles->size()) * (1 + slots()), nullptr);
      try {
        for (int t = 0; t < group->tiles->size(); ++t) {
          const TileIndex* tile = group->tiles->get(t);
          if (tile->getPointCount() < 1) continue;
          checkRanges(tile, ALong(0), tile->getPointCount());
          pieces.push_back({tile->getPointIndex().value(), tile->getPointCount(), group,
                            static_cast<size_t>(t)});
        }
      } catch (...) {
        // Nothing after the failing tile is written: the round ends with its group.
        group->error = std::current_exception();
        group->thinned = true;
        items_.resize(i + 1);
        break;
      }
    }
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) { return a.first < b.first; });
    // Runs of adjacent tiles, each cut at tile ends into slices that are read at once.
    struct Run {
      size_t begin, end;
      int64_t count;
      size_t slice;  // its first slice
      bool failed = false;
    };
    struct Slice {
      size_t begin, end;
      int64_t count;
      size_t run;
    };
    std::vector<Run> runs;
    std::vector<Slice> slices;
    for (size_t begin = 0; begin < pieces.size();) {
      size_t end = begin + 1;
      int64_t count = pieces[begin].count;
      while (end < pieces.size() && pieces[end].first == pieces[begin].first + count &&
             count + pieces[end].count <= out_.roundPoints) {
        count += pieces[end].count;
        ++end;
      }
      runs.push_back({begin, end, count, slices.size()});
      for (size_t at = begin; at < end;) {
        size_t stop = at + 1;
        int64_t points = pieces[at].count;
        while (stop < end && points + pieces[stop].count <= kSlicePoints) points += pieces[stop++].count;
        slices.push_back({at, stop, points, runs.size() - 1});
        at = stop;
      }
      begin = end;
    }
    std::vector<std::vector<std::unique_ptr<ABuffer>>> bytes(slices.size());
    auto pieceTile = [&](size_t p) {
      return pieces[p].group->tiles->get(static_cast<int>(pieces[p].tile));
    };
    std::vector<char> sliceFailed(slices.size(), 0);
    WorkerPool& pool = out_.pool != nullptr ? *out_.pool : WorkerPool::shared();
    std::mutex storageLock;
    pool.forEach(slices.size(), [&](size_t s) {
      try {
        readPoints(pieceTile(slices[s].begin), ALong(0), static_cast<int>(slices[s].count),
                   &bytes[s], &storageLock);
      } catch (...) {
        sliceFailed[s] = 1;
      }
    });
    for (size_t s = 0; s < slices.size(); ++s) {
      if (sliceFailed[s]) runs[slices[s].run].failed = true;
    }
    for (size_t r = 0; r < runs.size(); ++r) {
      const Run& run = runs[r];
      std::vector<std::unique_ptr<ABuffer>> whole;
      if (run.failed) {
        // Read again as one range here, so the error is the one of reading the run whole.
        try {
          readPoints(pieceTile(run.begin), ALong(0), static_cast<int>(run.count), &whole, nullptr);
        } catch (...) {
          for (size_t p = run.begin; p < run.end; ++p) {
            pieces[p].group->error = std::current_exception();
            pieces[p].group->thinned = true;
          }
          continue;
        }
      }
      for (size_t s = run.slice; s < slices.size() && slices[s].run == r; ++s) {
        std::vector<std::unique_ptr<ABuffer>>& from = run.failed ? whole : bytes[s];
        const int64_t start = run.failed ? pieces[run.begin].first : pieces[slices[s].begin].first;
        for (size_t p = slices[s].begin; p < slices[s].end; ++p) {
          const int64_t offset = pieces[p].first - start;
          const size_t base = pieces[p].tile * (1 + slots());
          std::vector<const uint8_t*>& sources = pieces[p].group->sources;
          sources[base] = from[0]->data() + offset * geometry_->bytesPerPoint();
          for (size_t j = 0; j < slots(); ++j) {
            sources[base + 1 + j] = from[1 + j]->data() + offset * storedWidths_[j];
          }
        }
      }
      for (auto& buffer : whole) runs_.push_back(std::move(buffer));
    }
    for (auto& slice : bytes) {
      for (auto& buffer : slice) runs_.push_back(std::move(buffer));
    }
  }

  // Offers `count` stored points of a child tile to the group's cells, in stored order.
  void thinRun(CellMaker* cells, Kept* keep, TileGroup* group, const TileIndex* tile,
               const uint8_t* geometry,
               const uint8_t* const* values, int count) const {
    const Grid* grid = geometry_->getGeometryRecord()->getTileGrid();
    const Coordinate* p0 = grid->getOrigin();
    const Coordinate* s = grid->getCellSize();
    const GridIndex* g = tile->getGridIndex();
    const double base[3] = {static_cast<double>(g->getX()) * s->getX() + p0->getX(),
                            static_cast<double>(g->getY()) * s->getY() + p0->getY(),
                            static_cast<double>(g->getZ()) * s->getZ() + p0->getZ()};
    const double step[3] = {s->getX() * kQuantumStep, s->getY() * kQuantumStep,
                            s->getZ() * kQuantumStep};
    const bool wide = geometry_->getLevel() < 1;
    for (int i = 0; i < count; ++i) {
      int stored[3];
      if (wide) {
        const uint8_t* at = geometry + 6 * static_cast<size_t>(i);
        for (int axis = 0; axis < 3; ++axis) stored[axis] = at[2 * axis] | at[2 * axis + 1] << 8;
      } else {
        const uint8_t* at = geometry + 3 * static_cast<size_t>(i);
        for (int axis = 0; axis < 3; ++axis) stored[axis] = at[axis] * 256 + 128;
      }
      double c[3];
      for (int axis = 0; axis < 3; ++axis) c[axis] = base[axis] + step[axis] * stored[axis];
      int* q = keep->quantised.data() + 3 * static_cast<size_t>(group->kept);
      if (!cells->takeCell(cells->cellOfPosition(c[0], c[1], c[2], q))) continue;
      for (size_t j = 0; j < slots(); ++j) {
        const size_t width = static_cast<size_t>(storedWidths_[j]);
        std::memcpy(keep->values[j].data() + width * group->kept, values[j] + width * i, width);
      }
      if (group->kept == 0) {
        for (int axis = 0; axis < 3; ++axis) group->lo[axis] = group->hi[axis] = c[axis];
      } else {
        for (int axis = 0; axis < 3; ++axis) {
          group->lo[axis] = c[axis] < group->lo[axis] ? c[axis] : group->lo[axis];
          group->hi[axis] = c[axis] > group->hi[axis] ? c[axis] : group->hi[axis];
        }
      }
      ++group->kept;
    }
  }

  // Room for every point the group can keep: one per cell, and no more than its child points.
  void beginGroup(CellMaker* cells, Kept* keep, TileGroup* group) const {
    cells->reset(out_.tileGrid, &group->parent);
    const int64_t side = cells->getCellCount();
    const size_t room = static_cast<size_t>(std::min(group->childPoints, side * side * side));
    // One spare position: a point's values are quantised into it before its cell is tested.
    if (keep->quantised.size() < 3 * (room + 1)) keep->quantised.resize(3 * (room + 1));
    keep->values.resize(slots());
    for (size_t j = 0; j < slots(); ++j) {
      const size_t bytes = room * storedWidths_[j];
      if (keep->values[j].size() < bytes) keep->values[j].resize(bytes);
    }
  }

  // The parts' bytes of the kept points and each attribute's tile range.
  void encodeGroup(const Kept* keep, TileGroup* group) const {
    const int n = group->kept;
    group->geometry = std::make_unique<ABuffer>(3 * n);
    uint8_t* at = group->geometry->data();
    for (size_t i = 0; i < 3 * static_cast<size_t>(n); ++i) {
      *at++ = static_cast<uint8_t>(keep->quantised[i] >> 8);
    }
    AttributeValue scratch;
    const std::vector<EmbeddedAttributeWriter*>& writers = out_.attributeWriters->elements();
    for (size_t w = 0; w < writers.size(); ++w) {
      const size_t slot = static_cast<size_t>(writerSlots_[w]);
      auto lo = std::make_unique<AttributeValue>();
      auto hi = std::make_unique<AttributeValue>();
      group->encoded.emplace_back(writers[w]->encodeStoredValues(
          keep->values[slot].data(), storedTypes_[slot], n, &scratch, lo.get(), hi.get()));
      group->ranges.push_back(std::move(lo));
      group->ranges.push_back(std::move(hi));
    }
  }

  void thinGroup(CellMaker* cells, Kept* keep, TileGroup* group) const {
    try {
      beginGroup(cells, keep, group);
      for (int t = 0; t < group->tiles->size(); ++t) {
        const TileIndex* tile = group->tiles->get(t);
        if (tile->getPointCount() < 1) continue;
        const size_t base = static_cast<size_t>(t) * (1 + slots());
        thinRun(cells, keep, group, tile, group->sources[base], &group->sources[base + 1],
                tile->getPointCount());
      }
      if (group->kept > 0) encodeGroup(keep, group);
    } catch (...) {
      group->error = std::current_exception();
    }
    group->sources = {};
    group->thinned = true;
  }

  // A parent tile too large for a round: read and thinned here, chunk by chunk.
  void thinLargeGroup(TileGroup* group) {
    auto scratch = scratch_.lease();
    CellMaker* cells = &scratch->cells;
    Kept* keep = &scratch->kept;
    try {
      beginGroup(cells, keep, group);
      for (int t = 0; t < group->tiles->size(); ++t) {
        const TileIndex* tile = group->tiles->get(t);
        const int total = tile->getPointCount();
        for (int first = 0; first < total;) {
          const int count = total - first < CellMaker::kChunkSize ? total - first : CellMaker::kChunkSize;
          checkRanges(tile, ALong(first), count);
          std::vector<std::unique_ptr<ABuffer>> bytes;
          readPoints(tile, ALong(first), count, &bytes, nullptr);
          std::vector<const uint8_t*> values;
          for (size_t j = 0; j < slots(); ++j) values.push_back(bytes[1 + j]->data());
          thinRun(cells, keep, group, tile, bytes[0]->data(), values.data(), count);
          first += count;
        }
      }
      if (group->kept > 0) encodeGroup(keep, group);
    } catch (...) {
      group->error = std::current_exception();
    }
    group->thinned = true;
  }

  // The groups of the round thinned and encoded at once on the worker pool, and every item
  // written in order as soon as it and those before it are ready.
  void thinAndWrite() {
    WorkerPool& pool = out_.pool != nullptr ? *out_.pool : WorkerPool::shared();
    halvorn_system_runtime::OrderedPipeline pipeline(&pool, 4 * static_cast<size_t>(pool.threads()));
    // The groups to thin, in runs of adjacent groups of at least kRunPoints child points; the
    // work of a run goes with the item of its first group.
    constexpr int64_t kRunPoints = 16384;
    std::vector<std::vector<TileGroup*>> runs(items_.size());
    size_t start = 0;
    int64_t points = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
      TileGroup* group = items_[i].group;
      if (items_[i].kind != Item::kGroup || group->thinned) continue;
      if (runs[start].empty() || points >= kRunPoints) {
        start = i;
        points = 0;
      }
      runs[start].push_back(group);
      points += group->childPoints;
    }
    for (size_t i = 0; i < items_.size(); ++i) {
      std::function<void()> work;
      if (!runs[i].empty()) {
        work = [this, groups = std::move(runs[i])] {
          auto scratch = scratch_.lease();
          for (TileGroup* group : groups) thinGroup(&scratch->cells, &scratch->kept, group);
        };
      }
      const Item item = items_[i];
      pipeline.add(std::move(work), [this, item] {
        if (!cancelled_) writeItem(item);
      });
    }
    pipeline.drain();
    runs_.clear();
  }

  void writeItem(const Item& item) {
    ParentBlock* block = item.block;
    switch (item.kind) {
      case Item::kBegin:
        for (EmbeddedAttributeWriter* writer : out_.attributeWriters->elements()) {
          writer->beginBlock(level_, out_.blocksWritten->get());
        }
        if (block->error) std::rethrow_exception(block->error);
        break;
      case Item::kGroup:
        writeGroup(block, item.group);
        break;
      case Item::kEnd:
        endBlock(block);
        if (out_.listener != nullptr) {
          out_.listener->setProgress(out_.task, out_.blocksWritten->get(),
                                     u"Writing level " + text(level_));
          if (out_.listener->isCancelled(out_.task)) cancelled_ = true;
        }
        break;
    }
  }

  void writeGroup(ParentBlock* block, TileGroup* group) {
    block->childPoints += group->childPoints;
    if (out_.pointPool != nullptr) out_.pointPool->setAttributes(out_.mask->getAttributes());
    if (group->error) std::rethrow_exception(group->error);
    const int n = group->kept;
    block->keptInBlock += n;
    if (n == 0) {
      out_.skippedTiles->add(1);
      return;
    }
    ++block->tilesInBlock;
    block->blockPoints += n;
    const int t = out_.tilesWritten->get();
    out_.geometryData->writeRange(group->geometry.get(), 0, group->geometry->size());
    const std::vector<EmbeddedAttributeWriter*>& writers = out_.attributeWriters->elements();
    for (size_t w = 0; w < writers.size(); ++w) {
      writers[w]->writeEncodedTile(group->encoded[w].get(), group->ranges[2 * w].get(),
                                   group->ranges[2 * w + 1].get());
    }
    TileIndex(level_, t, group->parent.copy(), out_.pointsWritten->get(), n)
        .write(out_.tileDirectory);
    out_.tilesWritten->add(1);
    out_.pointsWritten->addInt(n);
    out_.bounds->addXYZ(group->lo[0], group->lo[1], group->lo[2]);
    out_.bounds->addXYZ(group->hi[0], group->hi[1], group->hi[2]);
    if (n > out_.largestTile->get()) out_.largestTile->set(n);
    // The pool lends and takes back the tile's points, as when they were made from it.
    if (out_.pointPool != nullptr) out_.pointPool->lendAndTakeBack(n);
    group->geometry.reset();
    group->encoded.clear();
    group->ranges.clear();
  }

  void endBlock(ParentBlock* block) {
    const int tileGroups = static_cast<int>(block->lists.size());
    const int k = block->number;
    if (block->tilesInBlock == 0) {
      if (Console::logging) {
        log(u"Skipping block " + text(k) + u" of " + text(out_.parentCount) +
            u" with point count " + text(block->childPoints) + u", tile count " +
            text(tileGroups));
      }
    } else {
      const int b = out_.blocksWritten->get();
      for (EmbeddedAttributeWriter* writer : out_.attributeWriters->elements()) {
        writer->endBlock(level_, b);
      }
      BlockIndex(level_, b, block->index->copy(), 0, block->tilesInBlock, ALong(0),
                 ALong(block->blockPoints))
          .write(out_.blockDirectory);
      out_.blocksWritten->add(1);
      if (Console::logging) {
        log(u"Written block " + text(k) + u" of " + text(out_.parentCount) + u", kept " +
            text(block->keptInBlock) + u" points of " + text(block->childPoints) +
            u", tile count " + text(tileGroups));
      }
    }
    while (!blocks_.empty() && blocks_.front().get() != block) blocks_.pop_front();
    if (!blocks_.empty()) blocks_.pop_front();
  }

  Output out_;
  int level_;
  const GeometryReader* geometry_;
  std::vector<EmbeddedAttributeReader*> readers_;
  std::vector<int> storedTypes_;
  std::vector<int> storedWidths_;
  std::vector<int> writerSlots_;
  std::deque<std::unique_ptr<ParentBlock>> blocks_;
  std::vector<Item> items_;
  int64_t wavePoints_ = 0;
  std::vector<std::unique_ptr<ABuffer>> runs_;
  // What one task thins a group with.
  struct Scratch {
    CellMaker cells{TZVWriter::kCellsPerTileSide};
    Kept kept;
  };
  halvorn_system_runtime::ScratchPool<Scratch> scratch_;
  bool cancelled_ = false;
};

}  // namespace

TZVReader* TZVWriter::openLevelBelow(const String& crs, int level, int attributeCount,
                                     AList<ContainerFilePart*>* parts) {
  // The level below, read back from the part files written so far.
  auto copies = std::make_unique<AList<ContainerFilePart*>>();
  for (const ContainerFilePart* part : parts->elements()) copies->add(part->copy());
  auto container = std::make_unique<ContainerFile>(u"", ALong(0), u"", copies.get());
  copies.release();
  auto record = std::make_unique<FileRecord>(kFileRecordVersion, crs, level, attributeCount,
                                             tilesPerBlockSide_, metricCellSize_, ALong(0));
  return TZVReader::openParts(storage_, u"dummy", container.release(), record.release());
}

void TZVWriter::writeLevelRecords(int level, AList<EmbeddedAttributeWriter*>* attributeWriters,
                                  const Grid* tileGrid, const DirectoryRecord& directoryRecord,
                                  AList<ContainerFilePart*>* parts) {
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    writer->endLevel(storage_, level);
  }
  for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
    writer->addLevelParts(storage_, level, parts);
  }
  const String definitionPart = levelPartName(level, kGeometryDefinitionSuffix);
  OutStream* definition = createPartStream(definitionPart, kRecordBufferSize);
  {
    std::unique_ptr<OutStream> owned(definition);
    GeometryRecord(bounds_->copy(), tileGrid->copy()).write(definition);
    owned.release();
  }
  closeAndAddPart(definition, definitionPart, parts);
  const String directoryPart = levelPartName(level, kDirectorySuffix);
  OutStream* directory = createPartStream(directoryPart, kRecordBufferSize);
  {
    std::unique_ptr<OutStream> owned(directory);
    directoryRecord.write(directory);
    owned.release();
  }
  closeAndAddPart(directory, directoryPart, parts);
}

int TZVWriter::writeCoarserLevels(const String& crs, int startLevel,
                                  AList<PointAttribute*>* attributes,
                                  AList<EmbeddedAttributeWriter*>* attributeWriters,
                                  AList<ContainerFilePart*>* parts, AList<MDouble*>* timings,
                                  CloudPointRecycler* pointPool, ProgressListener* listener) {
  const int attributeCount = attributes->size();
  for (int below = startLevel;; ++below) {
    const int level = below + 1;
    const String levelText = text(level);
    log(u"Writing next level " + levelText);
    const double start = Timer::getSeconds();
    log(u"Opening level " + text(below));

    std::unique_ptr<TZVReader> reader(openLevelBelow(crs, level, attributeCount, parts));
    struct Closer {
      TZVReader* reader;
      ~Closer() { reader->close(); }
    } closer{reader.get()};
    std::unique_ptr<AttributeMask> mask(AttributeMask::createAll(reader->getFileReader()));

    const GeometryReader* belowGeometry = reader->getFileReader()->getGeometryReader(below);
    std::unique_ptr<Grid> tileGrid(belowGeometry->getGeometryRecord()->getTileGrid()->scaled(2.0));

    OwnedGroups<BlockIndex> groups{groupBlocksByParent(reader.get(), below), false};
    const int parentCount = groups.map->size();
    log(u"Level " + levelText + u" has " + text(parentCount) + u" blocks");

    MInteger blocksWritten(0);
    MInteger tilesWritten(0);
    MLong pointsWritten(ALong(0));
    MInteger largestTile(0);
    MInteger skippedTiles(0);
    for (EmbeddedAttributeWriter* writer : attributeWriters->elements()) {
      writer->beginLevel(storage_, level);
    }
    const int task =
        listener != nullptr ? listener->beginTask(u"Writing target file", 0.0, parentCount) : 0;

    const String geometryPart = levelPartName(level, kGeometryDataSuffix);
    const String tilePart = levelPartName(level, kTileDirectorySuffix);
    const String blockPart = levelPartName(level, kBlockDirectorySuffix);
    std::unique_ptr<OutStream> geometryData(createPartStream(geometryPart, kGeometryDataBufferSize));
    std::unique_ptr<OutStream> tileDirectory(createPartStream(tilePart, kDirectoryBufferSize));
    std::unique_ptr<OutStream> blockDirectory(createPartStream(blockPart, kDirectoryBufferSize));

    const std::vector<AList<BlockIndex*>*> children = groups.map->values();
    {
      LevelBuilder builder({this, reader.get(), below, parentCount, tileGrid.get(),
                            geometryData.get(), tileDirectory.get(), blockDirectory.get(),
                            attributeWriters, mask.get(), &blocksWritten, &tilesWritten,
                            &pointsWritten, &largestTile, &skippedTiles, bounds_, pointPool,
                            listener, task, levelPool_, levelRoundPoints_});
      bool going = true;
      for (int k = 1; k <= parentCount && going; ++k) {
        going = builder.addBlock(k, children[static_cast<size_t>(k - 1)]);
      }
      if (going) builder.flush();
    }
    log(u"Written all " + text(blocksWritten.get()) + u" blocks on level " + levelText);

    closeAndAddPart(blockDirectory.release(), blockPart, parts);
    closeAndAddPart(tileDirectory.release(), tilePart, parts);
    closeAndAddPart(geometryData.release(), geometryPart, parts);
    writeLevelRecords(level, attributeWriters, tileGrid.get(),
                      DirectoryRecord(pointsWritten.get(), tilesWritten.get(), blocksWritten.get()),
                      parts);
    const int64_t points = pointsWritten.get().value();
    if (Console::logging) {
      log(u"Level has " + text(blocksWritten.get()) + u" blocks");
      log(u"Level has " + text(tilesWritten.get()) + u" tiles");
      log(u"Level has " + text(points) + u" points");
      log(u"Largest tile has " + text(largestTile.get()) + u" points");
      log(u"Level bounds are " + bounds_->toString());
      log(u"Skipped " + text(skippedTiles.get()) + u" small tiles");
      log(u"Skipped " + text(parentCount - blocksWritten.get()) + u" empty blocks");
    }
    timings->add(new MDouble(Timer::getSeconds() - start));
    if (points < kMinLevelPoints) {
      log(u"Only " + text(points) + u" points, stopping");
      return level;
    }
  }
}

}  // namespace halvorn_pointcloud_format_tzv
