#include <kovrane/platform/large_memory.h>

#include <sys/mman.h>

#include <cstdint>

namespace platform {

void* AllocateLargeRegion(size_t size) {
  if (size == 0 || size % kLargePageSize != 0) return nullptr;
  // Mapped one huge page larger, then trimmed to an aligned region.
  const size_t mapped = size + kLargePageSize;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kLargePageSize - 1) & ~(uintptr_t{kLargePageSize} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + mapped;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  void* region = reinterpret_cast<void*>(aligned);
  // A host without huge pages simply keeps small ones.
  madvise(region, size, MADV_HUGEPAGE);
  return region;
}

void FreeLargeRegion(void* region, size_t size) {
  if (region != nullptr && size > 0) munmap(region, size);
}

namespace {

size_t wholePages(size_t bytes) {
  return (bytes + kLargePageSize - 1) / kLargePageSize * kLargePageSize;
}

}  // namespace

void* AllocateLargeArray(size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - kLargePageSize) return nullptr;
  const size_t size = wholePages(bytes);
  void* region = AllocateLargeRegion(size);
  if (region == nullptr) return nullptr;
  // A huge page is resident whole once touched: the one the array only partly uses stays small.
  const size_t huge = bytes / kLargePageSize * kLargePageSize;
  if (huge < size) madvise(static_cast<char*>(region) + huge, size - huge, MADV_NOHUGEPAGE);
  return region;
}

void FreeLargeArray(void* array, size_t bytes) {
  if (array != nullptr && bytes > 0) munmap(array, wholePages(bytes));
}

}  // namespace platform
