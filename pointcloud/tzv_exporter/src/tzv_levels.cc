#include "halvorn_pointcloud_format_tzv/tzv_levels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/console.h>
#include <kovrane/halvorn_system_runtime/ordered_pipeline.h>
#include <kovrane/halvorn_system_runtime/worker_pool.h>
#include "halvorn_pointcloud_format_tzv/cell_maker.h"
#include "halvorn_pointcloud_format_tzv/level_records.h"
#include "halvorn_pointcloud_format_tzv/tile_geometry.h"
#include "halvorn_pointcloud_format_tzv/tzv_layout.h"
#include "halvorn_pointcloud_format_tzv/tzv_parts.h"
#include "writer_log.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Assert;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::MInteger;
using halvorn_system_runtime::MLong;
using halvorn_system_runtime::OrderedPipeline;
using halvorn_system_runtime::ScratchPool;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::Timer;
using halvorn_system_runtime::WorkerPool;

namespace {

// A level with fewer points is the last one.
constexpr int kMinLevelPoints = 1000;
// Parent tiles are thinned together by one task up to at least this many child points.
constexpr int64_t kTaskPoints = 16384;
// A round ends after this many parent tiles whatever their points: the parent blocks of a round
// are held until written, and a sparse level has a block for every few points.
constexpr size_t kRoundGroups = 16384;
// A level below whose tile directory is at most this large is read whole, once.
constexpr int64_t kWholeTileDirectoryBytes = int64_t{64} << 20;
// 2^-16: a stored value's step within its tile.
constexpr double kQuantumStep = 0.0000152587890625;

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

// The tiles of the block read from the directory, the storage under the lock when one is given.
AList<TileIndex*>* readBlockTiles(FileStorage* storage, DirectoryReader* directory,
                                  const BlockIndex* block, std::mutex* lock) {
  ContentLoader loader(storage, Strings::NULL_STRING);
  directory->readBlockTiles(block, &loader);
  {
    std::unique_lock<std::mutex> held;
    if (lock != nullptr) held = std::unique_lock<std::mutex>(*lock);
    loader.load();
  }
  return directory->readBlockTiles(block, &loader);
}

// The points of adjacent child tiles that were one read before they were read in pieces: a
// failed piece raises the error of reading its run whole.
struct ReadRun {
  int64_t first;  // point index in the level; -1 for none
  int64_t count;
};

// One parent tile: its child tiles of the level below and what thinning them kept.
struct TileGroup {
  GridIndex parent{0, 0, 0};
  AList<TileIndex*>* tiles = nullptr;  // the block's
  int64_t childPoints = 0;
  // Per child tile with points, the run it was read in (file order of the round).
  std::vector<ReadRun> runs;
  // Per child tile, the bytes of its points: geometry, then each attribute slot.
  std::vector<const uint8_t*> sources;
  bool thinned = false;
  // The task's read of the child tiles failed: the caller reads the runs again.
  bool readFailed = false;
  std::exception_ptr error;
  int kept = 0;
  double lo[3] = {};
  double hi[3] = {};
  // What the level's parts take of the tile.
  std::unique_ptr<ABuffer> geometry;
  std::vector<std::unique_ptr<ABuffer>> encoded;        // per attribute writer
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

}  // namespace

// Named, not private to this file: CoarserLevels::Scratches holds them.
// What a cell maker's task keeps of the group in hand, reused for every group: quantised x, y
// and z in the parent tile and the stored values per slot of each kept point.
struct LevelKept {
  std::vector<int> quantised;
  std::vector<std::vector<uint8_t>> values;
};

// What one task reads and thins with; its buffers are kept for the next task, so that a level
// reads into memory already in use.
struct LevelScratch {
  CellMaker cells{tzv_layout::kCellsPerTileSide};
  LevelKept kept;
  // Geometry, then each attribute slot.
  std::vector<std::unique_ptr<ABuffer>> read;
};

namespace {

// Where the blocks of one level go, and the counters they add to.
struct LevelOutput {
  CoarserLevels* levels;
  FileStorage* storage;
  TZVReader* reader;
  int below;
  // The tile directory of the level below whole, or null (then each block's tiles are read).
  const ABuffer* tiles;
  int parentCount;
  const Grid* tileGrid;
  OutStream* geometryData;
  OutStream* tileDirectory;
  OutStream* blockDirectory;
  AList<EmbeddedAttributeWriter*>* attributeWriters;
  AttributeMask* mask;
  Bounds* bounds;
  CloudPointRecycler* pointPool;
  ProgressListener* listener;
  int task;
  WorkerPool* pool;
  // Child points checked and planned in one round; a larger parent tile is read alone.
  int64_t roundPoints;
  // Kept from level to level, so that every level works in memory already in use.
  ScratchPool<LevelScratch>* scratch;
  MInteger blocksWritten{0};
  MInteger tilesWritten{0};
  MLong pointsWritten{ALong(0)};
  MInteger largestTile{0};
  MInteger skippedTiles{0};
};

// Builds the blocks of one coarser level. The caller groups the child tiles by parent tile and
// checks a round of them; tasks of one ordered pipeline read the child tiles of a few parent
// tiles (under a lock when the storage allows one thread at a time), thin and encode them; the
// caller writes every item in key order, so the parts, the log lines and the point pool see exactly
// the sequence of a plain loop over the blocks.
class LevelBuilder {
 public:
  explicit LevelBuilder(LevelOutput* out);
  // Adds parent block k with its child blocks; false once the listener cancelled.
  bool addBlock(int k, AList<BlockIndex*>* childBlocks);
  // Writes every item added; false once the listener cancelled.
  bool finish();

 private:
  struct Item {
    enum Kind { kBegin, kGroup, kEnd } kind;
    ParentBlock* block;
    TileGroup* group;
  };

  size_t slots() const { return readers_.size(); }
  void groupTiles(ParentBlock* block, AList<BlockIndex*>* childBlocks);
  void groupByMap(ParentBlock* block, AList<BlockIndex*>* childBlocks);
  bool addGroups(ParentBlock* block);
  // Checks the round's child tiles and hands its items to the pipeline.
  bool flush();
  void checkRound();
  void planRuns(const std::vector<std::pair<TileGroup*, int>>& pieces);
  void queueRound();
  void checkRanges(const TileIndex* tile, ALong first, int count) const;
  // Reads `count` stored points of `from` on (and of the tiles after it), under the lock when
  // one is given.
  void readRange(const TileIndex* from, ALong first, int count, std::vector<ABuffer*> into, int at,
                 std::mutex* lock) const;
  void readPoints(const TileIndex* tile, ALong first, int count,
                  std::vector<std::unique_ptr<ABuffer>>* into, std::mutex* lock) const;
  std::vector<ABuffer*> readBuffers(LevelScratch* scratch, int64_t points) const;
  bool readGroups(LevelScratch* scratch, const std::vector<TileGroup*>& groups);
  void thinGroups(const std::vector<TileGroup*>& groups);
  void rereadGroup(TileGroup* group);
  void thinRun(CellMaker* cells, LevelKept* keep, TileGroup* group, const TileIndex* tile,
               const uint8_t* geometry, const uint8_t* const* values, int count) const;
  void beginGroup(CellMaker* cells, LevelKept* keep, TileGroup* group) const;
  void encodeGroup(const LevelKept* keep, TileGroup* group) const;
  void thinGroup(CellMaker* cells, LevelKept* keep, TileGroup* group) const;
  void thinLargeGroup(TileGroup* group);
  void writeItem(const Item& item);
  void writeGroup(ParentBlock* block, TileGroup* group);
  void endBlock(ParentBlock* block);

  // Set up by the constructor; the tasks read them.
  LevelOutput* out_;
  int level_;
  const GeometryReader* geometry_;
  std::vector<EmbeddedAttributeReader*> readers_;
  std::vector<int> storedTypes_;
  std::vector<int> storedWidths_;
  std::vector<int> writerSlots_;
  // The caller's, but for the tile groups of a task, which it fills from its start until the
  // caller writes their items.
  std::deque<std::unique_ptr<ParentBlock>> blocks_;
  std::vector<Item> items_;
  int64_t roundPoints_ = 0;
  size_t roundGroups_ = 0;
  // Taken around every storage read when the storage allows one thread at a time.
  std::mutex storageLock_;
  std::mutex* readLock() {
    return out_->storage->allowsConcurrentReads() ? nullptr : &storageLock_;
  }
  // Runs the caller read again whole, with what reading them raised, for the groups after.
  struct RunBytes {
    int64_t first;
    int64_t count;
    std::vector<std::unique_ptr<ABuffer>> bytes;
    std::exception_ptr error;
  };
  // The caller's.
  std::vector<RunBytes> rereads_;
  // Raised by the finish of the block at which the listener cancelled.
  struct Cancelled {};
  // Runs a call that adds to or drains the pipeline; false once the listener has cancelled.
  template <typename Call>
  bool untilCancelled(const Call& call);
  // The caller's.
  bool cancelled_ = false;
  // Destroyed first: it waits for the tasks that use the blocks and the scratch.
  std::unique_ptr<OrderedPipeline> pipeline_;
};

LevelBuilder::LevelBuilder(LevelOutput* out) : out_(out), level_(out->below + 1) {
  const FileReader* fileReader = out->reader->getFileReader();
  geometry_ = fileReader->getGeometryReader(out->below);
  for (AttributeReader* reader : out->mask->getReaders()->elements()) {
    auto* embedded = dynamic_cast<EmbeddedAttributeReader*>(reader);
    if (embedded == nullptr) Assert::fail(u"Coarser levels read embedded attributes only");
    readers_.push_back(embedded);
    storedTypes_.push_back(reader->getAttribute()->getType());
    storedWidths_.push_back(reader->getAttribute()->getTypeByteSize());
  }
  for (EmbeddedAttributeWriter* writer : out->attributeWriters->elements()) {
    const int slot = writer->getAttributeIndex();
    // Raises the list's own index error, as reading the point's value of that slot would.
    if (slot < 0 || slot >= static_cast<int>(readers_.size())) {
      out->mask->getAttributes()->get(slot);
    }
    writerSlots_.push_back(slot);
  }
  WorkerPool* pool = out->pool != nullptr ? out->pool : &WorkerPool::shared();
  // Items without work (block ends, parent tiles of a task begun before) count as well.
  pipeline_ = std::make_unique<OrderedPipeline>(pool, 16 * static_cast<size_t>(pool->threads()),
                                                out->roundPoints);
}

bool LevelBuilder::addBlock(int k, AList<BlockIndex*>* childBlocks) {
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
  if (!addGroups(block)) return false;
  items_.push_back({Item::kEnd, block, nullptr});
  return true;
}

// The block's tile groups as items; a parent tile too large for a round goes alone.
bool LevelBuilder::addGroups(ParentBlock* block) {
  for (const std::unique_ptr<AList<TileIndex*>>& list : block->lists) {
    AList<TileIndex*>* tiles = list.get();
    auto group = std::make_unique<TileGroup>();
    group->tiles = tiles;
    tiles->get(0)->getGridIndex()->getParentInto(&group->parent);
    for (const TileIndex* tile : tiles->elements()) group->childPoints += tile->getPointCount();
    TileGroup* g = group.get();
    block->groups.push_back(std::move(group));
    if (g->childPoints > out_->roundPoints) {
      if (!flush() || !untilCancelled([this] { pipeline_->drain(); })) return false;
      thinLargeGroup(g);
      items_.push_back({Item::kGroup, block, g});
      if (!flush()) return false;
      continue;
    }
    items_.push_back({Item::kGroup, block, g});
    roundPoints_ += g->childPoints;
    ++roundGroups_;
    if ((roundPoints_ >= out_->roundPoints || roundGroups_ >= kRoundGroups) && !flush()) {
      return false;
    }
  }
  return true;
}

bool LevelBuilder::finish() {
  return flush() && untilCancelled([this] { pipeline_->drain(); });
}

template <typename Call>
bool LevelBuilder::untilCancelled(const Call& call) {
  if (cancelled_) return false;
  try {
    call();
  } catch (const Cancelled&) {
    cancelled_ = true;
  }
  return !cancelled_;
}

bool LevelBuilder::flush() {
  if (!cancelled_) {
    checkRound();
    untilCancelled([this] { queueRound(); });
  }
  items_.clear();
  roundPoints_ = 0;
  roundGroups_ = 0;
  return !cancelled_;
}

// The tiles of the child blocks grouped by parent tile in key order, as groupTilesByParent
// groups them. While every parent index coordinate lies in [-400000000, 500000000) each key
// number has nine digits and key order is the order of (x, y, z): the groups are sorted so.
void LevelBuilder::groupTiles(ParentBlock* block, AList<BlockIndex*>* childBlocks) {
  DirectoryReader* directory = out_->reader->getFileReader()->getDirectoryReader(out_->below);
  for (const BlockIndex* child : childBlocks->elements()) {
    std::unique_ptr<AList<TileIndex*>> tiles(
        out_->tiles != nullptr ? directory->readBlockTiles(child, out_->tiles)
                               : readBlockTiles(out_->storage, directory, child, readLock()));
    for (TileIndex* tile : tiles->elements()) block->tiles.push_back(tile);
  }
  struct Key {
    int x, y, z;
    size_t at;
  };
  std::vector<Key> keys;
  keys.reserve(block->tiles.size());
  GridIndex parent(0, 0, 0);
  constexpr int kLow = 100000000 - tzv_layout::kBlockKeyOffset;
  constexpr int kHigh = 1000000000 - tzv_layout::kBlockKeyOffset;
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

void LevelBuilder::groupByMap(ParentBlock* block, AList<BlockIndex*>* childBlocks) {
  std::unique_ptr<StringMap<AList<TileIndex*>>> map(
      out_->levels->groupTilesByParent(out_->reader, out_->below, childBlocks, readLock()));
  for (AList<TileIndex*>* list : map->values()) {
    block->lists.emplace_back(list);
    for (TileIndex* tile : list->elements()) block->tiles.push_back(tile);
  }
}

// Raises as the reader does when the points leave the level's parts.
void LevelBuilder::checkRanges(const TileIndex* tile, ALong first, int count) const {
  ALong offset;
  geometry_->tileGeometryRange(tile, first, count, &offset);
  for (const EmbeddedAttributeReader* reader : readers_) {
    reader->tileValuesRange(out_->below, tile, first, count, &offset);
  }
}

// The child tiles of the round checked in order: nothing after a failing tile is written, the
// round ends with its group. Then the runs the tiles are read in.
void LevelBuilder::checkRound() {
  std::vector<std::pair<TileGroup*, int>> pieces;
  for (size_t i = 0; i < items_.size(); ++i) {
    TileGroup* group = items_[i].group;
    if (items_[i].kind != Item::kGroup || group->thinned) continue;
    try {
      for (int t = 0; t < group->tiles->size(); ++t) {
        const TileIndex* tile = group->tiles->get(t);
        if (tile->getPointCount() < 1) continue;
        checkRanges(tile, ALong(0), tile->getPointCount());
        pieces.emplace_back(group, t);
      }
    } catch (...) {
      group->error = std::current_exception();
      group->thinned = true;
      items_.resize(i + 1);
      break;
    }
  }
  planRuns(pieces);
}

// Runs of tiles adjacent in the files, at most a round's points each.
void LevelBuilder::planRuns(const std::vector<std::pair<TileGroup*, int>>& pieces) {
  struct Piece {
    int64_t first;
    int count;
    TileGroup* group;
    int tile;
  };
  std::vector<Piece> sorted;
  sorted.reserve(pieces.size());
  for (const auto& [group, t] : pieces) {
    const TileIndex* tile = group->tiles->get(t);
    sorted.push_back({tile->getPointIndex().value(), tile->getPointCount(), group, t});
    group->runs.assign(static_cast<size_t>(group->tiles->size()), ReadRun{-1, 0});
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Piece& a, const Piece& b) { return a.first < b.first; });
  for (size_t begin = 0; begin < sorted.size();) {
    size_t end = begin + 1;
    int64_t count = sorted[begin].count;
    while (end < sorted.size() && sorted[end].first == sorted[begin].first + count &&
           count + sorted[end].count <= out_->roundPoints) {
      count += sorted[end].count;
      ++end;
    }
    const ReadRun run{sorted[begin].first, count};
    for (size_t p = begin; p < end; ++p) {
      sorted[p].group->runs[static_cast<size_t>(sorted[p].tile)] = run;
    }
    begin = end;
  }
}

// The groups of the round go to tasks in order, a few adjacent ones together; the work of a
// task goes with the item of its first group, and every item is written in order.
void LevelBuilder::queueRound() {
  std::vector<std::vector<TileGroup*>> tasks(items_.size());
  std::vector<int64_t> weights(items_.size(), 0);
  size_t start = 0;
  int64_t points = 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    TileGroup* group = items_[i].group;
    if (items_[i].kind != Item::kGroup || group->thinned) continue;
    if (tasks[start].empty() || points >= kTaskPoints) {
      start = i;
      points = 0;
    }
    tasks[start].push_back(group);
    weights[start] += group->childPoints;
    points += group->childPoints;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    std::function<void()> work;
    if (!tasks[i].empty()) {
      work = [this, groups = std::move(tasks[i])] { thinGroups(groups); };
    }
    const Item item = items_[i];
    pipeline_->add(
        std::move(work), [this, item] { writeItem(item); }, weights[i]);
  }
}

void LevelBuilder::readRange(const TileIndex* from, ALong first, int count,
                             std::vector<ABuffer*> into, int at, std::mutex* lock) const {
  FileStorage* storage = out_->storage;
  std::unique_lock<std::mutex> held;
  if (lock != nullptr) held = std::unique_lock<std::mutex>(*lock, std::defer_lock);
  for (size_t j = 0; j <= slots(); ++j) {
    ALong offset;
    const ContainerFilePart* part =
        j == 0 ? geometry_->tileGeometryRange(from, first, count, &offset)
               : readers_[j - 1]->tileValuesRange(out_->below, from, first, count, &offset);
    const int width = j == 0 ? geometry_->bytesPerPoint() : storedWidths_[j - 1];
    const int64_t size = int64_t{count} * width;
    const String fileName = part->getFileName();
    int got = 0;
    if (size > 0) {
      if (lock != nullptr) held.lock();
      got =
          storage->readFilePartInto(fileName, offset, static_cast<int>(size), into[j], at * width);
      if (lock != nullptr) held.unlock();
    }
    if (got != size) {
      Assert::fail(u"Expected " + Strings::fromLong(size) + u" bytes of file '" + fileName +
                   u"' at " + offset.toString() + u", not " + Strings::fromInt(got));
    }
  }
}

// Reads `count` points of the tile from `first` on: geometry, then each slot, into new buffers.
void LevelBuilder::readPoints(const TileIndex* tile, ALong first, int count,
                              std::vector<std::unique_ptr<ABuffer>>* into, std::mutex* lock) const {
  std::vector<ABuffer*> targets;
  into->push_back(std::make_unique<ABuffer>(count * geometry_->bytesPerPoint()));
  targets.push_back(into->back().get());
  for (size_t j = 0; j < slots(); ++j) {
    into->push_back(std::make_unique<ABuffer>(count * storedWidths_[j]));
    targets.push_back(into->back().get());
  }
  readRange(tile, first, count, targets, 0, lock);
}

// The scratch buffers for `points` points: geometry, then each attribute slot.
std::vector<ABuffer*> LevelBuilder::readBuffers(LevelScratch* scratch, int64_t points) const {
  scratch->read.resize(1 + slots());
  std::vector<ABuffer*> targets;
  for (size_t j = 0; j <= slots(); ++j) {
    const int64_t bytes = points * (j == 0 ? geometry_->bytesPerPoint() : storedWidths_[j - 1]);
    std::unique_ptr<ABuffer>& buffer = scratch->read[j];
    if (buffer == nullptr || buffer->size() < bytes) {
      // Grown by half at least: fresh memory costs more than the bytes it holds.
      const int64_t grown = buffer == nullptr ? bytes : buffer->size() + buffer->size() / 2;
      const int64_t size = std::min<int64_t>(std::max(bytes, grown), INT32_MAX);
      buffer.reset();
      buffer = std::make_unique<ABuffer>(static_cast<int>(size));
    }
    targets.push_back(buffer.get());
  }
  return targets;
}

// The child tiles of the groups read into the scratch buffers, adjacent tiles in one read;
// false when a read failed.
bool LevelBuilder::readGroups(LevelScratch* scratch, const std::vector<TileGroup*>& groups) {
  struct Piece {
    int64_t first;
    int count;
    TileGroup* group;
    size_t tile;
  };
  std::vector<Piece> pieces;
  int64_t total = 0;
  for (TileGroup* group : groups) {
    group->sources.assign(static_cast<size_t>(group->tiles->size()) * (1 + slots()), nullptr);
    for (int t = 0; t < group->tiles->size(); ++t) {
      const TileIndex* tile = group->tiles->get(t);
      if (tile->getPointCount() < 1) continue;
      pieces.push_back(
          {tile->getPointIndex().value(), tile->getPointCount(), group, static_cast<size_t>(t)});
      total += tile->getPointCount();
    }
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.first < b.first; });
  const std::vector<ABuffer*> targets = readBuffers(scratch, total);
  try {
    // A storage that allows one thread at a time is taken once for all reads of the task.
    std::unique_lock<std::mutex> held;
    if (std::mutex* lock = readLock()) held = std::unique_lock<std::mutex>(*lock);
    int at = 0;
    for (size_t begin = 0; begin < pieces.size();) {
      size_t end = begin + 1;
      int count = pieces[begin].count;
      while (end < pieces.size() && pieces[end].first == pieces[begin].first + count) {
        count += pieces[end++].count;
      }
      readRange(pieces[begin].group->tiles->get(static_cast<int>(pieces[begin].tile)), ALong(0),
                count, targets, at, nullptr);
      for (size_t p = begin; p < end; ++p) {
        const int64_t offset = at + (pieces[p].first - pieces[begin].first);
        const size_t base = pieces[p].tile * (1 + slots());
        std::vector<const uint8_t*>& sources = pieces[p].group->sources;
        sources[base] = targets[0]->data() + offset * geometry_->bytesPerPoint();
        for (size_t j = 0; j < slots(); ++j) {
          sources[base + 1 + j] = targets[1 + j]->data() + offset * storedWidths_[j];
        }
      }
      at += count;
      begin = end;
    }
  } catch (...) {
    return false;
  }
  return true;
}

// A task: reads the groups' child tiles and thins each group; when the read fails, the caller
// reads them again when their turn comes.
void LevelBuilder::thinGroups(const std::vector<TileGroup*>& groups) {
  auto scratch = out_->scratch->lease();
  if (!readGroups(scratch.get(), groups)) {
    for (TileGroup* group : groups) {
      group->sources = {};
      group->readFailed = true;
    }
    return;
  }
  for (TileGroup* group : groups) thinGroup(&scratch->cells, &scratch->kept, group);
}

// On the caller: the runs of the group's tiles read whole, in file order, each run once while
// the groups that follow need it; the group takes the error of the last that fails, or is
// thinned from what they read.
void LevelBuilder::rereadGroup(TileGroup* group) {
  group->readFailed = false;
  group->sources.assign(static_cast<size_t>(group->tiles->size()) * (1 + slots()), nullptr);
  std::vector<RunBytes> kept;
  for (int t = 0; t < group->tiles->size(); ++t) {
    const ReadRun& run = group->runs[static_cast<size_t>(t)];
    if (run.first < 0) continue;
    const TileIndex* tile = group->tiles->get(t);
    const int64_t offset = tile->getPointIndex().value() - run.first;
    auto known = [&](const RunBytes& r) { return r.first == run.first && r.count == run.count; };
    auto at = std::find_if(kept.begin(), kept.end(), known);
    if (at == kept.end()) {
      auto last = std::find_if(rereads_.begin(), rereads_.end(), known);
      if (last != rereads_.end()) {
        kept.push_back(std::move(*last));
        rereads_.erase(last);
      } else {
        // The run from its first point on, reached from this tile.
        RunBytes read{run.first, run.count, {}, nullptr};
        try {
          readPoints(tile, ALong(-offset), static_cast<int>(run.count), &read.bytes, readLock());
        } catch (...) {
          read.error = std::current_exception();
        }
        kept.push_back(std::move(read));
      }
      at = kept.end() - 1;
    }
    if (at->error) {
      group->error = at->error;
      continue;
    }
    const size_t base = static_cast<size_t>(t) * (1 + slots());
    group->sources[base] = at->bytes[0]->data() + offset * geometry_->bytesPerPoint();
    for (size_t j = 0; j < slots(); ++j) {
      group->sources[base + 1 + j] = at->bytes[1 + j]->data() + offset * storedWidths_[j];
    }
  }
  rereads_ = std::move(kept);
  if (group->error) {
    group->sources = {};
    group->thinned = true;
    return;
  }
  auto scratch = out_->scratch->lease();
  thinGroup(&scratch->cells, &scratch->kept, group);
}

// Offers `count` stored points of a child tile to the group's cells, in stored order.
void LevelBuilder::thinRun(CellMaker* cells, LevelKept* keep, TileGroup* group,
                           const TileIndex* tile, const uint8_t* geometry,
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
void LevelBuilder::beginGroup(CellMaker* cells, LevelKept* keep, TileGroup* group) const {
  cells->reset(out_->tileGrid, &group->parent);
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
void LevelBuilder::encodeGroup(const LevelKept* keep, TileGroup* group) const {
  const int n = group->kept;
  group->geometry = std::make_unique<ABuffer>(3 * n);
  uint8_t* at = group->geometry->data();
  for (size_t i = 0; i < 3 * static_cast<size_t>(n); ++i) {
    *at++ = static_cast<uint8_t>(keep->quantised[i] >> 8);
  }
  AttributeValue scratch;
  const std::vector<EmbeddedAttributeWriter*>& writers = out_->attributeWriters->elements();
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

void LevelBuilder::thinGroup(CellMaker* cells, LevelKept* keep, TileGroup* group) const {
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

// A parent tile too large for a round: read and thinned here, chunk by chunk, while no task
// reads.
void LevelBuilder::thinLargeGroup(TileGroup* group) {
  auto scratch = out_->scratch->lease();
  CellMaker* cells = &scratch->cells;
  LevelKept* keep = &scratch->kept;
  try {
    beginGroup(cells, keep, group);
    for (int t = 0; t < group->tiles->size(); ++t) {
      const TileIndex* tile = group->tiles->get(t);
      const int total = tile->getPointCount();
      for (int first = 0; first < total;) {
        const int count = std::min(total - first, CellMaker::kChunkSize);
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

void LevelBuilder::writeItem(const Item& item) {
  ParentBlock* block = item.block;
  switch (item.kind) {
    case Item::kBegin:
      for (EmbeddedAttributeWriter* writer : out_->attributeWriters->elements()) {
        writer->beginBlock(level_, out_->blocksWritten.get());
      }
      if (block->error) std::rethrow_exception(block->error);
      break;
    case Item::kGroup:
      if (item.group->readFailed) rereadGroup(item.group);
      writeGroup(block, item.group);
      break;
    case Item::kEnd:
      endBlock(block);
      if (out_->listener != nullptr) {
        out_->listener->setProgress(out_->task, out_->blocksWritten.get(),
                                    u"Writing level " + writer_log::text(level_));
        // The items after this one are skipped, their work too.
        if (out_->listener->isCancelled(out_->task)) throw Cancelled();
      }
      break;
  }
}

void LevelBuilder::writeGroup(ParentBlock* block, TileGroup* group) {
  block->childPoints += group->childPoints;
  if (out_->pointPool != nullptr) out_->pointPool->setAttributes(out_->mask->getAttributes());
  if (group->error) std::rethrow_exception(group->error);
  const int n = group->kept;
  block->keptInBlock += n;
  if (n == 0) {
    out_->skippedTiles.add(1);
    return;
  }
  ++block->tilesInBlock;
  block->blockPoints += n;
  const int t = out_->tilesWritten.get();
  out_->geometryData->writeRange(group->geometry.get(), 0, group->geometry->size());
  const std::vector<EmbeddedAttributeWriter*>& writers = out_->attributeWriters->elements();
  for (size_t w = 0; w < writers.size(); ++w) {
    writers[w]->writeEncodedTile(group->encoded[w].get(), group->ranges[2 * w].get(),
                                 group->ranges[2 * w + 1].get());
  }
  TileIndex(level_, t, group->parent.copy(), out_->pointsWritten.get(), n)
      .write(out_->tileDirectory);
  out_->tilesWritten.add(1);
  out_->pointsWritten.addInt(n);
  out_->bounds->addXYZ(group->lo[0], group->lo[1], group->lo[2]);
  out_->bounds->addXYZ(group->hi[0], group->hi[1], group->hi[2]);
  if (n > out_->largestTile.get()) out_->largestTile.set(n);
  // The pool lends and takes back the tile's points, as when they were made from it.
  if (out_->pointPool != nullptr) out_->pointPool->lendAndTakeBack(n);
  group->geometry.reset();
  group->encoded.clear();
  group->ranges.clear();
}

void LevelBuilder::endBlock(ParentBlock* block) {
  const int tileGroups = static_cast<int>(block->lists.size());
  const int k = block->number;
  if (block->tilesInBlock == 0) {
    if (Console::logging) {
      writer_log::log(u"Skipping block " + writer_log::text(k) + u" of " +
                      writer_log::text(out_->parentCount) + u" with point count " +
                      writer_log::text(block->childPoints) + u", tile count " +
                      writer_log::text(tileGroups));
    }
  } else {
    const int b = out_->blocksWritten.get();
    for (EmbeddedAttributeWriter* writer : out_->attributeWriters->elements()) {
      writer->endBlock(level_, b);
    }
    BlockIndex(level_, b, block->index->copy(), 0, block->tilesInBlock, ALong(0),
               ALong(block->blockPoints))
        .write(out_->blockDirectory);
    out_->blocksWritten.add(1);
    if (Console::logging) {
      writer_log::log(
          u"Written block " + writer_log::text(k) + u" of " + writer_log::text(out_->parentCount) +
          u", kept " + writer_log::text(block->keptInBlock) + u" points of " +
          writer_log::text(block->childPoints) + u", tile count " + writer_log::text(tileGroups));
    }
  }
  while (!blocks_.empty() && blocks_.front().get() != block) blocks_.pop_front();
  if (!blocks_.empty()) blocks_.pop_front();
}

void writeBlocks(LevelOutput* out, const std::vector<AList<BlockIndex*>*>& children) {
  LevelBuilder builder(out);
  bool going = true;
  for (int k = 1; k <= out->parentCount && going; ++k) {
    going = builder.addBlock(k, children[static_cast<size_t>(k - 1)]);
  }
  if (going) builder.finish();
}

void logLevel(const LevelOutput& out) {
  if (!Console::logging) return;
  writer_log::log(u"Level has " + writer_log::text(out.blocksWritten.get()) + u" blocks");
  writer_log::log(u"Level has " + writer_log::text(out.tilesWritten.get()) + u" tiles");
  writer_log::log(u"Level has " + writer_log::text(out.pointsWritten.get().value()) + u" points");
  writer_log::log(u"Largest tile has " + writer_log::text(out.largestTile.get()) + u" points");
  writer_log::log(u"Level bounds are " + out.bounds->toString());
  writer_log::log(u"Skipped " + writer_log::text(out.skippedTiles.get()) + u" small tiles");
  writer_log::log(u"Skipped " + writer_log::text(out.parentCount - out.blocksWritten.get()) +
                  u" empty blocks");
}

}  // namespace

struct CoarserLevels::Scratches {
  ScratchPool<LevelScratch> pool;
};

CoarserLevels::CoarserLevels(const CoarserLevelsSetup& setup)
    : setup_(setup), scratches_(std::make_unique<Scratches>()) {}

CoarserLevels::~CoarserLevels() = default;

FileStorage* CoarserLevels::storage() const { return setup_.files->storage(); }

StringMap<AList<BlockIndex*>>* CoarserLevels::groupBlocksByParent(TZVReader* reader, int level) {
  OwnedGroups<BlockIndex> groups{new StringMap<AList<BlockIndex*>>(), false};
  GridIndex parent(0, 0, 0);
  DirectoryReader* directory = reader->getFileReader()->getDirectoryReader(level);
  for (BlockIndex* block : directory->getBlocks()->elements()) {
    block->getGridIndex()->getParentInto(&parent);
    addToGroup(groups.map, tzv_layout::blockKey(&parent), block);
  }
  return groups.release();
}

StringMap<AList<TileIndex*>>* CoarserLevels::groupTilesByParent(TZVReader* reader, int level,
                                                                AList<BlockIndex*>* blocks,
                                                                std::mutex* lock) {
  OwnedGroups<TileIndex> groups{new StringMap<AList<TileIndex*>>(), true};
  DirectoryReader* directory = reader->getFileReader()->getDirectoryReader(level);
  GridIndex parent(0, 0, 0);
  for (const BlockIndex* block : blocks->elements()) {
    std::unique_ptr<AList<TileIndex*>> tiles(readBlockTiles(storage(), directory, block, lock));
    // Tiles not yet grouped go with the list when grouping fails.
    const std::vector<TileIndex*>& list = tiles->elements();
    size_t grouped = 0;
    try {
      for (; grouped < list.size(); ++grouped) {
        list[grouped]->getGridIndex()->getParentInto(&parent);
        addToGroup(groups.map, tzv_layout::blockKey(&parent), list[grouped]);
      }
    } catch (...) {
      for (size_t i = grouped; i < list.size(); ++i) delete list[i];
      throw;
    }
  }
  return groups.release();
}

TZVReader* CoarserLevels::openLevelBelow(const String& crs, int level, int attributeCount) {
  // The level below, read back from the part files written so far.
  auto copies = std::make_unique<AList<ContainerFilePart*>>();
  for (const ContainerFilePart* part : setup_.parts->elements()) copies->add(part->copy());
  auto container = std::make_unique<ContainerFile>(u"", ALong(0), u"", copies.get());
  copies.release();
  auto record = std::make_unique<FileRecord>(kFileRecordVersion, crs, level, attributeCount,
                                             setup_.blockSize, setup_.metricCellSize, ALong(0));
  // Only the level below's blocks are read: the levels under it were checked in their turn.
  return TZVReader::openParts(storage(), u"dummy", container.release(), record.release(),
                              level - 1);
}

int CoarserLevels::write(const String& crs, int startLevel, int attributeCount) {
  for (int below = startLevel;; ++below) {
    const int level = below + 1;
    if (writeLevel(crs, below, attributeCount) < kMinLevelPoints) return level;
  }
}

int64_t CoarserLevels::writeLevel(const String& crs, int below, int attributeCount) {
  const int level = below + 1;
  writer_log::log(u"Writing next level " + writer_log::text(level));
  const double start = Timer::getSeconds();
  writer_log::log(u"Opening level " + writer_log::text(below));
  std::unique_ptr<TZVReader> reader(openLevelBelow(crs, level, attributeCount));
  struct Closer {
    TZVReader* reader;
    ~Closer() { reader->close(); }
  } closer{reader.get()};
  std::unique_ptr<AttributeMask> mask(AttributeMask::createAll(reader->getFileReader()));
  const GeometryReader* belowGeometry = reader->getFileReader()->getGeometryReader(below);
  std::unique_ptr<Grid> tileGrid(belowGeometry->getGeometryRecord()->getTileGrid()->scaled(2.0));
  OwnedGroups<BlockIndex> groups{groupBlocksByParent(reader.get(), below), false};
  const int parentCount = groups.map->size();
  writer_log::log(u"Level " + writer_log::text(level) + u" has " + writer_log::text(parentCount) +
                  u" blocks");

  // The tiles of the level below in one read, rather than one read per block.
  std::unique_ptr<ABuffer> tiles;
  DirectoryReader* belowDirectory = reader->getFileReader()->getDirectoryReader(below);
  if (belowDirectory->getTileDirectorySize() <= kWholeTileDirectoryBytes) {
    ContentLoader loader(storage(), Strings::NULL_STRING);
    belowDirectory->loadTileDirectory(&loader);
    loader.load();
    tiles.reset(belowDirectory->loadTileDirectory(&loader));
  }
  LevelOutput out{this,
                  storage(),
                  reader.get(),
                  below,
                  tiles.get(),
                  parentCount,
                  tileGrid.get(),
                  nullptr,
                  nullptr,
                  nullptr,
                  setup_.attributeWriters,
                  mask.get(),
                  setup_.bounds,
                  setup_.pointPool,
                  setup_.listener,
                  0,
                  setup_.pool,
                  setup_.roundPoints,
                  &scratches_->pool};
  for (EmbeddedAttributeWriter* writer : setup_.attributeWriters->elements()) {
    writer->beginLevel(storage(), level);
  }
  if (setup_.listener != nullptr) {
    out.task = setup_.listener->beginTask(u"Writing target file", 0.0, parentCount);
  }
  LevelPartStreams streams(*setup_.files, level);
  out.geometryData = streams.geometryData();
  out.tileDirectory = streams.tileDirectory();
  out.blockDirectory = streams.blockDirectory();
  writeBlocks(&out, groups.map->values());
  writer_log::log(u"Written all " + writer_log::text(out.blocksWritten.get()) +
                  u" blocks on level " + writer_log::text(level));
  streams.end(
      setup_.attributeWriters, setup_.bounds, tileGrid.get(),
      DirectoryRecord(out.pointsWritten.get(), out.tilesWritten.get(), out.blocksWritten.get()),
      setup_.parts);
  logLevel(out);
  setup_.timings->add(new MDouble(Timer::getSeconds() - start));
  const int64_t points = out.pointsWritten.get().value();
  if (points < kMinLevelPoints)
    writer_log::log(u"Only " + writer_log::text(points) + u" points, stopping");
  return points;
}

}  // namespace halvorn_pointcloud_format_tzv
