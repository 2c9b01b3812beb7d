// Regions of memory for large working buffers, mapped whole from the system and, where the host
// offers it, backed by huge pages, so that filling a region costs few page faults.
//
// Thread-safe.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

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

// A new zero-filled array of `bytes` bytes (1 or more), aligned to kLargePageSize, whose whole
// huge pages are huge where the host offers it; the rest of its last huge page stays in small
// pages, so that the array takes about its own size once filled. Null when the system refuses.
void* AllocateLargeArray(size_t bytes);

// Gives back an array that AllocateLargeArray returned, with the size it was asked for.
void FreeLargeArray(void* array, size_t bytes);

// An allocator for standard containers whose large arrays (a huge page or more) are made by
// AllocateLargeArray: where each page fault is costly, a large array filled for the first time
// costs few. Smaller arrays come from operator new.
template <typename T>
class LargePageAllocator {
 public:
  using value_type = T;

  LargePageAllocator() = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}  // NOLINT: rebinding converts

  T* allocate(size_t n) {
    if (n > (static_cast<size_t>(-1) - kLargePageSize) / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargePageSize) return static_cast<T*>(::operator new(bytes));
    void* array = AllocateLargeArray(bytes);
    if (array == nullptr) throw std::bad_alloc();
    return static_cast<T*>(array);
  }

  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargePageSize) {
      ::operator delete(p);
    } else {
      FreeLargeArray(p, bytes);
    }
  }

  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace platform

KOVRANE_EXPORTS_END
