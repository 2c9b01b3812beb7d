// Regions of memory for large working buffers, mapped whole from the system and, where the host
// offers it, backed by huge pages, so that filling a region costs few page faults.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <new>

namespace platform {

// The size and alignment of a huge page.
inline constexpr size_t kLargePageSize = 2 * 1024 * 1024;

// A new zero-filled region of `size` bytes (a multiple of kLargePageSize), aligned to
// kLargePageSize; null when the system refuses.
void* AllocateLargeRegion(size_t size);

// Gives back a region that AllocateLargeRegion returned, with the size it was asked for.
void FreeLargeRegion(void* region, size_t size);

// An allocator for standard containers whose large arrays (half a huge page or more) are regions
// of huge pages, rounded up to whole ones: where each page fault is costly, a large array filled
// for the first time costs few. Smaller arrays come from operator new.
template <typename T>
class LargePageAllocator {
 public:
  using value_type = T;

  LargePageAllocator() = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}  // NOLINT: rebinding converts

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T) - kLargePageSize) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargePageSize / 2) return static_cast<T*>(::operator new(bytes));
    void* region = AllocateLargeRegion(regionSize(bytes));
    if (region == nullptr) throw std::bad_alloc();
    return static_cast<T*>(region);
  }

  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargePageSize / 2) {
      ::operator delete(p);
    } else {
      FreeLargeRegion(p, regionSize(bytes));
    }
  }

  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static size_t regionSize(size_t bytes) {
    return (bytes + kLargePageSize - 1) / kLargePageSize * kLargePageSize;
  }
};

}  // namespace platform
