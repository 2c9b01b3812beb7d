// The little-endian codec of the TZV file: numbers and strings on byte arrays and byte streams.
//
// Buffer forms touch exactly the bytes of their width at the offset and raise the runtime error of
// a failed check when those bytes do not lie within the buffer. Stream forms do not detect the end
// of the stream: a number read past it has no meaning (a missing byte counts as FF).
// Strings: an int32 count of UTF-16 code units, then the units, low byte first; the null string
// is the count -1 alone, and any negative count reads back as the null string.
#pragma once

#include <kovrane/halvorn_system_io/streams.h>

namespace halvorn_system_io {

class LittleEndian {
 public:
  static int readUInt8(const ABuffer* buffer, int offset);
  static int readUInt16(const ABuffer* buffer, int offset);
  static int readUInt24(const ABuffer* buffer, int offset);
  static int readInt32(const ABuffer* buffer, int offset);
  static ALong readInt64(const ABuffer* buffer, int offset);
  static float readFloat32(const ABuffer* buffer, int offset);
  static double readFloat64(const ABuffer* buffer, int offset);
  static String readString(const ABuffer* buffer, int offset);
  static void writeUInt8(ABuffer* buffer, int offset, int value);
  static void writeUInt16(ABuffer* buffer, int offset, int value);
  static void writeFloat64(ABuffer* buffer, int offset, double value);

  // The result of InStream::read unchanged: -1 at the end.
  static int readUInt8(InStream* in);
  static int readUInt16(InStream* in);
  static int readUInt24(InStream* in);
  static int readInt32(InStream* in);
  static ALong readInt64(InStream* in);
  static float readFloat32(InStream* in);
  static double readFloat64(InStream* in);
  // Stops early, with the units read so far, when the stream ends before the count is reached.
  static String readString(InStream* in);
  static void writeUInt8(OutStream* out, int value);
  static void writeUInt16(OutStream* out, int value);
  static void writeUInt24(OutStream* out, int value);
  static void writeInt32(OutStream* out, int value);
  static void writeInt64(OutStream* out, ALong value);
  static void writeFloat32(OutStream* out, float value);
  static void writeFloat64(OutStream* out, double value);
  static void writeString(OutStream* out, const String& text);

  // Bytes that writeString writes: 4 for the null string, else 4 + 2 x length.
  static int stringSize(const String& text);
};

}  // namespace halvorn_system_io
