#include "tile_cells.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include <kovrane/platform/large_memory.h>
#include <kovrane/platform/mutex.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvorn_pointcloud_format_tzv {

namespace {

constexpr int kShardBits = 10;
constexpr size_t kShards = size_t{1} << kShardBits;
constexpr int kFirstCellSlotBits = 6;
// Batches smaller than this go key by key, without the sorting into shards.
constexpr size_t kDirect = 2048;
// Levels counted shard by shard, and the levels the keys name (the rest from the regions).
constexpr int kShardLevels = 10;
constexpr int kKeyLevels = 13;
// Levels sketched from the keys; the regions are the cells of the next.
constexpr int kSketchedByKeys = 12;
// Hashes a level's sketch takes at a time.
constexpr size_t kSketchBatch = size_t{1} << 19;
constexpr int kMaxLevels = 100;
constexpr int kFirstMergedLevel = 7;
constexpr int64_t kFewTiles = 8;
// Keys within an 8 x 8 x 8 tile block, and the blocks a narrow run numbers.
constexpr int kBlockShift = 27;
constexpr uint64_t kInBlock = (uint64_t{1} << kBlockShift) - 1;
constexpr uint32_t kNarrowBlocks = 32;
// A narrow key whose block is not numbered yet.
constexpr uint32_t kUnnumbered = 0xFFFFFFFF;

// floor(v) as a tile index, held to the int range in floating point; NaN gives 0.
[[gnu::always_inline]] inline int tileIndex(double v) {
  if (v > -2147483648.0 && v < 2147483647.0) {
    int i = static_cast<int>(v);
    return i - static_cast<int>(i > v);
  }
  double f = std::floor(v);
  if (f != f) return 0;
  if (f <= -2147483648.0) return INT_MIN;
  if (f >= 2147483647.0) return INT_MAX;
  return static_cast<int>(f);
}

// floor(v) as a cell index within a tile, held to 0..63; NaN gives 0. Rounding can put a point
// a hair outside the tile it was given; it then takes the border cell.
[[gnu::always_inline]] inline int cellIndex(double v) {
  // Held to 0..63 first (NaN gives 0), then truncated: floor for v >= 0. Max and min rather than
  // branches: border cells are common where a surface lies on a tile boundary.
#if defined(__SSE2__)
  __m128d c = _mm_max_sd(_mm_set_sd(v), _mm_setzero_pd());
  return _mm_cvttsd_si32(_mm_min_sd(c, _mm_set_sd(63.0)));
#else
  double c = v > 0.0 ? v : 0.0;
  return static_cast<int>(c < 63.0 ? c : 63.0);
#endif
}

// 1 / d when that is exact (d a power of two), so that x * (1 / d) equals x / d; else 0.
double exactInverse(double d) {
  int exponent = 0;
  if (!std::isfinite(d) || std::frexp(d, &exponent) != 0.5) return 0.0;
  double inverse = 1.0 / d;
  return std::isfinite(inverse) && inverse * d == 1.0 && std::frexp(inverse, &exponent) == 0.5
             ? inverse
             : 0.0;
}

// The six bits of v at bits 0, 3, 6, 9, 12 and 15.
constexpr uint32_t spread(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 6; ++i) r |= ((v >> i) & 1u) << (3 * i);
  return r;
}

struct SpreadTable {
  uint32_t bits[64];
  constexpr SpreadTable() : bits() {
    for (uint32_t v = 0; v < 64; ++v) bits[v] = spread(v);
  }
};
constexpr SpreadTable kSpread;

uint32_t interleave(uint32_t x, uint32_t y, uint32_t z) {
  return (kSpread.bits[x & 63] << 2) | (kSpread.bits[y & 63] << 1) | kSpread.bits[z & 63];
}

uint64_t mix(uint64_t h) { return CellSketch::mix(h); }

size_t shardIndex(uint64_t key) {
  return static_cast<size_t>(mix((key >> 27) ^ 0x9E3779B97F4A7C15ULL) >> (64 - kShardBits));
}

// Sorts v (n keys) with scratch room for n more: byte by byte from the lowest, skipping the bytes
// that every key shares.
template <typename Key>
void radixSort(Key* v, size_t n, LargeKeys<Key>& scratch) {
  if (n < 64) {
    std::sort(v, v + n);
    return;
  }
  constexpr int kBytes = sizeof(Key);
  // Only the bytes in which some keys differ are counted and sorted by.
  Key differ = 0;
  for (size_t i = 1; i < n; ++i) differ |= v[i] ^ v[0];
  int bytes[kBytes];
  int passes = 0;
  for (int b = 0; b < kBytes; ++b) {
    if (((differ >> (8 * b)) & 0xFF) != 0) bytes[passes++] = b;
  }
  if (passes == 0) return;
  if (scratch.size() < n) scratch.resize(n);
  uint32_t counts[kBytes][256];
  for (int p = 0; p < passes; ++p) std::fill(counts[p], counts[p] + 256, 0u);
  for (size_t i = 0; i < n; ++i) {
    Key k = v[i];
    for (int p = 0; p < passes; ++p) ++counts[p][(k >> (8 * bytes[p])) & 0xFF];
  }
  Key* from = v;
  Key* to = scratch.data();
  for (int p = 0; p < passes; ++p) {
    const int shift = 8 * bytes[p];
    uint32_t* c = counts[p];
    uint32_t at = 0;
    for (int d = 0; d < 256; ++d) {
      uint32_t k = c[d];
      c[d] = at;
      at += k;
    }
    for (size_t i = 0; i < n; ++i) to[c[(from[i] >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != v) std::memcpy(v, from, n * sizeof(Key));
}

// Sorts v[first, count) and merges it into the sorted and distinct v[0, first), dropping repeated
// keys; returns the keys left.
template <typename Key>
size_t mergeDistinct(Key* v, size_t first, size_t count, LargeKeys<Key>& scratch) {
  Key* tail = v + first;
  size_t n = count - first;
  radixSort(tail, n, scratch);
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    if (m == 0 || tail[m - 1] != tail[i]) tail[m++] = tail[i];
  }
  if (first == 0) return m;
  if (scratch.size() < first + m) scratch.resize(first + m);
  const Key* a = v;
  const Key* aEnd = v + first;
  const Key* b = tail;
  const Key* bEnd = tail + m;
  Key* out = scratch.data();
  while (a != aEnd && b != bEnd) {
    if (*a < *b) {
      *out++ = *a++;
    } else {
      if (*a == *b) ++a;
      *out++ = *b++;
    }
  }
  out = std::copy(a, aEnd, out);
  out = std::copy(b, bEnd, out);
  m = static_cast<size_t>(out - scratch.data());
  std::memcpy(v, scratch.data(), m * sizeof(Key));
  return m;
}

// Distinct values of sorted v >> (3 L) for L in [first, first + levels), added to counts.
template <typename Key>
void countShifted(const Key* v, size_t n, int first, int levels, int64_t* counts) {
  if (n == 0) return;
  int64_t differ[65] = {};
  for (size_t i = 1; i < n; ++i) ++differ[std::bit_width(v[i] ^ v[i - 1])];
  // Neighbours differ after a shift of s when their xor is wider than s bits.
  for (int level = first; level < first + levels; ++level) {
    int64_t count = 1;
    for (int width = 3 * level + 1; width <= 64; ++width) count += differ[width];
    counts[level] += count;
  }
}

// The parents (2 x 2 x 2) of every tile of the map.
std::unique_ptr<TileKeyMap> mergeTiles(const TileKeyMap& tiles) {
  auto parents = std::make_unique<TileKeyMap>();
  // floor(t x 0.5) for every int t.
  tiles.forEach([&](const TileKey& tile, uint32_t value) {
    parents->insert(TileKey{tile.x >> 1, tile.y >> 1, tile.z >> 1}, value);
  });
  return parents;
}

}  // namespace

// The slot tables of the shards, packed into regions on huge pages (so that filling them costs few
// page faults) and handed out as blocks of 2^order bytes by halving; a freed block joins its free
// twin into the block they halved. Tables outgrown by one shard so serve the next. Free blocks are
// kept zero-filled (fresh regions come so), so that new tables are not filled twice. Thread-safe.
class TileCells::SlotArena {
 public:
  static constexpr int kMinOrder = 9;
  static constexpr int kRegionOrder = 25;

  SlotArena() = default;
  SlotArena(const SlotArena&) = delete;
  SlotArena& operator=(const SlotArena&) = delete;
  ~SlotArena() {
    for (const Region& r : regions_) platform::FreeLargeRegion(r.base, r.size);
  }

  // A zero-filled block of 2^order bytes.
  uint64_t* allocate(int order) {
    order = std::max(order, kMinOrder);
    platform::MutexLock lock(mutex_);
    return reinterpret_cast<uint64_t*>(order > kRegionOrder ? newRegion(size_t{1} << order)
                                                            : take(order));
  }

  void release(uint64_t* block, int order) {
    order = std::max(order, kMinOrder);
    if (order <= kRegionOrder) std::memset(block, 0, size_t{1} << order);
    platform::MutexLock lock(mutex_);
    char* b = reinterpret_cast<char*>(block);
    const Region* region = regionOf(b);
    if (order > kRegionOrder) {
      // A region of its own: given back whole.
      platform::FreeLargeRegion(region->base, region->size);
      regions_.erase(regions_.begin() + (region - regions_.data()));
      return;
    }
    char* base = region->base;
    while (order < kRegionOrder) {
      char* twin = base + ((b - base) ^ (ptrdiff_t{1} << order));
      std::vector<char*>& list = free_[order];
      auto it = std::find(list.begin(), list.end(), twin);
      if (it == list.end()) break;
      *it = list.back();
      list.pop_back();
      b = std::min(b, twin);
      ++order;
    }
    free_[order].push_back(b);
  }

 private:
  struct Region {
    char* base;
    size_t size;
  };

  char* newRegion(size_t size) KV_REQUIRES(mutex_) {
    void* base = platform::AllocateLargeRegion(size);
    if (base == nullptr) throw std::bad_alloc();
    regions_.push_back(Region{static_cast<char*>(base), size});
    return static_cast<char*>(base);
  }

  const Region* regionOf(const char* b) const KV_REQUIRES(mutex_) {
    for (const Region& r : regions_) {
      if (b >= r.base && b < r.base + r.size) return &r;
    }
    return nullptr;
  }

  char* take(int order) KV_REQUIRES(mutex_) {
    int from = order;
    while (from <= kRegionOrder && free_[from].empty()) ++from;
    char* b;
    if (from > kRegionOrder) {
      b = newRegion(size_t{1} << kRegionOrder);
      from = kRegionOrder;
    } else {
      b = free_[from].back();
      free_[from].pop_back();
    }
    while (from > order) {
      --from;
      free_[from].push_back(b + (size_t{1} << from));
    }
    return b;
  }

  platform::Mutex mutex_;
  std::vector<Region> regions_ KV_GUARDED_BY(mutex_);
  std::vector<char*> free_[kRegionOrder + 1] KV_GUARDED_BY(mutex_);
};

// Runs: count keys in the 2^(bits + 3) bytes of slots, the first `distinct` of them sorted and
// distinct; a narrow run holds 32-bit keys, the block's number in `blocks` above the 27 bits within
// the block (its first kNarrowBlocks blocks), a wide run the keys themselves. Tables: 2^bits slots,
// 0 marking a free one.
struct TileCells::Shard {
  SlotArena* arena = nullptr;
  uint64_t* slots = nullptr;
  int bits = 0;
  uint32_t count = 0;
  uint32_t limit = 0;
  uint32_t distinct = 0;
  bool wide = false;
  uint32_t blockCount = 0;
  uint64_t blocks[kNarrowBlocks];
  // Appends made on the pool: the last key (0 for none), and for a narrow run the block met last
  // (all ones for none) with its number.
  uint64_t lastKey = 0;
  uint64_t lastBlock = ~uint64_t{0};
  uint32_t lastNumber = 0;

  uint32_t* narrow() { return reinterpret_cast<uint32_t*>(slots); }
  size_t capacity() const { return (size_t{8} << bits) / (wide ? 8 : 4); }
  uint64_t keyOf(uint32_t local) const {
    return (blocks[local >> kBlockShift] << kBlockShift) | (local & kInBlock);
  }

  void allocate(int slotBits) {
    slots = arena->allocate(slotBits + 3);
    bits = slotBits;
    limit = static_cast<uint32_t>((size_t{3} << slotBits) / 4);
  }
};

struct TileCells::Tiled {
  int32_t x, y, z;
  uint32_t cell;
};

TileCells::TileCells(WorkerPool* pool)
    : pool_(pool), arena_(new SlotArena), shards_(new Shard[kShards]) {
  for (size_t s = 0; s < kShards; ++s) {
    shards_[s].arena = arena_.get();
    shards_[s].allocate(kFirstCellSlotBits);
  }
  shardStart_.resize(kShards + 1);
}

TileCells::~TileCells() {
  // The arena gives back its regions whole.
  shards_.reset();
}

void TileCells::reserveBatch(size_t count) {
  tiled_.reserve(count);
  keys_.reserve(count);
  shardOf_.reserve(count);
  byShard_.reserve(count);
  pieceStarts_.reserve(pieceCount(count) * kShards);
}

size_t TileCells::pieceCount(size_t count) const {
  return pool_->threads() == 1 ? 1
                               : std::max<size_t>(1, std::min(count, size_t(pool_->threads()) * 4));
}

template <typename F>
void TileCells::inPieces(size_t count, F&& task) {
  size_t pieces = pieceCount(count);
  if (pieces <= 1) {
    task(size_t{0}, size_t{0}, count);
    return;
  }
  pool_->forEach(pieces, [&](size_t piece) {
    task(piece, count * piece / pieces, count * (piece + 1) / pieces);
  });
}

void TileCells::tile(const double* xyz, size_t count, const TileFrame& f, Tiled* out) const {
  const double inverse = exactInverse(f.d);
  if (inverse != 0.0) {
    // Multiplying by an exact power of two rounds as dividing does.
    for (size_t i = 0; i < count; ++i, xyz += 3) {
      double ox = (xyz[0] - f.originX) * f.scaleX;
      double oy = (xyz[1] - f.originY) * f.scaleY;
      double oz = (xyz[2] - f.originZ) * f.scaleZ;
      int tx = tileIndex(ox * inverse);
      int ty = tileIndex(oy * inverse);
      int tz = tileIndex(oz * inverse);
      int cx = cellIndex((ox - tx * f.d) * inverse * 64.0);
      int cy = cellIndex((oy - ty * f.d) * inverse * 64.0);
      int cz = cellIndex((oz - tz * f.d) * inverse * 64.0);
      out[i] = Tiled{tx, ty, tz, interleave(cx, cy, cz)};
    }
    return;
  }
  for (size_t i = 0; i < count; ++i, xyz += 3) {
    double ox = (xyz[0] - f.originX) * f.scaleX;
    double oy = (xyz[1] - f.originY) * f.scaleY;
    double oz = (xyz[2] - f.originZ) * f.scaleZ;
    int tx = tileIndex(ox / f.d);
    int ty = tileIndex(oy / f.d);
    int tz = tileIndex(oz / f.d);
    int cx = cellIndex((ox - tx * f.d) / f.d * 64.0);
    int cy = cellIndex((oy - ty * f.d) / f.d * 64.0);
    int cz = cellIndex((oz - tz * f.d) / f.d * 64.0);
    out[i] = Tiled{tx, ty, tz, interleave(cx, cy, cz)};
  }
}

uint64_t TileCells::keyOf(const Tiled& t) {
  TileKey region{t.x >> 6, t.y >> 6, t.z >> 6};
  if (lastRegionId_ == 0 || !(region == lastRegion_)) {
    uint32_t id = regions_.find(region);
    if (id == 0) {
      // A region holds a cell at least, so the numbers stay below 2^24.
      id = static_cast<uint32_t>(regions_.size() + 1);
      regions_.insert(region, id);
    }
    lastRegion_ = region;
    lastRegionId_ = id;
  }
  return keyIn(lastRegionId_, t);
}

uint64_t TileCells::keyIn(uint64_t regionId, const Tiled& t) {
  uint64_t tile = interleave(static_cast<uint32_t>(t.x), static_cast<uint32_t>(t.y),
                             static_cast<uint32_t>(t.z));
  return (regionId << 36) | (tile << 18) | t.cell;
}

void TileCells::grow(Shard& shard) {
  uint64_t* old = shard.slots;
  const int oldBits = shard.bits;
  size_t oldSlots = size_t{1} << oldBits;
  shard.allocate(shard.bits + 1);
  size_t mask = (size_t{1} << shard.bits) - 1;
  for (size_t i = 0; i < oldSlots; ++i) {
    uint64_t k = old[i];
    if (k == 0) continue;
    size_t slot = static_cast<size_t>(mix(k) >> (64 - shard.bits));
    while (shard.slots[slot] != 0) slot = (slot + 1) & mask;
    shard.slots[slot] = k;
  }
  shard.arena->release(old, oldBits + 3);
}

inline bool TileCells::insert(Shard& shard, uint64_t key) {
  if (shard.count >= shard.limit) grow(shard);
  size_t mask = (size_t{1} << shard.bits) - 1;
  uint64_t* slots = shard.slots;
  for (size_t slot = static_cast<size_t>(mix(key) >> (64 - shard.bits));;
       slot = (slot + 1) & mask) {
    uint64_t k = slots[slot];
    if (k == key) return false;
    if (k == 0) {
      slots[slot] = key;
      ++shard.count;
      return true;
    }
  }
}

void TileCells::keysOf(const double* xyz, size_t count, const TileFrame& frame, bool shards) {
  tiled_.resize(count);
  keys_.resize(count);
  if (shards) shardOf_.resize(count);
  // Keys of the regions met before, on the pool; the new regions are numbered on this thread, in
  // point order.
  inPieces(count, [&](size_t, size_t begin, size_t end) {
    tile(xyz + 3 * begin, end - begin, frame, tiled_.data() + begin);
    TileKey last{0, 0, 0};
    uint64_t lastId = 0;
    for (size_t i = begin; i < end; ++i) {
      const Tiled& t = tiled_[i];
      TileKey region{t.x >> 6, t.y >> 6, t.z >> 6};
      if (lastId == 0 || !(region == last)) {
        last = region;
        lastId = regions_.find(region);
      }
      const uint64_t key = lastId == 0 ? 0 : keyIn(lastId, t);
      keys_[i] = key;
      if (shards && key != 0) shardOf_[i] = static_cast<uint16_t>(shardIndex(key));
    }
  });
  for (size_t i = 0; i < count; ++i) {
    if (keys_[i] != 0) continue;
    keys_[i] = keyOf(tiled_[i]);
    if (shards) shardOf_[i] = static_cast<uint16_t>(shardIndex(keys_[i]));
  }
}

void TileCells::reserve(Shard& shard, size_t more) {
  const size_t need = shard.count + more;
  if (need <= shard.capacity()) return;
  const size_t width = shard.wide ? 8 : 4;
  int bits = shard.bits;
  while ((size_t{8} << bits) < need * width) ++bits;
  uint64_t* old = shard.slots;
  const int oldBits = shard.bits;
  shard.allocate(bits);
  std::memcpy(shard.slots, old, shard.count * width);
  shard.arena->release(old, oldBits + 3);
}

void TileCells::widen(Shard& shard) {
  uint64_t* old = shard.slots;
  const uint32_t* local = shard.narrow();
  const int oldBits = shard.bits;
  shard.allocate(oldBits + 1);
  for (uint32_t i = 0; i < shard.count; ++i) shard.slots[i] = shard.keyOf(local[i]);
  shard.arena->release(old, oldBits + 3);
  shard.wide = true;
  // Still distinct, but blocks in the order of their numbers.
  shard.distinct = 0;
}

uint32_t TileCells::numberOf(Shard& shard, uint64_t key) {
  const uint64_t block = key >> kBlockShift;
  uint32_t n = 0;
  while (n < shard.blockCount && shard.blocks[n] != block) ++n;
  if (n == shard.blockCount) {
    if (n == kNarrowBlocks) return kUnnumbered;
    shard.blocks[shard.blockCount++] = block;
  }
  return (n << kBlockShift) | static_cast<uint32_t>(key & kInBlock);
}

void TileCells::add(const double* xyz, size_t count, const TileFrame& frame) {
  if (count == 0) return;
  if (count < kDirect) {
    for (size_t i = 0; i < count; ++i, xyz += 3) {
      Tiled t;
      tile(xyz, 1, frame, &t);
      uint64_t key = keyOf(t);
      if (tables_) {
        if (insert(shards_[shardIndex(key)], key)) ++size_;
      } else {
        append(key);
      }
    }
    return;
  }
  // Runs are appended to shard by shard when the batch is split.
  keysOf(xyz, count, frame, !tables_ && pieceCount(count) > 1);
  if (tables_) {
    insertBatch(count);
  } else {
    appendBatch(count);
  }
}

inline void TileCells::append(uint64_t key) {
  // A key equal to the one before it is held already.
  if (key == lastKey_) return;
  lastKey_ = key;
  // Coherent points meet the same block again and again: its shard and number are kept.
  const uint64_t block = key >> kBlockShift;
  if (block != lastBlock_) {
    lastBlock_ = block;
    lastShard_ = &shards_[shardIndex(key)];
    if (!lastShard_->wide) {
      const uint32_t local = numberOf(*lastShard_, key);
      if (local == kUnnumbered) {
        widen(*lastShard_);
      } else {
        lastNumber_ = local & ~static_cast<uint32_t>(kInBlock);
      }
    }
  }
  Shard& shard = *lastShard_;
  if (shard.count == shard.capacity()) reserve(shard, 1);
  if (shard.wide) {
    shard.slots[shard.count++] = key;
  } else {
    shard.narrow()[shard.count++] = lastNumber_ | static_cast<uint32_t>(key & kInBlock);
  }
  ++size_;
  distinct_ = false;
}

void TileCells::appendBatch(size_t count) {
  if (pieceCount(count) == 1) {
    // Little work for each key: in point order.
    for (size_t i = 0; i < count; ++i) append(keys_[i]);
    return;
  }
  // The shards fall into as many ranges as the pieces over them. Each piece of points puts its keys
  // into its own part of byShard_, range after range; then each range's keys go to their runs,
  // piece after piece, so in point order: the runs are those of one key after the other, but for a
  // repeated key, which a run drops when it follows the same key in the run.
  const size_t ranges = pieceCount(kShards);
  const size_t stride = ranges + 1;
  byShard_.resize(count);
  pieceStarts_.assign(pieceCount(count) * stride, 0);
  // The range of shard s, as inPieces splits the shards.
  auto rangeOf = [ranges](size_t s) { return ((s + 1) * ranges - 1) / kShards; };
  inPieces(count, [&](size_t piece, size_t begin, size_t end) {
    uint32_t* starts = &pieceStarts_[piece * stride];
    for (size_t i = begin; i < end; ++i) ++starts[rangeOf(shardOf_[i]) + 1];
    starts[0] = static_cast<uint32_t>(begin);
    for (size_t r = 1; r <= ranges; ++r) starts[r] += starts[r - 1];
    uint32_t next[kShards];
    std::copy(starts, starts + ranges, next);
    for (size_t i = begin; i < end; ++i) byShard_[next[rangeOf(shardOf_[i])]++] = keys_[i];
  });
  const size_t pieces = pieceCount(count);
  std::vector<int64_t> news(ranges, 0);
  inPieces(kShards, [&](size_t range, size_t, size_t) {
    int64_t n = 0;
    for (size_t piece = 0; piece < pieces; ++piece) {
      const uint32_t* starts = &pieceStarts_[piece * stride];
      for (uint32_t j = starts[range]; j < starts[range + 1]; ++j) {
        const uint64_t key = byShard_[j];
        if (appendToShard(shards_[shardIndex(key)], key)) ++n;
      }
    }
    news[range] = n;
  });
  int64_t added = 0;
  for (int64_t n : news) added += n;
  if (added != 0) distinct_ = false;
  size_ += added;
  // The shards' blocks may have new numbers or be wide now.
  lastBlock_ = ~uint64_t{0};
  lastShard_ = nullptr;
}

inline bool TileCells::appendToShard(Shard& shard, uint64_t key) {
  if (key == shard.lastKey) return false;
  shard.lastKey = key;
  if (!shard.wide) {
    const uint64_t block = key >> kBlockShift;
    if (block != shard.lastBlock) {
      const uint32_t local = numberOf(shard, key);
      if (local == kUnnumbered) {
        widen(shard);
      } else {
        shard.lastBlock = block;
        shard.lastNumber = local & ~static_cast<uint32_t>(kInBlock);
      }
    }
  }
  if (shard.count == shard.capacity()) reserve(shard, 1);
  if (shard.wide) {
    shard.slots[shard.count++] = key;
  } else {
    shard.narrow()[shard.count++] = shard.lastNumber | static_cast<uint32_t>(key & kInBlock);
  }
  return true;
}

void TileCells::sortIntoShards(size_t count) {
  shardOf_.resize(count);
  byShard_.resize(count);
  // Counted per piece, then placed per piece, so each shard keeps point order.
  const size_t pieces = pieceCount(count);
  pieceStarts_.assign(pieces * kShards, 0);
  inPieces(count, [&](size_t piece, size_t begin, size_t end) {
    uint32_t* starts = &pieceStarts_[piece * kShards];
    for (size_t i = begin; i < end; ++i) {
      uint16_t shard = static_cast<uint16_t>(shardIndex(keys_[i]));
      shardOf_[i] = shard;
      ++starts[shard];
    }
  });
  uint32_t at = 0;
  for (size_t s = 0; s < kShards; ++s) {
    shardStart_[s] = at;
    for (size_t piece = 0; piece < pieces; ++piece) {
      uint32_t n = pieceStarts_[piece * kShards + s];
      pieceStarts_[piece * kShards + s] = at;
      at += n;
    }
  }
  shardStart_[kShards] = at;
  inPieces(count, [&](size_t piece, size_t begin, size_t end) {
    uint32_t* next = &pieceStarts_[piece * kShards];
    for (size_t i = begin; i < end; ++i) byShard_[next[shardOf_[i]]++] = keys_[i];
  });
}

void TileCells::insertBatch(size_t count) {
  sortIntoShards(count);
  std::vector<int64_t> news(pieceCount(kShards), 0);
  inPieces(kShards, [&](size_t piece, size_t begin, size_t end) {
    int64_t n = 0;
    for (size_t s = begin; s < end; ++s) {
      Shard& shard = shards_[s];
      const uint32_t first = shardStart_[s];
      const uint32_t last = shardStart_[s + 1];
      constexpr uint32_t kAhead = 64;
      for (uint32_t i = first; i < last; ++i) {
        if (i + kAhead < last) {
          uint64_t ahead = mix(byShard_[i + kAhead]) >> (64 - shard.bits);
          __builtin_prefetch(shard.slots + ahead, 1);
        }
        if (insert(shard, byShard_[i])) ++n;
      }
    }
    news[piece] = n;
  });
  for (int64_t n : news) size_ += n;
}

void TileCells::makeDistinct(Shard& shard, Scratch& scratch) {
  if (shard.distinct == shard.count) return;
  const size_t n = shard.wide
                       ? mergeDistinct(shard.slots, shard.distinct, shard.count, scratch.wide)
                       : mergeDistinct(shard.narrow(), shard.distinct, shard.count, scratch.narrow);
  shard.count = shard.distinct = static_cast<uint32_t>(n);
}

int64_t TileCells::size() {
  if (tables_ || distinct_) return size_;
  std::vector<int64_t> counts(pieceCount(kShards), 0);
  inPieces(kShards, [&](size_t piece, size_t begin, size_t end) {
    Scratch scratch;
    int64_t n = 0;
    for (size_t s = begin; s < end; ++s) {
      makeDistinct(shards_[s], scratch);
      n += shards_[s].count;
    }
    counts[piece] = n;
  });
  size_ = 0;
  for (int64_t n : counts) size_ += n;
  distinct_ = true;
  return size_;
}

void TileCells::useTables() {
  if (tables_) return;
  size();
  inPieces(kShards, [&](size_t, size_t begin, size_t end) {
    for (size_t s = begin; s < end; ++s) {
      Shard& shard = shards_[s];
      uint64_t* run = shard.slots;
      const int runBits = shard.bits;
      const uint32_t n = shard.count;
      int bits = kFirstCellSlotBits;
      while ((size_t{3} << bits) / 4 < n) ++bits;
      shard.allocate(bits);
      shard.count = 0;
      if (shard.wide) {
        for (uint32_t i = 0; i < n; ++i) insert(shard, run[i]);
      } else {
        const uint32_t* local = reinterpret_cast<const uint32_t*>(run);
        for (uint32_t i = 0; i < n; ++i) insert(shard, shard.keyOf(local[i]));
      }
      shard.arena->release(run, runBits + 3);
    }
  });
  tables_ = true;
}

int TileCells::countLevels(int64_t* counts, CellSketch* sketches) {
  std::fill(counts, counts + kMaxLevels, 0);
  // Shard by shard: the keys sorted and distinct (narrow runs as they are, tables packed to the
  // front of their slots).
  std::vector<size_t> held(kShards, 0);
  inPieces(kShards, [&](size_t, size_t begin, size_t end) {
    Scratch scratch;
    for (size_t s = begin; s < end; ++s) {
      Shard& shard = shards_[s];
      if (shard.count == 0) continue;
      if (tables_) {
        uint64_t* v = shard.slots;
        size_t n = 0;
        for (size_t i = 0, slots = size_t{1} << shard.bits; i < slots; ++i) {
          if (v[i] != 0) v[n++] = v[i];
        }
        radixSort(v, n, scratch.wide);
        held[s] = n;
      } else {
        makeDistinct(shard, scratch);
        held[s] = shard.count;
      }
    }
  });
  if (sketches != nullptr) sketch(held, sketches);
  // Then the levels up to 9 counted, and the distinct keys of level 9 (tile blocks of 8 x 8 x 8)
  // left at the front of the shard's slots.
  std::vector<int64_t> shardCounts(kShards * kShardLevels, 0);
  std::vector<size_t> blocks(kShards, 0);
  inPieces(kShards, [&](size_t, size_t begin, size_t end) {
    for (size_t s = begin; s < end; ++s) {
      Shard& shard = shards_[s];
      const size_t n = held[s];
      if (n == 0) continue;
      int64_t* levels = &shardCounts[s * kShardLevels];
      if (!tables_ && !shard.wide) {
        // Blocks numbered instead of named keep their keys together, so the counts up to level 9
        // are those of the keys; the blocks are the numbered ones.
        countShifted(shard.narrow(), n, 0, kShardLevels, levels);
        blocks[s] = shard.blockCount;
        continue;
      }
      uint64_t* v = shard.slots;
      countShifted(v, n, 0, kShardLevels, levels);
      size_t m = 0;
      for (size_t i = 0; i < n; ++i) {
        uint64_t block = v[i] >> kBlockShift;
        if (m == 0 || v[m - 1] != block) v[m++] = block;
      }
      blocks[s] = m;
    }
  });
  size_t blockCount = 0;
  for (size_t s = 0; s < kShards; ++s) {
    for (int level = 0; level < kShardLevels; ++level) {
      counts[level] += shardCounts[s * kShardLevels + level];
    }
    blockCount += blocks[s];
  }
  {
    // Blocks of different shards differ, so levels 10 to 12 come from all blocks together.
    LargeKeys<uint64_t> all;
    all.reserve(blockCount);
    for (size_t s = 0; s < kShards; ++s) {
      const Shard& shard = shards_[s];
      const uint64_t* held = !tables_ && !shard.wide ? shard.blocks : shard.slots;
      all.insert(all.end(), held, held + blocks[s]);
    }
    LargeKeys<uint64_t> scratch;
    radixSort(all.data(), all.size(), scratch);
    int64_t above[kKeyLevels] = {};
    countShifted(all.data(), all.size(), 1, kKeyLevels - kShardLevels, above);
    for (int level = kShardLevels; level < kKeyLevels; ++level) {
      counts[level] = above[level - kShardLevels + 1];
    }
  }
  for (int level = kFirstMergedLevel; level < kKeyLevels; ++level) {
    if (counts[level] <= kFewTiles) return level + 1;
  }
  // Above the regions: merged 2 x 2 x 2 from the regions, level 12.
  std::unique_ptr<TileKeyMap> merged;
  const TileKeyMap* current = &regions_;
  for (int level = kKeyLevels; level < kMaxLevels; ++level) {
    merged = mergeTiles(*current);
    current = merged.get();
    counts[level] = static_cast<int64_t>(merged->size());
    if (counts[level] <= kFewTiles) return level + 1;
  }
  return kMaxLevels;
}

void TileCells::sketch(const std::vector<size_t>& held, CellSketch* sketches) {
  std::vector<TileKey> regions(regions_.size() + 1, TileKey{0, 0, 0});
  regions_.forEach([&](const TileKey& region, uint32_t id) { regions[id] = region; });
  // Levels up to 11 from the keys, a level to a task; the rest from the regions.
  constexpr uint64_t kLow = (uint64_t{1} << 36) - 1;
  pool_->forEach(kSketchedByKeys + 1, [&](size_t task) {
    if (task == kSketchedByKeys) {
      sketchRegions(regions, sketches);
      return;
    }
    CellSketch& sketch = sketches[task];
    const int shift = 3 * static_cast<int>(task);
    // Cells of levels up to 9 lie in one block, so each comes once: they go to the sketch in
    // batches of what lies below its threshold.
    const bool once = task < static_cast<size_t>(kShardLevels);
    std::vector<uint64_t> batch;
    if (once) batch.reserve(kSketchBatch);
    for (size_t s = 0; s < kShards; ++s) {
      const Shard& shard = shards_[s];
      const bool narrow = !tables_ && !shard.wide;
      const uint32_t* local = reinterpret_cast<const uint32_t*>(shard.slots);
      // Sorted, so the keys of a cell of the level follow one another within a block.
      uint64_t last = ~uint64_t{0};
      for (size_t i = 0; i < held[s]; ++i) {
        const uint64_t key = narrow ? shard.keyOf(local[i]) : shard.slots[i];
        if ((key >> shift) == last) continue;
        last = key >> shift;
        const TileKey& region = regions[key >> 36];
        const uint64_t hash =
            CellSketch::hashOf(static_cast<uint32_t>(region.x), static_cast<uint32_t>(region.y),
                               static_cast<uint32_t>(region.z), (key & kLow) >> shift);
        if (!once) {
          sketch.add(hash);
        } else if (sketch.below(hash)) {
          batch.push_back(hash);
          if (batch.size() == kSketchBatch) {
            sketch.addAll(batch.data(), batch.size());
            batch.clear();
          }
        }
      }
    }
    sketch.addAll(batch.data(), batch.size());
  });
}

void TileCells::sketchRegions(std::vector<TileKey> cells, CellSketch* sketches) {
  cells.erase(cells.begin());
  auto less = [](const TileKey& a, const TileKey& b) {
    return a.x != b.x ? a.x < b.x : a.y != b.y ? a.y < b.y : a.z < b.z;
  };
  // Distinct cells, level after level.
  std::vector<uint64_t> hashes;
  for (int level = kSketchedByKeys; level < kMaxLevels; ++level) {
    hashes.clear();
    for (const TileKey& c : cells) {
      hashes.push_back(CellSketch::hashOf(static_cast<uint32_t>(c.x), static_cast<uint32_t>(c.y),
                                          static_cast<uint32_t>(c.z), 0));
    }
    sketches[level].addAll(hashes.data(), hashes.size());
    // The parents (2 x 2 x 2), floor(t x 0.5) for every int t.
    for (TileKey& c : cells) c = TileKey{c.x >> 1, c.y >> 1, c.z >> 1};
    std::sort(cells.begin(), cells.end(), less);
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  }
}

void TileCells::clear() {
  // A fresh arena: the next group takes only what it needs, whatever the shards of this one grew
  // to.
  arena_ = std::make_unique<SlotArena>();
  for (size_t s = 0; s < kShards; ++s) {
    Shard& shard = shards_[s];
    shard.count = shard.distinct = shard.blockCount = 0;
    shard.wide = false;
    shard.lastKey = 0;
    shard.lastBlock = ~uint64_t{0};
    shard.arena = arena_.get();
    shard.allocate(kFirstCellSlotBits);
  }
  size_ = 0;
  tables_ = false;
  distinct_ = true;
  lastKey_ = 0;
  lastBlock_ = ~uint64_t{0};
  lastShard_ = nullptr;
  regions_.clear();
  lastRegionId_ = 0;
}

}  // namespace halvorn_pointcloud_format_tzv
