#include "file_line.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cassert>
#include <cstdint>
#include <cstring>

#include <kovrane/platform/unicode.h>

namespace KovraneR0200 {
namespace NativeLogging {
namespace Provider {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the run of ASCII bytes at the start of text[0, length).
size_t AsciiRun(const char* text, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < length && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::string_view SeverityColumn(SEVERITY severity) {
  static constexpr std::string_view kColumns[] = {"TRACE    ", "DEBUG    ", "INFO     ",
                                                  "WARNING  ", "ERROR    ", "FATAL    "};
  if (severity < TRACE || severity > FATAL) return "(null)   ";
  return kColumns[severity - TRACE];
}

std::string NameSpaceColumn(const WChar* nameSpace) {
  std::u16string_view name(nameSpace != nullptr ? nameSpace : u"");
  std::string column = platform::Utf16ToUtf8(name);
  if (name.size() < 20) column.append(20 - name.size(), ' ');
  column += ' ';
  return column;
}

size_t PutRepairedUtf8(char* out, const char* text, size_t length) {
  size_t written = 0;
  size_t i = 0;
  while (i < length) {
    const size_t run = AsciiRun(text + i, length - i);
    std::memcpy(out + written, text + i, run);
    written += run;
    i += run;
    if (i == length) break;
    // One character that is not ASCII: copied when well formed, else its maximal ill-formed
    // part is one U+FFFD, as the UTF-8 converter replaces it.
    // A character takes at most 4 bytes: the bound keeps the index small for any length.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text + i);
    const auto bound = static_cast<int32_t>(length - i < 4 ? length - i : 4);
    int32_t next = 0;
    UChar32 c;
    U8_NEXT(bytes, next, bound, c);
    if (c < 0) {
      std::memcpy(out + written, kReplacement, 3);
      written += 3;
    } else {
      std::memcpy(out + written, text + i, static_cast<size_t>(next));
      written += static_cast<size_t>(next);
    }
    i += static_cast<size_t>(next);
  }
  assert(written <= MaxUtf8Bytes(length));  // the room the caller made
  return written;
}

size_t PutUtf16AsUtf8(char* out, const WChar* text, size_t length) {
  auto* bytes = reinterpret_cast<uint8_t*>(out);
  size_t written = 0;
  for (size_t i = 0; i < length;) {
    UChar32 c = text[i++];
    if (c < 0x80) {
      bytes[written++] = static_cast<uint8_t>(c);
      continue;
    }
    if (U16_IS_LEAD(c) && i < length && U16_IS_TRAIL(text[i])) {
      c = U16_GET_SUPPLEMENTARY(c, text[i]);
      ++i;
    } else if (U16_IS_SURROGATE(c)) {
      c = 0xFFFD;
    }
    int32_t n = 0;
    U8_APPEND_UNSAFE(bytes + written, n, c);
    written += static_cast<size_t>(n);
  }
  assert(written <= MaxUtf8Bytes(length));  // the room the caller made
  return written;
}

}  // namespace Provider
}  // namespace NativeLogging
}  // namespace KovraneR0200
