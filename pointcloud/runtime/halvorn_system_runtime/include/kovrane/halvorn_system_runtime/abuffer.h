// Zero-filled byte and number arrays of fixed size (a byte array made unfilled is not zeroed).
// A byte array of a huge page or more is a region of huge pages (platform/large_memory.h).
//
// A negative size raises std::bad_alloc. An index outside the array raises the runtime error of a
// failed check instead of touching memory that is not the array's.
#pragma once

#include <cstdint>
#include <memory>

namespace halvorn_system_runtime {

class ABuffer {
 public:
  explicit ABuffer(int size);
  // Tags a byte array whose bytes are left as the allocator gives them: for one that is wholly
  // written before any of it is read.
  struct Unfilled {};
  ABuffer(int size, Unfilled);
  ABuffer(const ABuffer&) = delete;
  ABuffer& operator=(const ABuffer&) = delete;
  virtual ~ABuffer();

  int size() const { return size_; }
  // The byte at the index, 0 to 255.
  int get(int index) const {
    checkRange(index, 1);
    return bytes_[index];
  }
  // Stores the low 8 bits of the value.
  void set(int index, int value) {
    checkRange(index, 1);
    bytes_[index] = static_cast<uint8_t>(value);
  }
  void clear();

  // Copies count bytes in one block; both ranges must lie within their buffers.
  static void arrayCopy(const ABuffer* source, int sourceOffset, ABuffer* target, int targetOffset,
                        int count);

  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }

  // Raises the runtime error unless bytes offset to offset + width - 1 lie within the buffer.
  void checkRange(int64_t offset, int64_t width) const {
    if (offset < 0 || width < 0 || offset + width > size_) failRange(offset, width);
  }

 private:
  [[noreturn]] void failRange(int64_t offset, int64_t width) const;

  uint8_t* bytes_;
  int size_;
};

class ArrayFloat64 {
 public:
  explicit ArrayFloat64(int length);
  ArrayFloat64(const ArrayFloat64&) = delete;
  ArrayFloat64& operator=(const ArrayFloat64&) = delete;
  virtual ~ArrayFloat64();

  int size() const { return length_; }
  double get(int index) const;
  void set(int index, double value);

 private:
  std::unique_ptr<double[]> values_;
  int length_;
};

class ArrayInt64 {
 public:
  explicit ArrayInt64(int length);
  ArrayInt64(const ArrayInt64&) = delete;
  ArrayInt64& operator=(const ArrayInt64&) = delete;
  virtual ~ArrayInt64();

  int size() const { return length_; }
  int64_t get(int index) const;
  void set(int index, int64_t value);

 private:
  std::unique_ptr<int64_t[]> values_;
  int length_;
};

}  // namespace halvorn_system_runtime
