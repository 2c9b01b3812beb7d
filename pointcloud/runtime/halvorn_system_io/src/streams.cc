/*
 * Moves bytes between callers, memory buffers and other streams. The base classes build their
 * range operations from single-byte read and write, so a subclass may override just those and gain
 * the block forms. BufferedOutStream and ABufferOutStream replace the byte loops with block
 * copies, while count_ marks the filled part of their buffer. A BufferedOutStream must be closed
 * before it is deleted if its last bytes are to reach the target.
 */
#include <kovrane/halvorn_system_io/streams.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>

namespace halvorn_system_io {

using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Strings;

int InStream::readRange(ABuffer* target, int offset, int count) {
  if (count <= 0) return count;
  for (int i = 0; i < count; ++i) {
    int byte = read();
    // The end of the stream gives a short count, and the bytes stored before it stay in the
    // target.
    if (byte == -1) return i;
    target->set(offset + i, byte);
  }
  return count;
}

void InStream::skip(int count) {
  // Keeps calling read after the end, so a count past the end is harmless but not reported.
  for (int i = 0; i < count; ++i) read();
}

void OutStream::writeRange(ABuffer* source, int offset, int count) {
  for (int i = 0; i < count; ++i) write(source->get(offset + i));
}

int64_t OutStream::writeFrom(int64_t count, ABuffer* scratch, const Source& source) {
  int64_t done = 0;
  while (done < count) {
    // With count 10 and a scratch of 4 bytes the source is asked for 4, 4 and then 2.
    const int n = static_cast<int>(std::min<int64_t>(count - done, scratch->size()));
    const int got = source(scratch, 0, n);
    if (got > 0) writeRange(scratch, 0, got);
    // A negative result counts as nothing stored, and the test below then ends the loop.
    done += got > 0 ? got : 0;
    if (got < n) break;
  }
  return done;
}

// The end is computed in 64 bits and capped at INT_MAX, so offset + size cannot wrap to a negative
// end. The range is not compared with the buffer here; read raises the failed check on reaching a
// byte outside it.
ABufferInStream::ABufferInStream(ABuffer* buffer, int offset, int size)
    : buffer_(buffer),
      offset_(offset),
      size_(size),
      position_(offset),
      end_(static_cast<int>(std::min<int64_t>(INT_MAX, static_cast<int64_t>(offset) + size))) {
  ClassRegistry::created(u"ABufferInStream");
}

ABufferInStream::~ABufferInStream() { ClassRegistry::deleted(u"ABufferInStream"); }

int ABufferInStream::read() {
  if (position_ >= end_) return -1;
  return buffer_->get(position_++);
}

BufferedOutStream::BufferedOutStream(OutStream* target, int bufferSize)
    : target_(target), buffer_(nullptr) {
  if (bufferSize < 1) {
    // The target is already owned at this point, and a constructor that throws never runs its
    // destructor, so it is deleted here.
    delete target_;
    Assert::fail(u"Cannot buffer an output stream in " + Strings::fromInt(bufferSize) + u" bytes");
  }
  buffer_ = new ABuffer(bufferSize);
  ClassRegistry::created(u"BufferedOutStream");
}

BufferedOutStream::~BufferedOutStream() {
  delete target_;
  delete buffer_;
  ClassRegistry::deleted(u"BufferedOutStream");
}

void BufferedOutStream::write(int byte) {
  if (count_ == buffer_->size()) {
    // With a 4-byte buffer the fifth write triggers this. The count is reset only after the target
    // has returned, so if it throws, the bytes still count as waiting.
    target_->writeRange(buffer_, 0, count_);
    count_ = 0;
  }
  buffer_->data()[count_++] = static_cast<uint8_t>(byte);
}

void BufferedOutStream::writeRange(ABuffer* source, int offset, int count) {
  if (count <= 0) return;
  // Checks the whole range up front, so a bad one raises before any byte is taken.
  source->checkRange(offset, count);
  const uint8_t* from = source->data() + offset;
  const int capacity = buffer_->size();
  while (count > 0) {
    // A full buffer is passed on only when the next byte arrives.
    if (count_ == capacity) {
      target_->writeRange(buffer_, 0, count_);
      count_ = 0;
    }
    // With capacity 4 and 3 bytes waiting, a range of 6 is copied as 1, 4 and 1, with the buffer
    // passed on twice.
    int n = std::min(capacity - count_, count);
    std::memcpy(buffer_->data() + count_, from, static_cast<size_t>(n));
    count_ += n;
    from += n;
    count -= n;
  }
}

int64_t BufferedOutStream::writeFrom(int64_t count, ABuffer*, const Source& source) {
  const int capacity = buffer_->size();
  int64_t done = 0;
  while (done < count) {
    // A full buffer is passed on only when the next byte arrives.
    if (count_ == capacity) {
      target_->writeRange(buffer_, 0, count_);
      count_ = 0;
    }
    // At least 1, since a full buffer was emptied just above; the source must not store more than
    // n bytes, as n is all the room left.
    const int n = static_cast<int>(std::min<int64_t>(count - done, capacity - count_));
    const int got = source(buffer_, count_, n);
    if (got > 0) {
      count_ += got;
      done += got;
    }
    if (got < n) break;
  }
  return done;
}

void BufferedOutStream::close() {
  // Waiting bytes must go out before the target is closed.
  if (count_ > 0) {
    target_->writeRange(buffer_, 0, count_);
    count_ = 0;
  }
  target_->close();
}

ABufferOutStream::ABufferOutStream(int initialSize) : buffer_(new ABuffer(initialSize)) {
  ClassRegistry::created(u"ABufferOutStream");
}

ABufferOutStream::~ABufferOutStream() {
  delete buffer_;
  ClassRegistry::deleted(u"ABufferOutStream");
}

// Called before every store, and may replace buffer_, so a pointer taken from getBuffer() does not
// outlive a growing write. A capacity of 100 with 250 needed grows to 200, then 400.
void ABufferOutStream::ensureRoom(int64_t needed) {
  if (needed <= buffer_->size()) return;
  if (needed > INT_MAX) throw std::bad_alloc();
  int64_t capacity = buffer_->size();
  // Doubling; an empty buffer grows to one byte first.
  while (capacity < needed) capacity = capacity == 0 ? 1 : capacity * 2;
  // Doubling can pass the largest int size although the need itself fits, so the capacity is
  // capped there.
  if (capacity > INT_MAX) capacity = INT_MAX;
  ABuffer* grown = new ABuffer(static_cast<int>(capacity));
  // Copied before the old buffer is deleted; only the first count_ bytes carry data.
  ABuffer::arrayCopy(buffer_, 0, grown, 0, count_);
  delete buffer_;
  buffer_ = grown;
}

void ABufferOutStream::write(int byte) {
  ensureRoom(static_cast<int64_t>(count_) + 1);
  buffer_->data()[count_++] = static_cast<uint8_t>(byte);
}

void ABufferOutStream::writeRange(ABuffer* source, int offset, int count) {
  if (count <= 0) return;
  source->checkRange(offset, count);
  // The sum is formed in 64 bits so that ensureRoom sees a total above INT_MAX and throws instead
  // of a wrapped one.
  ensureRoom(static_cast<int64_t>(count_) + count);
  std::memcpy(buffer_->data() + count_, source->data() + offset, static_cast<size_t>(count));
  count_ += count;
}

ABuffer* ABufferOutStream::toBuffer() const {
  // The stream keeps its own buffer and can be written further without changing the copy.
  ABuffer* copy = new ABuffer(count_);
  ABuffer::arrayCopy(buffer_, 0, copy, 0, count_);
  return copy;
}

}  // namespace halvorn_system_io
