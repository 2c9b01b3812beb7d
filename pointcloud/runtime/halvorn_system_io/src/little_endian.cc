/*
 * Turns numbers into bytes and back by shifting, so the result does not depend on the byte order
 * of the machine. Four helpers carry the multi-byte work: bytesAt and one putBytes for buffers,
 * bytesFrom and the other putBytes for streams. The public methods pick the width and cast the raw
 * 64-bit value to their type. Floating-point values travel as their bit patterns through the
 * integer methods or helpers, and strings as a count followed by 16-bit units.
 */
#include <kovrane/halvorn_system_io/little_endian.h>

#include <kovrane/halvorn_system_runtime/numbers.h>

namespace halvorn_system_io {

using halvorn_system_runtime::Numbers;
using halvorn_system_runtime::Strings;

namespace {

// Goes from the highest byte down, so each shift makes room for the next lower one: bytes 34 12
// give 0x12, then 0x1234. Bits above the width stay zero, and signed readers must cast to get the
// sign back.
uint64_t bytesAt(const ABuffer* buffer, int offset, int width) {
  buffer->checkRange(offset, width);
  const uint8_t* p = buffer->data() + offset;
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The range is checked before the first store, so a failed write leaves the buffer unchanged. The
// value 0x1234 with width 2 is stored as 34 12, and higher bits are dropped.
void putBytes(ABuffer* buffer, int offset, int width, uint64_t v) {
  buffer->checkRange(offset, width);
  uint8_t* p = buffer->data() + offset;
  for (int i = 0; i < width; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t bytesFrom(InStream* in, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    // The mask keeps the -1 of an ended stream to one FF byte; without it, sign extension would
    // set all the higher bits as well.
    v |= (static_cast<uint64_t>(in->read()) & 0xFF) << (8 * i);
  }
  return v;
}

void putBytes(OutStream* out, int width, uint64_t v) {
  for (int i = 0; i < width; ++i, v >>= 8) out->write(static_cast<int>(v & 0xFF));
}

}  // namespace

int LittleEndian::readUInt8(const ABuffer* buffer, int offset) {
  return static_cast<int>(bytesAt(buffer, offset, 1));
}
int LittleEndian::readUInt16(const ABuffer* buffer, int offset) {
  return static_cast<int>(bytesAt(buffer, offset, 2));
}
int LittleEndian::readUInt24(const ABuffer* buffer, int offset) {
  return static_cast<int>(bytesAt(buffer, offset, 3));
}
int LittleEndian::readInt32(const ABuffer* buffer, int offset) {
  // Narrowing to 32 bits before the signed cast restores the sign: FF FF FF FF becomes -1, not
  // 4294967295.
  return static_cast<int32_t>(static_cast<uint32_t>(bytesAt(buffer, offset, 4)));
}
ALong LittleEndian::readInt64(const ABuffer* buffer, int offset) {
  return ALong(static_cast<int64_t>(bytesAt(buffer, offset, 8)));
}
float LittleEndian::readFloat32(const ABuffer* buffer, int offset) {
  return Numbers::intBitsToFloat(readInt32(buffer, offset));
}
double LittleEndian::readFloat64(const ABuffer* buffer, int offset) {
  return Numbers::longBitsToDouble(readInt64(buffer, offset));
}

String LittleEndian::readString(const ABuffer* buffer, int offset) {
  int n = readInt32(buffer, offset);
  if (n < 0) return Strings::NULL_STRING;
  // Checked in 64 bits because twice the count can exceed an int, and before the reserve so that a
  // corrupt count raises the error instead of asking for a huge allocation.
  buffer->checkRange(static_cast<int64_t>(offset) + 4, 2 * static_cast<int64_t>(n));
  const uint8_t* p = buffer->data() + offset + 4;
  String out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i, p += 2) out.push_back(static_cast<char16_t>(p[0] | (p[1] << 8)));
  return out;
}

void LittleEndian::writeUInt8(ABuffer* buffer, int offset, int value) {
  putBytes(buffer, offset, 1, static_cast<uint32_t>(value));
}
void LittleEndian::writeUInt16(ABuffer* buffer, int offset, int value) {
  putBytes(buffer, offset, 2, static_cast<uint32_t>(value));
}
void LittleEndian::writeFloat64(ABuffer* buffer, int offset, double value) {
  putBytes(buffer, offset, 8, static_cast<uint64_t>(Numbers::doubleToLongBits(value).value()));
}

int LittleEndian::readUInt8(InStream* in) { return in->read(); }
int LittleEndian::readUInt16(InStream* in) { return static_cast<int>(bytesFrom(in, 2)); }
int LittleEndian::readUInt24(InStream* in) { return static_cast<int>(bytesFrom(in, 3)); }
int LittleEndian::readInt32(InStream* in) {
  return static_cast<int32_t>(static_cast<uint32_t>(bytesFrom(in, 4)));
}
ALong LittleEndian::readInt64(InStream* in) {
  return ALong(static_cast<int64_t>(bytesFrom(in, 8)));
}
float LittleEndian::readFloat32(InStream* in) { return Numbers::intBitsToFloat(readInt32(in)); }
double LittleEndian::readFloat64(InStream* in) { return Numbers::longBitsToDouble(readInt64(in)); }

String LittleEndian::readString(InStream* in) {
  // A stream already at its end yields four FF bytes here, which make -1 and so the null string.
  int n = readInt32(in);
  if (n < 0) return Strings::NULL_STRING;
  // No room is reserved, since the count cannot be checked against the stream's length beforehand.
  String out;
  for (int i = 0; i < n; ++i) {
    int low = in->read();
    int high = in->read();
    // A unit with only its low byte present is dropped whole. These reads call in->read() directly
    // because bytesFrom would hide the -1.
    if (low == -1 || high == -1) break;
    out.push_back(static_cast<char16_t>(low | (high << 8)));
  }
  return out;
}

void LittleEndian::writeUInt8(OutStream* out, int value) { out->write(value & 0xFF); }
void LittleEndian::writeUInt16(OutStream* out, int value) {
  putBytes(out, 2, static_cast<uint32_t>(value));
}
void LittleEndian::writeUInt24(OutStream* out, int value) {
  putBytes(out, 3, static_cast<uint32_t>(value));
}
void LittleEndian::writeInt32(OutStream* out, int value) {
  putBytes(out, 4, static_cast<uint32_t>(value));
}
void LittleEndian::writeInt64(OutStream* out, ALong value) {
  putBytes(out, 8, static_cast<uint64_t>(value.value()));
}
void LittleEndian::writeFloat32(OutStream* out, float value) {
  writeInt32(out, Numbers::floatToIntBits(value));
}
void LittleEndian::writeFloat64(OutStream* out, double value) {
  writeInt64(out, Numbers::doubleToLongBits(value));
}

void LittleEndian::writeString(OutStream* out, const String& text) {
  if (Strings::isNull(text)) {
    // The count -1 keeps null apart from a non-null text of length 0, which is written as the
    // count 0.
    writeInt32(out, -1);
    return;
  }
  writeInt32(out, Strings::length(text));
  // The text "AB" goes out as 02 00 00 00 41 00 42 00.
  for (char16_t unit : text) putBytes(out, 2, unit);
}

// Must stay in step with writeString: "AB" gives 4 + 2 x 2 = 8.
int LittleEndian::stringSize(const String& text) {
  return Strings::isNull(text) ? 4 : 4 + 2 * Strings::length(text);
}

}  // namespace halvorn_system_io
