// OpenHashMap: open-addressing map from a small key to a non-zero 32-bit value, 0 marking a free
// slot; linear probing, doubling at 70 % load. Walks visit the entries in no particular order.
// TileKeyMap keys it by a tile's grid index (x, y, z).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace halvorn_pointcloud_format_tzv {

// Hash(key) is a 64-bit mix whose high bits choose the slot.
template <typename Key, typename Hash>
class OpenHashMap {
 public:
  OpenHashMap() { allocate(kFirstBits); }
  OpenHashMap(const OpenHashMap&) = delete;
  OpenHashMap& operator=(const OpenHashMap&) = delete;

  size_t size() const { return count_; }

  // The value of the key, 0 when it is absent.
  uint32_t find(const Key& key) const {
    for (size_t slot = slotOf(key);; slot = (slot + 1) & mask_) {
      const Slot& s = slots_[slot];
      if (s.value == 0) return 0;
      if (s.key == key) return s.value;
    }
  }

  // Enters the key with the value (not 0) unless it is present; true when entered.
  bool insert(const Key& key, uint32_t value) { return put(key, value, false); }
  // Enters the key or gives it the new value (not 0).
  void assign(const Key& key, uint32_t value) { put(key, value, true); }

  // Empties the map; its slots are kept for the next use.
  void clear() {
    if (count_ == 0) return;
    std::memset(static_cast<void*>(slots_.get()), 0, (mask_ + 1) * sizeof(Slot));
    count_ = 0;
  }

  // f(key, value) for every entry.
  template <typename F>
  void forEach(F&& f) const {
    for (size_t i = 0; i <= mask_; ++i) {
      const Slot& s = slots_[i];
      if (s.value != 0) f(s.key, s.value);
    }
  }

 private:
  static constexpr int kFirstBits = 10;

  struct Slot {
    Key key;
    uint32_t value;
  };

  size_t slotOf(const Key& key) const { return static_cast<size_t>(Hash()(key) >> shift_); }

  bool put(const Key& key, uint32_t value, bool replace) {
    if (count_ + 1 > limit_) grow();
    for (size_t slot = slotOf(key);; slot = (slot + 1) & mask_) {
      Slot& s = slots_[slot];
      if (s.value == 0) {
        s.key = key;
        s.value = value;
        ++count_;
        return true;
      }
      if (s.key == key) {
        if (replace) s.value = value;
        return false;
      }
    }
  }

  void allocate(int bits) {
    slots_.reset(new Slot[size_t{1} << bits]());
    mask_ = (size_t{1} << bits) - 1;
    shift_ = 64 - bits;
    limit_ = (mask_ + 1) * 7 / 10;
    bits_ = bits;
  }

  void grow() {
    std::unique_ptr<Slot[]> old = std::move(slots_);
    size_t oldSlots = mask_ + 1;
    allocate(bits_ + 1);
    for (size_t i = 0; i < oldSlots; ++i) {
      const Slot& s = old[i];
      if (s.value == 0) continue;
      size_t slot = slotOf(s.key);
      while (slots_[slot].value != 0) slot = (slot + 1) & mask_;
      slots_[slot] = s;
    }
  }

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  int shift_ = 0;
  int bits_ = 0;
  size_t count_ = 0;
  size_t limit_ = 0;
};

struct TileKey {
  int32_t x, y, z;
  bool operator==(const TileKey&) const = default;
};

struct TileKeyHash {
  uint64_t operator()(const TileKey& key) const {
    uint64_t h = static_cast<uint32_t>(key.x) * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<uint32_t>(key.y) * 0xC2B2AE3D27D4EB4FULL;
    h ^= static_cast<uint32_t>(key.z) * 0x165667B19E3779F9ULL;
    h ^= h >> 31;
    return h * 0xBF58476D1CE4E5B9ULL;
  }
};

using TileKeyMap = OpenHashMap<TileKey, TileKeyHash>;

}  // namespace halvorn_pointcloud_format_tzv
