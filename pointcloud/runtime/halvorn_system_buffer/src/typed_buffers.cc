/*
 * Maps an element index to a byte position and hands the access to LittleEndian, so the views hold
 * no copy of the data and two views over one buffer see each other's writes. Each get or set goes
 * through elementOffset, which checks the element's bytes before the codec touches them.
 * Constructors and destructors also report to ClassRegistry, under the same name in both.
 */
#include <kovrane/halvorn_system_buffer/typed_buffers.h>

#include <kovrane/halvorn_system_io/little_endian.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>

namespace halvorn_system_buffer {

using halvorn_system_io::LittleEndian;
using halvorn_system_runtime::ClassRegistry;

namespace {

// Byte position of element i of the given width, in 64 bits so that no index wraps around.
int elementOffset(const ABuffer* buffer, int byteOffset, int index, int width) {
  // With byteOffset 16, index 3 and width 8 this gives 40, so the buffer needs at least 48 bytes.
  int64_t at = static_cast<int64_t>(byteOffset) + static_cast<int64_t>(index) * width;
  buffer->checkRange(at, width);
  // Narrowing loses nothing: the check has just bounded the position by the buffer's int size.
  return static_cast<int>(at);
}

}  // namespace

// The span is not checked here; an element past the buffer's end raises when it is accessed.
Uint8Buffer::Uint8Buffer(ABuffer* buffer, int byteOffset, int count)
    : buffer_(buffer), byteOffset_(byteOffset), count_(count) {
  ClassRegistry::created(u"Uint8Buffer");
}
Uint8Buffer::~Uint8Buffer() { ClassRegistry::deleted(u"Uint8Buffer"); }
void Uint8Buffer::release(bool deleteBuffer) {
  if (deleteBuffer) delete buffer_;
  // Requires a view made with new, and nothing may use the view after this call.
  delete this;
}
int Uint8Buffer::get(int index) const {
  return LittleEndian::readUInt8(buffer_, elementOffset(buffer_, byteOffset_, index, 1));
}
void Uint8Buffer::set(int index, int value) {
  LittleEndian::writeUInt8(buffer_, elementOffset(buffer_, byteOffset_, index, 1), value);
}
Uint8Buffer* Uint8Buffer::wrap(ABuffer* buffer) {
  // The caller must release the returned view; release(false) leaves the buffer alive.
  return new Uint8Buffer(buffer, 0, buffer->size());
}

Uint16Buffer::Uint16Buffer(ABuffer* buffer, int byteOffset, int count)
    : buffer_(buffer), byteOffset_(byteOffset), count_(count) {
  ClassRegistry::created(u"Uint16Buffer");
}
Uint16Buffer::~Uint16Buffer() { ClassRegistry::deleted(u"Uint16Buffer"); }
void Uint16Buffer::release(bool deleteBuffer) {
  if (deleteBuffer) delete buffer_;
  delete this;
}
int Uint16Buffer::get(int index) const {
  return LittleEndian::readUInt16(buffer_, elementOffset(buffer_, byteOffset_, index, 2));
}
void Uint16Buffer::set(int index, int value) {
  LittleEndian::writeUInt16(buffer_, elementOffset(buffer_, byteOffset_, index, 2), value);
}

Float64Buffer::Float64Buffer(ABuffer* buffer, int byteOffset, int count)
    : buffer_(buffer), byteOffset_(byteOffset), count_(count) {
  ClassRegistry::created(u"Float64Buffer");
}
Float64Buffer::~Float64Buffer() { ClassRegistry::deleted(u"Float64Buffer"); }
void Float64Buffer::release(bool deleteBuffer) {
  if (deleteBuffer) delete buffer_;
  delete this;
}
double Float64Buffer::get(int index) const {
  return LittleEndian::readFloat64(buffer_, elementOffset(buffer_, byteOffset_, index, 8));
}
void Float64Buffer::set(int index, double value) {
  LittleEndian::writeFloat64(buffer_, elementOffset(buffer_, byteOffset_, index, 8), value);
}

}  // namespace halvorn_system_buffer
