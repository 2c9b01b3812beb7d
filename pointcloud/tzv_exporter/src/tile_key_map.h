// Open-addressing map from a tile's grid index (x, y, z) to a non-zero int; 0 marks a free slot.
// Grows by doubling at 70 % load; walks visit the tiles in no particular order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace halvorn_pointcloud_format_tzv {

class TileKeyMap {
 public:
  TileKeyMap() { allocate(kFirstBits); }
  TileKeyMap(const TileKeyMap&) = delete;
  TileKeyMap& operator=(const TileKeyMap&) = delete;

  size_t size() const { return count_; }

  // The value of the tile, 0 when it is absent.
  int find(int x, int y, int z) const {
    for (size_t slot = slotOf(x, y, z);; slot = (slot + 1) & mask_) {
      const Slot& s = slots_[slot];
      if (s.value == 0) return 0;
      if (s.x == x && s.y == y && s.z == z) return s.value;
    }
  }

  // Enters the tile with the value (not 0) unless it is present; true when entered.
  bool insert(int x, int y, int z, int value) {
    if (count_ + 1 > limit_) grow();
    for (size_t slot = slotOf(x, y, z);; slot = (slot + 1) & mask_) {
      Slot& s = slots_[slot];
      if (s.value == 0) {
        s = Slot{x, y, z, value};
        ++count_;
        return true;
      }
      if (s.x == x && s.y == y && s.z == z) return false;
    }
  }

  // Empties the map; its slots are kept for the next use.
  void clear() {
    if (count_ == 0) return;
    for (size_t i = 0; i <= mask_; ++i) slots_[i].value = 0;
    count_ = 0;
  }

  // f(x, y, z, value) for every tile.
  template <typename F>
  void forEach(F&& f) const {
    for (size_t i = 0; i <= mask_; ++i) {
      const Slot& s = slots_[i];
      if (s.value != 0) f(s.x, s.y, s.z, s.value);
    }
  }

 private:
  static constexpr int kFirstBits = 10;

  struct Slot {
    int32_t x, y, z, value;
  };

  size_t slotOf(int x, int y, int z) const {
    uint64_t h = static_cast<uint32_t>(x) * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<uint32_t>(y) * 0xC2B2AE3D27D4EB4FULL;
    h ^= static_cast<uint32_t>(z) * 0x165667B19E3779F9ULL;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<size_t>(h >> shift_);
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
      size_t slot = slotOf(s.x, s.y, s.z);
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

}  // namespace halvorn_pointcloud_format_tzv
