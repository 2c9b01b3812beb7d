#include "halvorn_pointcloud_format_tzv/tile_size_estimate.h"

#include <climits>
#include <cmath>

#include "halvorn_pointcloud_format_tzv/container_file.h"
#include "halvorn_system_runtime/console.h"
#include "halvorn_system_runtime/strings.h"
#include "open_hash_map.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Console;
using halvorn_system_runtime::String;
using halvorn_system_runtime::Strings;
using halvorn_system_runtime::Timer;

namespace {

// Levels counted inside the tiles: cells of 1, 2, ... 64 units, the last one the whole tile.
constexpr int kTileLevels = 7;
// The merging of tiles stops after the first level with this many tiles or fewer.
constexpr int64_t kFewTiles = 8;

void log(const String& message) { Console::println(u"TileSizeEstimate", message); }

String fixed(double value, int decimals) { return Strings::fromDoubleFixed(value, decimals); }

String number(int64_t value) { return Strings::fromLong(value); }

// floor(v) as a tile index, held to the int range in floating point; NaN gives 0.
int tileIndex(double v) {
  double f = std::floor(v);
  if (f != f) return 0;
  if (f <= -2147483648.0) return INT_MIN;
  if (f >= 2147483647.0) return INT_MAX;
  return static_cast<int>(f);
}

// floor(v) as a cell index within a tile, held to 0..63; NaN gives 0. Rounding can put a point
// a hair outside the tile it was given; it then takes the border cell.
int cellIndex(double v) {
  double f = std::floor(v);
  if (!(f > 0.0)) return 0;
  if (f >= 63.0) return 63;
  return static_cast<int>(f);
}

}  // namespace

TileSizeEstimate::TileSizeEstimate(double scaleX, double scaleY, double scaleZ, double baseTileSize,
                                   int voxelCapacity)
    : scaleX_(scaleX),
      scaleY_(scaleY),
      scaleZ_(scaleZ),
      d_(baseTileSize),
      voxelCapacity_(voxelCapacity),
      levelCounts_(new ArrayInt64(kMaxLevels)) {}

TileSizeEstimate::~TileSizeEstimate() {
  clearTiles();
  delete levelCounts_;
}

void TileSizeEstimate::begin(ProgressListener* /*progress*/) {
  started_ = false;
  originX_ = originY_ = originZ_ = 0.0;
  readCount_ = 0;
  acceptedCount_ = 0;
  groupPointCount_ = 0;
  groupTileCount_ = 0;
  voxels_.reset();  // the old table goes before the new one is made
  tiles_ = std::make_unique<TileKeyMap>();
  voxels_ = std::make_unique<VoxelCounter>(voxelCapacity_);
  lastHead_ = 0;
  bestLevel_ = -1;
  levelTotal_ = 0;
  groupNumber_ = 0;
  startTime_ = Timer::getSeconds();
  log(u"Estimating tile size...");
}

void TileSizeEstimate::addPoint(const CloudPoint* point) {
  if (!voxels_) begin(nullptr);
  double x = point->getX();
  double y = point->getY();
  double z = point->getZ();
  if (!started_) {
    started_ = true;
    originX_ = x;
    originY_ = y;
    originZ_ = z;
  }
  ++readCount_;
  ++groupPointCount_;
  if (readCount_ % 1000000 == 0) log(u"Read " + number(readCount_ / 1000000) + u" million points");
  // The point stays counted in the group that closes; its cell goes into the new group.
  if (voxels_->isFull()) closeGroup(true, false);

  double ox = (x - originX_) * scaleX_;
  double oy = (y - originY_) * scaleY_;
  double oz = (z - originZ_) * scaleZ_;
  int tx = tileIndex(ox / d_);
  int ty = tileIndex(oy / d_);
  int tz = tileIndex(oz / d_);
  int cx = cellIndex((ox - tx * d_) / d_ * 64.0);
  int cy = cellIndex((oy - ty * d_) / d_ * 64.0);
  int cz = cellIndex((oz - tz * d_) / d_ * 64.0);

  int head = lastHead_;
  if (head == 0 || tx != lastX_ || ty != lastY_ || tz != lastZ_) {
    head = static_cast<int>(tiles_->find(TileKey{tx, ty, tz}));
    if (head == 0) {
      head = voxels_->startTile(cx, cy, cz);
      tiles_->insert(TileKey{tx, ty, tz}, static_cast<uint32_t>(head));
      ++groupTileCount_;
      ++acceptedCount_;
      lastX_ = tx;
      lastY_ = ty;
      lastZ_ = tz;
      lastHead_ = head;
      return;
    }
    lastX_ = tx;
    lastY_ = ty;
    lastZ_ = tz;
    lastHead_ = head;
  }
  if (voxels_->addVoxel(head, cx, cy, cz)) ++acceptedCount_;
}

void TileSizeEstimate::closeGroup(bool full, bool last) {
  if (full) {
    log(u"The voxel buffer is full");
    log(u"The total number of read points: " + number(readCount_));
    log(u"The number of intermediate points: " + number(groupPointCount_));
    log(u"The number of intermediate voxels: " + number(voxels_->getCount()));
  }
  ++groupNumber_;
  log(u"Intermediate " + number(groupNumber_) + (last ? u" (last)" : u"") +
      u" point counts are:");
  countLevels();
  log(u"Tile count is " + number(groupTileCount_));
  if (groupTileCount_ != 0) {
    log(u"Average tile point count is " +
        fixed(static_cast<double>(groupPointCount_) / static_cast<double>(groupTileCount_), 2));
  }
  clearTiles();
  groupPointCount_ = 0;
  groupTileCount_ = 0;
  voxels_->clear();
}

void TileSizeEstimate::countTileVoxels(int64_t* counts) {
  TileVoxels sets[kTileLevels];
  TileVoxels* setList[kTileLevels];
  for (int level = 0; level < kTileLevels; ++level) setList[level] = &sets[level];
  int64_t tileCounts[kTileLevels];
  tiles_->forEach([&](const TileKey&, uint32_t head) {
    voxels_->countDistinctLevels(static_cast<int>(head), kTileLevels, setList, tileCounts);
    for (int level = 0; level < kTileLevels; ++level) counts[level] += tileCounts[level];
  });
}

std::unique_ptr<TileKeyMap> TileSizeEstimate::mergeTiles(const TileKeyMap& tiles) {
  auto parents = std::make_unique<TileKeyMap>();
  // floor(t x 0.5) for every int t.
  tiles.forEach([&](const TileKey& tile, uint32_t value) {
    parents->insert(TileKey{tile.x >> 1, tile.y >> 1, tile.z >> 1}, value);
  });
  return parents;
}

void TileSizeEstimate::countLevels() {
  int64_t counts[kMaxLevels] = {};
  countTileVoxels(counts);
  int levels = kTileLevels;
  std::unique_ptr<TileKeyMap> merged;
  const TileKeyMap* current = tiles_.get();
  for (int level = kTileLevels; level < kMaxLevels; ++level) {
    merged = mergeTiles(*current);
    current = merged.get();
    counts[level] = static_cast<int64_t>(merged->size());
    levels = level + 1;
    if (counts[level] <= kFewTiles) break;
  }
  merged.reset();

  for (int level = 0; level < levels; ++level) {
    levelCounts_->set(level, levelCounts_->get(level) + counts[level]);
    // A group without points shows 0 %.
    double share = groupPointCount_ == 0
                       ? 0.0
                       : static_cast<double>(counts[level]) * 100.0 /
                             static_cast<double>(groupPointCount_);
    log(u"Level " + number(level) + u", tileSize " + fixed(std::ldexp(d_, level), 3) + u": " +
        number(counts[level]) + u" / " + fixed(share, 2) + u" %");
  }
}

void TileSizeEstimate::clearTiles() {
  if (tiles_) tiles_->clear();
  lastHead_ = 0;
}

double TileSizeEstimate::end(ProgressListener* /*progress*/) {
  if (!voxels_) begin(nullptr);
  endTime_ = Timer::getSeconds();
  log(u"Read all " + number(readCount_) + u" points");
  log(u"The voxel filter eliminated " + number(readCount_ - acceptedCount_) + u" points");
  log(u"Estimated tile size in " + fixed(endTime_ - startTime_, 1) + u" seconds");
  closeGroup(false, true);
  log(u"Processed all source points");
  log(u"Tile size is " + Strings::fromDouble(d_));
  log(u"Read all " + number(readCount_) + u" points");
  log(u"The aggregated point counts are:");

  double shares[kMaxLevels] = {};
  levelTotal_ = 0;
  for (int level = 0; level < kMaxLevels; ++level) {
    int64_t total = levelCounts_->get(level);
    if (total == 0) break;
    shares[level] = readCount_ == 0 ? 0.0
                                    : static_cast<double>(total) * 100.0 /
                                          static_cast<double>(readCount_);
    ++levelTotal_;
    log(u"Level " + number(level) + u", tileSize " + fixed(std::ldexp(d_, level), 3) +
        u", point count " + number(total) + u" / " + fixed(shares[level], 2) + u" %");
  }
  log(u"Found " + number(levelTotal_) + u" levels");
  log(u"Finding the first level with a 10 percent point count drop");

  // The drop is in percentage points of all points read.
  double result = 0.0;
  bool found = false;
  for (int i = 0; i < levelTotal_ - 1; ++i) {
    double drop = shares[i] - shares[i + 1];
    log(u"Level " + number(i) + u" drop-to-next is " + fixed(drop, 2));
    if (drop >= 10.0) {
      bestLevel_ = i;
      result = std::ldexp(d_, i);
      found = true;
      log(u"Found best level " + number(i) + u", tile size " + Strings::fromDouble(result));
      break;
    }
  }
  if (!found) log(u"Failed to find the best level");
  return result;
}

double TileSizeEstimate::run(PointSource* source, ProgressListener* listener) {
  begin(listener);
  while (CloudPoint* point = source->nextPoint()) {
    addPoint(point);
    if (listener != nullptr && listener->isCancelled(0)) break;
  }
  return end(listener);
}

}  // namespace halvorn_pointcloud_format_tzv
