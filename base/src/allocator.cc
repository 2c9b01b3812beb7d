/*
 * Forwards the library's allocation entry points to the C++ run-time: the new and delete functions
 * end in the global operators, the other three in malloc, free and realloc. A block must go back
 * through the family it came from. The sizes passed on release are ignored.
 */
#include <kovrane/base/allocator.h>

#include <cstdlib>

void* kovraneAllocator_new(uint64_t size) { return ::operator new(static_cast<size_t>(size)); }
void* kovraneAllocator_allocateIRefCounted(uint64_t size) { return kovraneAllocator_new(size); }
void* kovraneAllocator_allocateRefCounted(uint64_t size) { return kovraneAllocator_new(size); }
void* kovraneAllocator_allocateArrayIRefCounted(uint64_t size) {
  return kovraneAllocator_new(size);
}
void* kovraneAllocator_allocateArrayRefCounted(uint64_t size) { return kovraneAllocator_new(size); }

void kovraneAllocator_delete(void* p, uint64_t) { ::operator delete(p); }
void kovraneAllocator_deleteIRefCounted(void* p, uint64_t size) {
  kovraneAllocator_delete(p, size);
}
void kovraneAllocator_deleteRefCounted(void* p, uint64_t size) { kovraneAllocator_delete(p, size); }
void kovraneAllocator_deleteArrayIRefCounted(void* p, uint64_t size) {
  kovraneAllocator_delete(p, size);
}
void kovraneAllocator_deleteArrayRefCounted(void* p, uint64_t size) {
  kovraneAllocator_delete(p, size);
}

void* kovraneAllocator_malloc(uint64_t size) { return std::malloc(static_cast<size_t>(size)); }
void kovraneAllocator_free(void* p, uint64_t) { std::free(p); }
// A null p allocates afresh. On failure the result is null and the old block stays valid, so keep
// p until the result is checked.
void* kovraneAllocator_realloc(void* p, uint64_t size) {
  return std::realloc(p, static_cast<size_t>(size));
}

// Every call returns the same 32 bytes, so a write through the pointer would show up for all
// callers.
void* kovraneAllocator_getNullRefBuffer() {
  alignas(16) static unsigned char zeros[32] = {};
  return zeros;
}

// glibc's allocator has no low-fragmentation switch; like the Windows call, the request may be
// refused, and its result is ignored.
void kovraneAllocator_enableLowFragmentationCRTHeap() {}
