// CellSketch: the number of distinct cells of one level over every group of the tile-size
// estimate, in bounded memory.
//
// It takes 64-bit hashes of cells and keeps those below a threshold: every hash at first, so the
// count is exact while at most `capacity` distinct hashes came; past that the threshold halves
// until no more than `capacity` hashes lie below it, and the count is the number kept times the
// halvings' factor (about 1 / sqrt(capacity / 2) relative error, 0.3 % for the default). What is
// kept depends on the set of hashes only, never on the order in which they came or on how often
// each came, so the same cells in any order and in any grouping give the same count. Not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace halvorn_pointcloud_format_tzv {

// Aligned to a cache line of its own: sketches of an array are filled by threads side by side.
class alignas(64) CellSketch {
 public:
  // Hashes kept at most, by default: 4 MB of slots at the most.
  static constexpr size_t kCapacity = size_t{1} << 18;

  explicit CellSketch(size_t capacity = kCapacity);
  CellSketch(const CellSketch&) = delete;
  CellSketch& operator=(const CellSketch&) = delete;
  CellSketch(CellSketch&&) noexcept = default;
  CellSketch& operator=(CellSketch&&) noexcept = default;

  // Takes the hash of one cell (a repeated hash changes nothing).
  void add(uint64_t hash) {
    if (hash == 0) hash = 1;
    if (shift_ != 0 && (hash >> (64 - shift_)) != 0) return;
    if (count_ >= limit_ && bits_ < maxBits_) grow();
    const size_t mask = (size_t{1} << bits_) - 1;
    for (size_t slot = static_cast<size_t>(hash) & mask;; slot = (slot + 1) & mask) {
      const uint64_t held = slots_[slot];
      if (held == hash) return;
      if (held == 0) {
        slots_[slot] = hash;
        if (++count_ > capacity_) halve();
        return;
      }
    }
  }
  // add of each of n distinct hashes, taken together: what the batch alone shows no union with
  // it can keep is dropped first, so that its hashes are put in the slots once.
  void addAll(const uint64_t* hashes, size_t n);
  // Whether add would look at the hash now (it lies below the threshold).
  bool below(uint64_t hash) const { return shift_ == 0 || (hash >> (64 - shift_)) == 0; }
  // Takes every hash the other sketch took (the two of the same capacity): the same as taking
  // the other's hashes here.
  void merge(const CellSketch& other);
  // The distinct hashes taken: exact while exact() holds, else an estimate.
  int64_t count() const { return static_cast<int64_t>(count_) << shift_; }
  bool exact() const { return shift_ == 0; }
  size_t capacity() const { return capacity_; }
  // Forgets every hash.
  void clear();

  // The hash of a cell given as three 32-bit coordinates and up to 36 further bits.
  static uint64_t hashOf(uint32_t x, uint32_t y, uint32_t z, uint64_t low) {
    // z keeps 28 bits beside the 36 low ones: coordinates of cells of 64 tiles and more.
    const uint64_t a = (uint64_t{x} << 32) | y;
    const uint64_t b = ((uint64_t{z} & 0xFFFFFFF) << 36) | (low & ((uint64_t{1} << 36) - 1));
    return mix(a ^ (b * 0x9E3779B97F4A7C15ULL) ^ (b >> 29));
  }
  // A 64-bit mix of its bits (one to one).
  static uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return h;
  }

 private:
  // Twice the slots.
  void grow();
  // Halves the threshold until no more than the capacity is kept.
  void halve();
  // At least this shift (what another set's own threshold shows of any union with it).
  void raiseShift(int shift);
  // Slots for `more` hashes beside those held, within the largest table.
  void reserve(size_t more);
  // The slots anew, 2^bits of them, with the hashes held that lie below the threshold.
  void rebuild(int bits);

  size_t capacity_;
  // Slots at the most: twice the capacity, so that they are never more than half full.
  int maxBits_;
  std::unique_ptr<uint64_t[]> slots_;
  int bits_ = 0;
  size_t count_ = 0;
  size_t limit_ = 0;
  // Hashes kept have their top shift_ bits clear.
  int shift_ = 0;
};

}  // namespace halvorn_pointcloud_format_tzv
