// Byte streams: the abstract InStream and OutStream with their in-memory and buffering
// implementations (the input stream over a stored file sits on the storage layer:
// halvorn_system_storage/file_in_stream.h). A stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>

#include <kovrane/halvorn_system_runtime/abuffer.h>
#include <kovrane/halvorn_system_runtime/numbers.h>
#include <kovrane/halvorn_system_runtime/strings.h>

namespace halvorn_system_io {

using halvorn_system_runtime::ABuffer;
using halvorn_system_runtime::ALong;
using halvorn_system_runtime::String;

class InStream {
 public:
  InStream() = default;
  InStream(const InStream&) = delete;
  InStream& operator=(const InStream&) = delete;
  virtual ~InStream() = default;
  // True when no byte is left.
  virtual bool atEnd() { return false; }
  // The next byte, 0 to 255, or -1 at the end.
  virtual int read() { return -1; }
  // Reads up to count bytes into target from offset on; returns how many were stored (a count
  // below 1 is returned unchanged).
  virtual int readRange(ABuffer* target, int offset, int count);
  // Reads and drops count bytes.
  virtual void skip(int count);
  virtual void close() {}
};

class OutStream {
 public:
  OutStream() = default;
  OutStream(const OutStream&) = delete;
  OutStream& operator=(const OutStream&) = delete;
  virtual ~OutStream() = default;
  // Writes the low 8 bits.
  virtual void write(int byte) { (void)byte; }
  // Writes count bytes of source from offset on (here: one write per byte).
  virtual void writeRange(ABuffer* source, int offset, int count);
  virtual void close() {}

  // Stores up to n bytes into a buffer from an offset on and returns how many it stored; fewer
  // than n means it has no more.
  using Source = std::function<int(ABuffer* buffer, int offset, int n)>;
  // Writes up to count bytes taken from `source`, and returns how many were written (fewer than
  // count when the source ran dry). Here the source fills `scratch` (at least one byte), which
  // then goes out with writeRange; a stream with a buffer of its own lets the source fill that
  // buffer directly, so the bytes are copied once.
  virtual int64_t writeFrom(int64_t count, ABuffer* scratch, const Source& source);
};

// Reads bytes offset to offset + size - 1 of a buffer it does not own.
class ABufferInStream : public InStream {
 public:
  ABufferInStream(ABuffer* buffer, int offset, int size);
  ~ABufferInStream() override;
  bool atEnd() override { return position_ >= end_; }
  int read() override;
  virtual int getOffset() const { return offset_; }
  virtual int getSize() const { return size_; }
  virtual int getPosition() const { return position_; }

 private:
  ABuffer* buffer_;
  int offset_;
  int size_;
  int position_;
  int end_;
};

// Collects bytes in a buffer of fixed size and passes them on to its target in whole buffers.
// Owns the target: deleting the stream deletes the target. Bytes still waiting are passed on only
// by close(), which then closes the target.
class BufferedOutStream : public OutStream {
 public:
  BufferedOutStream(OutStream* target, int bufferSize);
  ~BufferedOutStream() override;
  void write(int byte) override;
  // Copies in blocks, passing the buffer on at the same points as byte-by-byte writes would.
  void writeRange(ABuffer* source, int offset, int count) override;
  void close() override;
  // The source fills this stream's buffer; it is passed on at the same points as writeRange.
  int64_t writeFrom(int64_t count, ABuffer* scratch, const Source& source) override;

 private:
  OutStream* target_;
  ABuffer* buffer_;
  int count_ = 0;
};

// Collects bytes in memory, doubling its buffer when it is full.
class ABufferOutStream : public OutStream {
 public:
  explicit ABufferOutStream(int initialSize);
  ~ABufferOutStream() override;
  void write(int byte) override;
  void writeRange(ABuffer* source, int offset, int count) override;
  void close() override {}
  virtual int getSize() const { return count_; }
  virtual int getCapacity() const { return buffer_->size(); }
  // The buffer itself, still owned by the stream; only its first getSize() bytes are meaningful.
  virtual ABuffer* getBuffer() const { return buffer_; }
  // A new buffer of exactly getSize() bytes, owned by the caller.
  virtual ABuffer* toBuffer() const;

 private:
  void ensureRoom(int64_t needed);

  ABuffer* buffer_;
  int count_ = 0;
};

}  // namespace halvorn_system_io
