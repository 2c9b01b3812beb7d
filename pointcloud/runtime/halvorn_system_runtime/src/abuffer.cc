/*
 * Backs the fixed-size arrays of the library: a raw byte buffer and bounds-checked arrays of
 * doubles and 64-bit integers. Each object allocates its storage in the constructor, keeps the
 * length beside it, and reports itself to ClassRegistry on creation and destruction. Element
 * access and block copies test their range first and raise through Assert::fail, so a bad index
 * never reaches memory.
 */
#include <kovrane/halvorn_system_runtime/abuffer.h>

#include <cstring>
#include <new>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>
#include <kovrane/platform/large_memory.h>

namespace halvorn_system_runtime {

namespace {

template <typename T>
std::unique_ptr<T[]> zeroFilled(int length) {
  // Tested before the cast to size_t, which would turn -1 into an enormous length. A length of 0
  // is accepted and gives an array in which every index fails.
  if (length < 0) throw std::bad_alloc();
  return std::unique_ptr<T[]>(new T[static_cast<size_t>(length)]());
}

void checkIndex(const char16_t* what, int index, int length) {
  if (index < 0 || index >= length) {
    Assert::fail(String(u"Cannot access ") + what + u" index " + Strings::fromInt(index) +
                 u" of length " + Strings::fromInt(length));
  }
}

}  // namespace

namespace {

// Large byte arrays are in huge pages, and come zero-filled.
bool inLargePages(int size) { return static_cast<size_t>(size) >= platform::kLargePageSize; }

// The size alone picks the allocator, and ~ABuffer repeats the same test to free with the matching
// one. `zeroed` matters only below kLargePageSize, since larger arrays come zero-filled anyway.
uint8_t* newBytes(int size, bool zeroed) {
  if (size < 0) throw std::bad_alloc();
  if (inLargePages(size)) {
    void* array = platform::AllocateLargeArray(static_cast<size_t>(size));
    if (array == nullptr) throw std::bad_alloc();
    return static_cast<uint8_t*>(array);
  }
  return zeroed ? new uint8_t[static_cast<size_t>(size)]() : new uint8_t[static_cast<size_t>(size)];
}

}  // namespace

// Storage is allocated before the body runs, so a failed allocation is not counted as a created
// object.
ABuffer::ABuffer(int size) : bytes_(newBytes(size, true)), size_(size) {
  ClassRegistry::created(u"ABuffer");
}

ABuffer::ABuffer(int size, Unfilled) : bytes_(newBytes(size, false)), size_(size) {
  ClassRegistry::created(u"ABuffer");
}

ABuffer::~ABuffer() {
  if (inLargePages(size_)) {
    platform::FreeLargeArray(bytes_, static_cast<size_t>(size_));
  } else {
    delete[] bytes_;
  }
  ClassRegistry::deleted(u"ABuffer");
}

void ABuffer::clear() {
  if (size_ > 0) std::memset(bytes_, 0, static_cast<size_t>(size_));
}

void ABuffer::arrayCopy(const ABuffer* source, int sourceOffset, ABuffer* target, int targetOffset,
                        int count) {
  // A zero or negative count returns before the offsets are looked at. Otherwise both ranges are
  // checked before a byte is written, and memmove keeps the result right when the two ranges
  // overlap in one buffer.
  if (count <= 0) return;
  source->checkRange(sourceOffset, count);
  target->checkRange(targetOffset, count);
  std::memmove(target->bytes_ + targetOffset, source->bytes_ + sourceOffset,
               static_cast<size_t>(count));
}

void ABuffer::failRange(int64_t offset, int64_t width) const {
  Assert::fail(u"Cannot access " + Strings::fromLong(width) + u" bytes at offset " +
               Strings::fromLong(offset) + u" in buffer of size " + Strings::fromInt(size_));
}

ArrayFloat64::ArrayFloat64(int length) : values_(zeroFilled<double>(length)), length_(length) {
  ClassRegistry::created(u"ArrayFloat64");
}

ArrayFloat64::~ArrayFloat64() { ClassRegistry::deleted(u"ArrayFloat64"); }

double ArrayFloat64::get(int index) const {
  checkIndex(u"ArrayFloat64", index, length_);
  return values_[index];
}

void ArrayFloat64::set(int index, double value) {
  checkIndex(u"ArrayFloat64", index, length_);
  values_[index] = value;
}

ArrayInt64::ArrayInt64(int length) : values_(zeroFilled<int64_t>(length)), length_(length) {
  ClassRegistry::created(u"ArrayInt64");
}

ArrayInt64::~ArrayInt64() { ClassRegistry::deleted(u"ArrayInt64"); }

int64_t ArrayInt64::get(int index) const {
  checkIndex(u"ArrayInt64", index, length_);
  return values_[index];
}

void ArrayInt64::set(int index, int64_t value) {
  checkIndex(u"ArrayInt64", index, length_);
  values_[index] = value;
}

}  // namespace halvorn_system_runtime
