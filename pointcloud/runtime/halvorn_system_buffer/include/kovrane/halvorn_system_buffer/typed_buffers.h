// Typed views over count elements stored little-endian in an ABuffer from a byte offset on.
//
// A view deletes its buffer only when told to: release(true) deletes view and buffer,
// release(false) (or plain delete) only the view. An element outside the buffer raises the
// runtime error of a failed check.
#pragma once

#include <kovrane/halvorn_system_runtime/abuffer.h>

namespace halvorn_system_buffer {

using halvorn_system_runtime::ABuffer;

class Uint8Buffer {
 public:
  Uint8Buffer(ABuffer* buffer, int byteOffset, int count);
  Uint8Buffer(const Uint8Buffer&) = delete;
  Uint8Buffer& operator=(const Uint8Buffer&) = delete;
  virtual ~Uint8Buffer();
  // Deletes the view, and its buffer when deleteBuffer is true.
  void release(bool deleteBuffer);
  virtual ABuffer* getBuffer() const { return buffer_; }
  virtual int size() const { return count_; }
  virtual int get(int index) const;
  // Keeps the low 8 bits.
  virtual void set(int index, int value);

  // A view over the whole buffer.
  static Uint8Buffer* wrap(ABuffer* buffer);

 private:
  ABuffer* buffer_;
  int byteOffset_;
  int count_;
};

class Uint16Buffer {
 public:
  Uint16Buffer(ABuffer* buffer, int byteOffset, int count);
  Uint16Buffer(const Uint16Buffer&) = delete;
  Uint16Buffer& operator=(const Uint16Buffer&) = delete;
  virtual ~Uint16Buffer();
  void release(bool deleteBuffer);
  virtual ABuffer* getBuffer() const { return buffer_; }
  virtual int size() const { return count_; }
  virtual int get(int index) const;
  // Keeps the low 16 bits.
  virtual void set(int index, int value);

 private:
  ABuffer* buffer_;
  int byteOffset_;
  int count_;
};

class Float64Buffer {
 public:
  Float64Buffer(ABuffer* buffer, int byteOffset, int count);
  Float64Buffer(const Float64Buffer&) = delete;
  Float64Buffer& operator=(const Float64Buffer&) = delete;
  virtual ~Float64Buffer();
  void release(bool deleteBuffer);
  virtual ABuffer* getBuffer() const { return buffer_; }
  virtual int size() const { return count_; }
  virtual double get(int index) const;
  virtual void set(int index, double value);

 private:
  ABuffer* buffer_;
  int byteOffset_;
  int count_;
};

}  // namespace halvorn_system_buffer
