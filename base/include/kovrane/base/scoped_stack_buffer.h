// Scratch storage that lives on the stack while it is small: `InlineBytes` bytes inline, one block
// from kovraneAllocator_new when more is asked for, returned when the buffer ends (also when an
// exception passes). Not copyable.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstddef>
#include <cstdint>

#include <kovrane/base/allocator.h>

template <size_t InlineBytes>
class ScopedStackBuffer {
 public:
  ScopedStackBuffer() = default;
  // Storage for `bytes` bytes at once.
  explicit ScopedStackBuffer(size_t bytes) { Allocate(bytes); }
  ~ScopedStackBuffer() { Release(); }
  ScopedStackBuffer(const ScopedStackBuffer&) = delete;
  ScopedStackBuffer& operator=(const ScopedStackBuffer&) = delete;

  // Storage for `bytes` bytes: the inline bytes when they suffice, else a new heap block (the
  // previous contents are not kept). Throws std::bad_alloc when the heap is exhausted.
  void* Allocate(size_t bytes) {
    if (bytes <= InlineBytes) {
      Release();
      data_ = inline_;
    } else if (!onHeap_ || bytes > size_) {
      void* block = kovraneAllocator_new(bytes);
      Release();
      data_ = block;
      onHeap_ = true;
      size_ = bytes;
    }
    return data_;
  }

  template <typename T>
  T* As() {
    return static_cast<T*>(data_);
  }
  void* Data() { return data_; }
  bool IsOnHeap() const { return onHeap_; }
  // Bytes usable at Data().
  size_t Size() const { return onHeap_ ? size_ : InlineBytes; }
  static constexpr size_t kInlineBytes = InlineBytes;

 private:
  void Release() {
    if (onHeap_) kovraneAllocator_delete(data_, size_);
    onHeap_ = false;
    size_ = 0;
    data_ = inline_;
  }

  alignas(std::max_align_t) unsigned char inline_[InlineBytes];
  bool onHeap_ = false;
  size_t size_ = 0;
  void* data_ = inline_;
};

namespace KovraneR0200 {
using ::ScopedStackBuffer;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
