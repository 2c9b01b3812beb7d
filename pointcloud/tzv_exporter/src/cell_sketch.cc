#include "cell_sketch.h"

#include <algorithm>
#include <cstring>

namespace halvorn_pointcloud_format_tzv {

namespace {

constexpr int kFirstBits = 6;

}  // namespace

CellSketch::CellSketch(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)), maxBits_(1) {
  while ((size_t{1} << maxBits_) < 2 * capacity_) ++maxBits_;
  rebuild(std::min(kFirstBits, maxBits_));
}

void CellSketch::clear() {
  shift_ = 0;
  slots_.reset();
  rebuild(std::min(kFirstBits, maxBits_));
}

void CellSketch::grow() { rebuild(bits_ + 1); }

void CellSketch::addAll(const uint64_t* hashes, size_t n) {
  // Leading zero bits of the batch's hashes below the threshold (0 as add takes it, as 1).
  uint64_t topZeros[65] = {};
  uint64_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!below(hashes[i])) continue;
    ++topZeros[hashes[i] == 0 ? 63 : __builtin_clzll(hashes[i])];
    ++kept;
  }
  // Should more than the capacity of the batch lie below a threshold, no union with it keeps
  // the hashes there.
  int shift = 0;
  while (shift < 63 && kept > capacity_) kept -= topZeros[shift++];
  raiseShift(shift);
  reserve(static_cast<size_t>(std::min<uint64_t>(kept, capacity_)));
  for (size_t i = 0; i < n; ++i) add(hashes[i]);
}

void CellSketch::raiseShift(int shift) {
  if (shift <= shift_) return;
  shift_ = shift;
  rebuild(bits_);
}

void CellSketch::reserve(size_t more) {
  const size_t need = std::min(count_ + more, capacity_);
  int bits = bits_;
  while (bits < maxBits_ && (size_t{1} << bits) / 2 <= need) ++bits;
  if (bits > bits_) rebuild(bits);
}

void CellSketch::merge(const CellSketch& other) {
  // The other keeps every hash of its set above its threshold, and no union with its set keeps
  // more.
  raiseShift(other.shift_);
  reserve(other.count_);
  for (size_t i = 0, slots = size_t{1} << other.bits_; i < slots; ++i) {
    if (other.slots_[i] != 0) add(other.slots_[i]);
  }
}

void CellSketch::halve() {
  while (count_ > capacity_ && shift_ < 63) {
    ++shift_;
    rebuild(bits_);
  }
}

void CellSketch::rebuild(int bits) {
  std::unique_ptr<uint64_t[]> old = std::move(slots_);
  const size_t oldSlots = old ? size_t{1} << bits_ : 0;
  slots_ = std::make_unique<uint64_t[]>(size_t{1} << bits);
  bits_ = bits;
  limit_ = (size_t{1} << bits) / 2;
  count_ = 0;
  const size_t mask = (size_t{1} << bits) - 1;
  for (size_t i = 0; i < oldSlots; ++i) {
    const uint64_t hash = old[i];
    if (hash == 0 || (shift_ != 0 && (hash >> (64 - shift_)) != 0)) continue;
    size_t slot = static_cast<size_t>(hash) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = hash;
    ++count_;
  }
}

}  // namespace halvorn_pointcloud_format_tzv
