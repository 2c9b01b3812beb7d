// Regions of memory for large working buffers, mapped whole from the system and, where the host
// offers it, backed by huge pages, so that filling a region costs few page faults.
//
// Thread-safe.
#pragma once

#include <cstddef>

namespace platform {

// The size and alignment of a huge page.
inline constexpr size_t kLargePageSize = 2 * 1024 * 1024;

// A new zero-filled region of `size` bytes (a multiple of kLargePageSize), aligned to
// kLargePageSize; null when the system refuses.
void* AllocateLargeRegion(size_t size);

// Gives back a region that AllocateLargeRegion returned, with the size it was asked for.
void FreeLargeRegion(void* region, size_t size);

}  // namespace platform
