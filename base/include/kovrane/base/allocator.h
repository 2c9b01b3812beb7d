// The process allocator. One heap serves every module of the process, so memory may be freed by a
// module other than the one that took it, as long as the pairs are not mixed: memory from
// kovraneAllocator_new (and its aliases) goes back through kovraneAllocator_delete (or its
// aliases), memory from kovraneAllocator_malloc or _realloc through kovraneAllocator_free.
// Thread-safe as the C heap is.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

// Memory for `size` bytes; throws std::bad_alloc when the heap is exhausted, never returns null.
void* kovraneAllocator_new(uint64_t size);
void* kovraneAllocator_allocateIRefCounted(uint64_t size);
void* kovraneAllocator_allocateRefCounted(uint64_t size);
void* kovraneAllocator_allocateArrayIRefCounted(uint64_t size);
void* kovraneAllocator_allocateArrayRefCounted(uint64_t size);
// Frees memory from kovraneAllocator_new; size is not used; null is allowed.
void kovraneAllocator_delete(void* p, uint64_t size);
void kovraneAllocator_deleteIRefCounted(void* p, uint64_t size);
void kovraneAllocator_deleteRefCounted(void* p, uint64_t size);
void kovraneAllocator_deleteArrayIRefCounted(void* p, uint64_t size);
void kovraneAllocator_deleteArrayRefCounted(void* p, uint64_t size);
// C malloc: null when the heap is exhausted.
void* kovraneAllocator_malloc(uint64_t size);
// C free; size is not used; null is allowed.
void kovraneAllocator_free(void* p, uint64_t size);
// C realloc.
void* kovraneAllocator_realloc(void* p, uint64_t size);
// The address of one static block of 32 zero bytes, the same for every call.
void* kovraneAllocator_getNullRefBuffer();
// Asks the host to switch the C heap to its low-fragmentation mode; the result is ignored.
void kovraneAllocator_enableLowFragmentationCRTHeap();

// Standard-container allocator over kovraneAllocator_malloc and kovraneAllocator_free.
template <typename T>
struct KovraneAllocator {
  using value_type = T;

  KovraneAllocator() noexcept = default;
  template <typename U>
  KovraneAllocator(const KovraneAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* p = kovraneAllocator_malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { kovraneAllocator_free(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const KovraneAllocator<U>&) const noexcept {
    return true;
  }
};

namespace KovraneR0200 {
using ::KovraneAllocator;
using ::kovraneAllocator_allocateArrayIRefCounted;
using ::kovraneAllocator_allocateArrayRefCounted;
using ::kovraneAllocator_allocateIRefCounted;
using ::kovraneAllocator_allocateRefCounted;
using ::kovraneAllocator_delete;
using ::kovraneAllocator_deleteArrayIRefCounted;
using ::kovraneAllocator_deleteArrayRefCounted;
using ::kovraneAllocator_deleteIRefCounted;
using ::kovraneAllocator_deleteRefCounted;
using ::kovraneAllocator_enableLowFragmentationCRTHeap;
using ::kovraneAllocator_free;
using ::kovraneAllocator_getNullRefBuffer;
using ::kovraneAllocator_malloc;
using ::kovraneAllocator_new;
using ::kovraneAllocator_realloc;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
