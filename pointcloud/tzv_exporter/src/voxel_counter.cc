#include "halvorn_pointcloud_format_tzv/voxel_counter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/strings.h>
#include "open_hash_map.h"

namespace halvorn_pointcloud_format_tzv {

using halvorn_system_runtime::Assert;

namespace {

int bitIndex(int x, int y, int z) { return (x << 12) | (y << 6) | z; }

}  // namespace

// ---- TileVoxels

TileVoxels::TileVoxels()
    : triples_(new ABuffer(3)), bits_(new uint64_t[kSide * kSide * kSide / 64]()) {}

TileVoxels::~TileVoxels() { delete triples_; }

void TileVoxels::clear() {
  const uint8_t* t = triples_->data();
  for (int i = 0; i < count_; ++i, t += 3) {
    if ((t[0] | t[1] | t[2]) < kSide) {
      int bit = bitIndex(t[0], t[1], t[2]);
      bits_[bit >> 6] &= ~(uint64_t{1} << (bit & 63));
    }
  }
  count_ = 0;
}

bool TileVoxels::containsWide(int x, int y, int z) const {
  const uint8_t* t = triples_->data();
  for (int i = 0; i < count_; ++i, t += 3) {
    if (t[0] == x && t[1] == y && t[2] == z) return true;
  }
  return false;
}

bool TileVoxels::add(int x, int y, int z) {
  x &= 0xFF;
  y &= 0xFF;
  z &= 0xFF;
  if ((x | y | z) < kSide) {
    int bit = bitIndex(x, y, z);
    uint64_t mask = uint64_t{1} << (bit & 63);
    if (bits_[bit >> 6] & mask) return false;
    bits_[bit >> 6] |= mask;
  } else if (containsWide(x, y, z)) {
    return false;
  }
  if ((count_ + 1) * 3 > triples_->size()) {
    auto* bigger = new ABuffer(triples_->size() * 2);
    ABuffer::arrayCopy(triples_, 0, bigger, 0, count_ * 3);
    delete triples_;
    triples_ = bigger;
  }
  uint8_t* t = triples_->data() + static_cast<size_t>(count_) * 3;
  t[0] = static_cast<uint8_t>(x);
  t[1] = static_cast<uint8_t>(y);
  t[2] = static_cast<uint8_t>(z);
  ++count_;
  return true;
}

// ---- VoxelCounter

namespace {

// A tile's further cells: 64^3 - 1 at most, which 2^19 slots hold at under three quarters full.
constexpr int kFirstVoxelSlotBits = 2;
constexpr int kLastSlotBits = 19;

uint32_t cellKey(int x, int y, int z) {
  return static_cast<uint32_t>(((x & 63) << 12) | ((y & 63) << 6) | (z & 63)) + 1;
}

size_t slotOf(uint32_t key, int bits) { return (key * 0x9E3779B1u) >> (32 - bits); }

// Puts a key that the slots do not hold into one of them (linear probing, 0 free).
void place(uint32_t* slots, int bits, uint32_t key) {
  size_t mask = (size_t{1} << bits) - 1;
  size_t slot = slotOf(key, bits);
  while (slots[slot] != 0) slot = (slot + 1) & mask;
  slots[slot] = key;
}

}  // namespace

// The hash sets of the tiles, in chunks of 32-bit words that never move. A set is a header word
// (cell count << 8 | slot bits) followed by 2^bits slots, each 0 or a cell key. Sets given up
// when they grow are kept by size for the next set of that size.
class VoxelCounter::SetArena {
 public:
  static constexpr int kChunkBits = 22;  // 16 MiB a chunk
  static constexpr uint32_t kChunkWords = uint32_t{1} << kChunkBits;

  // The place of a new empty set of 2^bits slots.
  uint32_t allocate(int bits) {
    uint32_t words = 1 + (uint32_t{1} << bits);
    uint32_t at;
    bool zero = false;
    std::vector<uint32_t>& spare = spare_[bits];
    if (!spare.empty()) {
      at = spare.back();
      spare.pop_back();
    } else {
      if (chunks_.empty() || used_ + words > kChunkWords) {
        if (!chunks_.empty()) ++current_;
        if (current_ == chunks_.size()) {
          // Zero pages from the system, touched only as sets are made.
          auto* chunk = static_cast<uint32_t*>(std::calloc(kChunkWords, sizeof(uint32_t)));
          if (chunk == nullptr) throw std::bad_alloc();
          chunks_.emplace_back(chunk);
          written_.push_back(0);
        }
        used_ = 0;
      }
      at = static_cast<uint32_t>(current_ << kChunkBits) | used_;
      // Words that no set has used yet are still zero.
      zero = used_ >= written_[current_];
      used_ += words;
      if (used_ > written_[current_]) written_[current_] = used_;
    }
    uint32_t* set = wordsAt(at);
    set[0] = static_cast<uint32_t>(bits);
    if (!zero) std::memset(set + 1, 0, (size_t{1} << bits) * sizeof(uint32_t));
    return at;
  }

  void release(uint32_t at) { spare_[wordsAt(at)[0] & 0xFF].push_back(at); }

  uint32_t* wordsAt(uint32_t at) {
    return chunks_[at >> kChunkBits].get() + (at & (kChunkWords - 1));
  }
  const uint32_t* wordsAt(uint32_t at) const {
    return chunks_[at >> kChunkBits].get() + (at & (kChunkWords - 1));
  }

  // Forgets every set; the chunks are kept for the next group.
  void clear() {
    current_ = 0;
    used_ = 0;
    for (std::vector<uint32_t>& spare : spare_) spare.clear();
  }

 private:
  struct FreeWords {
    void operator()(uint32_t* words) const { std::free(words); }
  };

  std::vector<std::unique_ptr<uint32_t[], FreeWords>> chunks_;
  // Per chunk, the words that sets have used so far (beyond them it is still zero).
  std::vector<uint32_t> written_;
  size_t current_ = 0;
  uint32_t used_ = 0;
  std::vector<uint32_t> spare_[kLastSlotBits + 1];
};

// Head -> place of its set + 1, for the tiles that have a set; remembers the last tile asked for,
// which the next point most often shares.
class VoxelCounter::SetIndex {
 public:
  uint32_t find(int head) const {
    if (head != lastHead_) {
      lastHead_ = head;
      lastSet_ = sets_.find(head);
    }
    return lastSet_;
  }

  void put(int head, uint32_t set) {
    sets_.assign(head, set);
    lastHead_ = head;
    lastSet_ = set;
  }

  void clear() {
    sets_.clear();
    lastHead_ = 0;
    lastSet_ = 0;
  }

 private:
  struct HeadHash {
    uint64_t operator()(int32_t head) const {
      return static_cast<uint64_t>(static_cast<uint32_t>(head)) * 0x9E3779B97F4A7C15ULL;
    }
  };

  OpenHashMap<int32_t, HeadHash> sets_;
  mutable int lastHead_ = 0;
  mutable uint32_t lastSet_ = 0;
};

void VoxelCounter::FreeBytes::operator()(uint8_t* bytes) const { std::free(bytes); }

VoxelCounter::VoxelCounter(int capacity)
    : capacity_(std::clamp(capacity, 2, kMaxCapacity)),
      // Zero pages straight from the system, touched only as entries are handed out.
      table_(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity_), 6))),
      sets_(std::make_unique<SetArena>()),
      setIndex_(std::make_unique<SetIndex>()) {
  if (!table_) throw std::bad_alloc();
}

VoxelCounter::~VoxelCounter() = default;

void VoxelCounter::clear() {
  sets_->clear();
  setIndex_->clear();
  nextFree_ = 1;
}

int VoxelCounter::takeEntry(int x, int y, int z, int next) {
  if (isFull()) Assert::fail(u"The voxel buffer is full");
  int index = nextFree_++;
  uint8_t* e = entry(index);
  e[0] = static_cast<uint8_t>(x & 63);
  e[1] = static_cast<uint8_t>(y & 63);
  e[2] = static_cast<uint8_t>(z & 63);
  e[3] = static_cast<uint8_t>(next);
  e[4] = static_cast<uint8_t>(next >> 8);
  e[5] = static_cast<uint8_t>(next >> 16);
  return index;
}

bool VoxelCounter::headHolds(int head, int x, int y, int z) const {
  const uint8_t* e = entry(head);
  return e[0] == (x & 63) && e[1] == (y & 63) && e[2] == (z & 63);
}

uint32_t VoxelCounter::setOf(int head) const {
  // A tile whose head links to nothing has one cell and no set.
  return nextOf(entry(head)) == 0 ? 0 : setIndex_->find(head);
}

bool VoxelCounter::setHolds(uint32_t set, uint32_t key) const {
  if (set == 0) return false;
  const uint32_t* words = sets_->wordsAt(set - 1);
  int bits = static_cast<int>(words[0] & 0xFF);
  const uint32_t* slots = words + 1;
  size_t mask = (size_t{1} << bits) - 1;
  for (size_t slot = slotOf(key, bits);; slot = (slot + 1) & mask) {
    if (slots[slot] == key) return true;
    if (slots[slot] == 0) return false;
  }
}

bool VoxelCounter::contains(int head, int x, int y, int z) const {
  if (head <= 0 || head >= nextFree_) return false;
  return headHolds(head, x, y, z) || setHolds(setOf(head), cellKey(x, y, z));
}

int VoxelCounter::startTile(int x, int y, int z) { return takeEntry(x, y, z, 0); }

bool VoxelCounter::addVoxel(int head, int x, int y, int z) {
  if (head <= 0 || head >= nextFree_) {
    Assert::fail(u"No voxel tile starts at entry " +
                 halvorn_system_runtime::Strings::fromInt(head));
  }
  if (headHolds(head, x, y, z)) return false;
  uint32_t key = cellKey(x, y, z);
  uint32_t set = setOf(head);
  if (setHolds(set, key)) return false;

  // The new entry goes right behind the head: list order carries no meaning, and this needs no
  // walk to the tail.
  int index = takeEntry(x, y, z, nextOf(entry(head)));
  uint8_t* h = entry(head);
  h[3] = static_cast<uint8_t>(index);
  h[4] = static_cast<uint8_t>(index >> 8);
  h[5] = static_cast<uint8_t>(index >> 16);

  if (set == 0) {
    set = sets_->allocate(kFirstVoxelSlotBits) + 1;
    setIndex_->put(head, set);
  }
  uint32_t* words = sets_->wordsAt(set - 1);
  int bits = static_cast<int>(words[0] & 0xFF);
  uint32_t count = words[0] >> 8;
  // At most three quarters full: grown to twice the slots before that.
  if ((count + 1) * 4 > (uint32_t{3} << bits) && bits < kLastSlotBits) {
    uint32_t grown = sets_->allocate(bits + 1);
    uint32_t* bigger = sets_->wordsAt(grown);
    words = sets_->wordsAt(set - 1);
    for (size_t i = 0, n = size_t{1} << bits; i < n; ++i) {
      if (words[1 + i] != 0) place(bigger + 1, bits + 1, words[1 + i]);
    }
    sets_->release(set - 1);
    set = grown + 1;
    setIndex_->put(head, set);
    words = bigger;
    bits += 1;
  }
  place(words + 1, bits, key);
  words[0] = ((count + 1) << 8) | static_cast<uint32_t>(bits);
  return true;
}

int VoxelCounter::countDistinct(int head, int divisor, TileVoxels* set) const {
  set->clear();
  if (divisor < 1) divisor = 1;
  if (head <= 0 || head >= nextFree_) return 0;
  for (int at = head; at != 0;) {
    const uint8_t* e = entry(at);
    set->add(e[0] / divisor, e[1] / divisor, e[2] / divisor);
    at = nextOf(e);
  }
  return set->getCount();
}

void VoxelCounter::countDistinctLevels(int head, int levels, TileVoxels* const* sets,
                                       int64_t* counts) const {
  for (int level = 0; level < levels; ++level) counts[level] = 0;
  if (levels < 1 || head <= 0 || head >= nextFree_) return;
  for (int level = 1; level < levels; ++level) sets[level]->clear();
  // Level 0: the cells themselves, all distinct; level 1 from the cells.
  auto cell = [&](int x, int y, int z) {
    ++counts[0];
    if (levels > 1) sets[1]->add(x >> 1, y >> 1, z >> 1);
  };
  const uint8_t* e = entry(head);
  cell(e[0], e[1], e[2]);
  uint32_t set = setOf(head);
  if (set != 0) {
    const uint32_t* words = sets_->wordsAt(set - 1);
    for (size_t i = 0, n = size_t{1} << (words[0] & 0xFF); i < n; ++i) {
      uint32_t key = words[1 + i];
      if (key == 0) continue;
      uint32_t c = key - 1;
      cell(static_cast<int>(c >> 12), static_cast<int>((c >> 6) & 63), static_cast<int>(c & 63));
    }
  }
  // Each further level from the distinct triples of the one below.
  for (int level = 1; level < levels; ++level) {
    counts[level] = sets[level]->getCount();
    if (level + 1 == levels) break;
    const uint8_t* t = sets[level]->getTriples();
    for (int i = 0, n = sets[level]->getCount(); i < n; ++i, t += 3) {
      sets[level + 1]->add(t[0] >> 1, t[1] >> 1, t[2] >> 1);
    }
  }
}

}  // namespace halvorn_pointcloud_format_tzv
