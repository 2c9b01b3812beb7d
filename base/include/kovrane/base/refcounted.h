// Intrusive reference counting for objects handed around by pointer.
//
// Every object of a class derived from IRefCounted is made on the process heap through
// kovraneAllocator_new and returned through kovraneAllocator_delete by its deleting destructor, so
// any module of the process may destroy what another made. RefCounted<Base> implements the count;
// RefCountedPtr holds one reference. The count changes only atomically, so references may be
// taken and dropped on any threads at once; the object dies on the thread whose Release brings the
// count to 0.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <kovrane/base/allocator.h>

class IRefCounted {
 public:
  virtual ~IRefCounted() = default;
  // Takes a reference; returns the count after it.
  virtual uint32_t AddRef() const = 0;
  // Drops a reference; returns the count after it (0 when the object was destroyed).
  virtual uint32_t Release() const = 0;

  static void* operator new(size_t size) { return kovraneAllocator_new(size); }
  static void operator delete(void* p, size_t size) { kovraneAllocator_delete(p, size); }
};

// The reference count over Base (IRefCounted or an interface derived from it). A new object has
// count 0; the factory that hands it out in a RefCountedPtr raises it to 1.
template <typename Base>
class RefCounted : public Base {
 public:
  using Base::Base;
  RefCounted() = default;
  // A copy is a new object: it starts with no references, and assignment keeps the count.
  RefCounted(const RefCounted& other) : Base(other) {}
  RefCounted& operator=(const RefCounted& other) {
    Base::operator=(other);
    return *this;
  }

  uint32_t AddRef() const override { return m_count.fetch_add(1) + 1; }
  uint32_t Release() const override {
    const uint32_t before = m_count.fetch_sub(1);
    if (before == 1) delete this;
    return before - 1;
  }
  // Follows every virtual operation of Base; nothing calls it.
  virtual uint32_t GetRefCountedSignature() const { return 1000; }

 private:
  mutable std::atomic<uint32_t> m_count{0};
};

// The base of every reference-counted class that implements no other interface.
using RefCountedBase = RefCounted<IRefCounted>;

// Holds one reference to a T, or nothing.
template <typename T>
class RefCountedPtr {
 public:
  RefCountedPtr() noexcept = default;
  RefCountedPtr(std::nullptr_t) noexcept {}
  RefCountedPtr(T* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  RefCountedPtr(const RefCountedPtr& other) : RefCountedPtr(other.m_p) {}
  RefCountedPtr(RefCountedPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  template <typename U>
  RefCountedPtr(const RefCountedPtr<U>& other) : RefCountedPtr(other.get()) {}
  template <typename U>
  RefCountedPtr(RefCountedPtr<U>&& other) noexcept : m_p(other.detach()) {}
  ~RefCountedPtr() {
    if (m_p) m_p->Release();
  }

  RefCountedPtr& operator=(const RefCountedPtr& other) {
    reset(other.m_p);
    return *this;
  }
  RefCountedPtr& operator=(RefCountedPtr&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(m_p, std::exchange(other.m_p, nullptr));
      if (old) old->Release();
    }
    return *this;
  }
  RefCountedPtr& operator=(T* p) {
    reset(p);
    return *this;
  }
  RefCountedPtr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  // Holds p instead (taking a reference on it first, so p may be what is held now).
  void reset(T* p = nullptr) {
    if (p) p->AddRef();
    T* old = std::exchange(m_p, p);
    if (old) old->Release();
  }
  // Gives up the pointer without dropping its reference.
  T* detach() noexcept { return std::exchange(m_p, nullptr); }

  T* get() const noexcept { return m_p; }
  T* operator->() const noexcept { return m_p; }
  T& operator*() const noexcept { return *m_p; }
  explicit operator bool() const noexcept { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

namespace KovraneR0200 {
using ::IRefCounted;
using ::RefCounted;
using ::RefCountedBase;
using ::RefCountedPtr;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
