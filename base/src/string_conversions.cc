// KvStringUtilities: conversions between Unicode forms and code pages, bounded formatting.
#include <unicode/putil.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <kovrane/base/printf.h>
#include <kovrane/base/string_utilities.h>
#include <kovrane/platform/codepage.h>
#include <kovrane/platform/crt.h>
#include <kovrane/platform/paths.h>
#include "wide_text_length.h"

namespace {

// Length of 8-bit or wide text: up to the terminating zero, at most `count` units.
template <typename Ch>
size_t TextLength(const Ch* text, size_t count) {
  if constexpr (sizeof(Ch) == 1) {
    if (count == KvStringUtilities::kWholeText) return std::strlen(text);
    // memchr stops at the first zero, so it never reads past the text.
    const void* zero = std::memchr(text, 0, count);
    return zero == nullptr ? count : static_cast<size_t>(static_cast<const char*>(zero) - text);
  } else {
    return kvwide::WideTextLength(text, count);
  }
}

// Text is converted in pieces of at most this many bytes or units, each through scratch on the
// stack, and appended to an output whose room was made once: the output is written once, never
// zero-filled first.
constexpr size_t kPiece = 2048;

// UTF-8 text of up to this many bytes is converted without a length scan of its own.
constexpr size_t kShortScan = 64;

// Output for a piece: wide strings and unit vectors.
void AppendUnits(std::u16string& out, const char16_t* units, size_t n) { out.append(units, n); }
void AppendUnits(std::vector<char16_t>& out, const char16_t* units, size_t n) {
  out.insert(out.end(), units, units + n);
}
// Output of exactly `n` units: a new block when the output's room is too small.
template <typename Out>
void AssignUnits(Out& out, const typename Out::value_type* units, size_t n) {
  if (n <= out.capacity()) {
    out.assign(units, units + n);
  } else {
    out = Out(units, units + n);
  }
}

bool IsUtf8Trail(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Where the piece of UTF-8 that starts at `from` ends: before a byte that begins a character or
// an ill-formed sequence, so that each piece converts as it would within the whole text. A
// sequence is at most 4 bytes and begins with a byte that is no trail byte; a trail byte that no
// such byte among the 3 before it leads stands alone.
size_t Utf8PieceEnd(const char* text, size_t from, size_t length) {
  if (length - from <= kPiece) return length;
  size_t end = from + kPiece;
  if (!IsUtf8Trail(text[end])) return end;
  for (size_t back = 1; back <= 3; ++back) {
    if (!IsUtf8Trail(text[end - back])) return end - back;
  }
  return end;
}

// The ASCII bytes at the start of `text` (at most `length`), widened into `out`; returns how many.
size_t WidenAscii(const char* text, size_t length, char16_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= length; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    if (_mm_movemask_epi8(block) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(block, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(block, zero));
  }
#endif
  for (; i < length && static_cast<unsigned char>(text[i]) < 0x80; ++i) {
    out[i] = static_cast<unsigned char>(text[i]);
  }
  return i;
}

// UTF-16 of `length` bytes of UTF-8 into `out` (room for `length` units); returns the units
// written. Each ill-formed sequence, the longest start of a valid one or else one byte, becomes one
// U+FFFD, as ICU replaces it.
size_t DecodeUtf8(const char* text, size_t length, char16_t* out) {
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  size_t n = 0;
  for (size_t i = 0; i < length;) {
    if (s[i] < 0x80) {
      out[n++] = s[i++];
      continue;
    }
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    U16_APPEND_UNSAFE(out, n, c);
  }
  return n;
}

// UTF-16 of a piece of at most kPiece bytes into `out` (room for `length` units): its leading
// ASCII widened a block at a time, the rest decoded.
size_t Utf8PieceToUtf16(const char* text, size_t length, char16_t* out) {
  assert(length <= kPiece);
  const size_t ascii = WidenAscii(text, length, out);
  if (ascii == length) return length;
  return ascii + DecodeUtf8(text + ascii, length - ascii, out + ascii);
}

// out = `prefixUnits` units already converted, then the UTF-16 of the bytes from `from` to
// `length`, then `terminators` (0 or 1) zero units. Converted once, a piece at a time through
// scratch on the stack: text of one piece is then copied into an output of exactly its size,
// longer text appended to room for as many units as bytes (never fewer than it needs).
template <typename Out>
void Utf8ToWide(Out& out, const char* text, size_t from, size_t length, const char16_t* prefix,
                size_t prefixUnits, size_t terminators) {
  char16_t units[kShortScan + kPiece + 1];
  assert(prefixUnits <= kShortScan);  // a prefix comes from the short scan alone
  if (length - from <= kPiece) {
    std::copy(prefix, prefix + prefixUnits, units);
    size_t n = prefixUnits + Utf8PieceToUtf16(text + from, length - from, units + prefixUnits);
    if (terminators > 0) units[n++] = 0;
    AssignUnits(out, units, n);
    return;
  }
  out.clear();
  out.reserve(prefixUnits + length - from + terminators);
  AppendUnits(out, prefix, prefixUnits);
  while (from < length) {
    const size_t end = Utf8PieceEnd(text, from, length);
    AppendUnits(out, units, Utf8PieceToUtf16(text + from, end - from, units));
    from = end;
  }
  out.resize(out.size() + terminators);
}

// out = the UTF-16 of zero-ended UTF-8 text of at most `count` bytes, then `terminators` zero
// units (none for empty text). Short text is decoded while its end is looked for, with no length
// scan of its own; a longer one goes on from there once the length of the rest is known.
template <typename Out>
void Utf8TextToWide(Out& out, const char* text, size_t count, size_t terminators) {
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  const size_t limit = std::min(count, kShortScan);
  char16_t units[kShortScan + 1];
  size_t i = 0, n = 0, last = 0, lastUnits = 0;
  while (i < limit) {
    if (s[i] < 0x80) {
      if (s[i] == 0) break;
      units[n++] = s[i++];
      continue;
    }
    // A sequence never takes a zero byte as its trail, so no byte past the zero is read.
    last = i;
    lastUnits = n;
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, limit, c);
    U16_APPEND_UNSAFE(units, n, c);
  }
  if (i < limit || i == count) {
    if (n == 0) {
      out.clear();
      return;
    }
    if (terminators > 0) units[n++] = 0;
    AssignUnits(out, units, n);
    return;
  }
  // The limit may have cut the last sequence: it is decoded again with the rest.
  if (s[limit - 1] >= 0x80) {
    i = last;
    n = lastUnits;
  }
  Utf8ToWide(out, text, i, limit + TextLength(text + limit, count - limit), units, n, terminators);
}

// out = the wide form of `length` bytes in `codePage`, followed by `terminators` zero units.
// Code pages other than UTF-8 ask for the size first.
template <typename Out>
void ToWide(Out& out, uint32_t codePage, const char* text, size_t length, size_t terminators = 0) {
  out.clear();
  if (length == 0) return;
  if (codePage == platform::kCodePageUtf8) {
    Utf8ToWide(out, text, 0, length, nullptr, 0, terminators);
    return;
  }
  const size_t room = platform::MultiByteToWideChar(codePage, text, length, nullptr, 0);
  if (room == 0) return;
  out.resize(room + terminators);
  const size_t n = platform::MultiByteToWideChar(codePage, text, length,
                                                 reinterpret_cast<char16_t*>(out.data()), room);
  out.resize(n + terminators);  // the units past n are zero
}

// The ASCII units at the start of `text` (at most `length`), narrowed into `out`; returns how
// many.
size_t NarrowAscii(const WChar* text, size_t length, char* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  for (; i + 8 <= length; i += 8) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(block, high), _mm_setzero_si128())) !=
        0xFFFF) {
      break;
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(block, block));
  }
#endif
  for (; i < length && text[i] < 0x80; ++i) out[i] = static_cast<char>(text[i]);
  return i;
}

// Writes at `bytes + n` the UTF-8 of the unit `c` (not ASCII) just read from `text`, whose next
// unit is at `i`: a lead surrogate takes a trail there with it when `i < length`, a lone surrogate
// becomes U+FFFD. Returns the bytes written so far.
inline size_t PutUtf8(uint32_t c, const WChar* text, size_t& i, size_t length, uint8_t* bytes,
                      size_t n) {
  if (c < 0x800) {
    bytes[n] = static_cast<uint8_t>((c >> 6) | 0xC0);
    bytes[n + 1] = static_cast<uint8_t>((c & 0x3F) | 0x80);
    return n + 2;
  }
  if (U16_IS_LEAD(c) && i < length && U16_IS_TRAIL(text[i])) {
    c = U16_GET_SUPPLEMENTARY(c, text[i]);
    ++i;
    bytes[n] = static_cast<uint8_t>((c >> 18) | 0xF0);
    bytes[n + 1] = static_cast<uint8_t>(((c >> 12) & 0x3F) | 0x80);
    bytes[n + 2] = static_cast<uint8_t>(((c >> 6) & 0x3F) | 0x80);
    bytes[n + 3] = static_cast<uint8_t>((c & 0x3F) | 0x80);
    return n + 4;
  }
  if (U16_IS_SURROGATE(c)) c = 0xFFFD;
  bytes[n] = static_cast<uint8_t>((c >> 12) | 0xE0);
  bytes[n + 1] = static_cast<uint8_t>(((c >> 6) & 0x3F) | 0x80);
  bytes[n + 2] = static_cast<uint8_t>((c & 0x3F) | 0x80);
  return n + 3;
}

// UTF-8 of `length` units into `out` (room for 3 bytes a unit): the leading ASCII narrowed a
// block at a time, the rest encoded, each lone surrogate as U+FFFD. Returns the bytes written.
size_t EncodeUtf8(const WChar* text, size_t length, char* out) {
  size_t n = NarrowAscii(text, length, out);
  auto* bytes = reinterpret_cast<uint8_t*>(out);
  for (size_t i = n; i < length;) {
    const uint32_t c = text[i++];
    if (c < 0x80) {
      bytes[n++] = static_cast<uint8_t>(c);
    } else {
      n = PutUtf8(c, text, i, length, bytes, n);
    }
  }
  return n;
}

// Bytes of the UTF-8 form of `length` units, as EncodeUtf8 writes them.
size_t Utf8Size(const WChar* text, size_t length) {
  size_t size = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint32_t u = text[i];
    if (u < 0x80) {
      size += 1;
    } else if (u < 0x800) {
      size += 2;
    } else if (U16_IS_SURROGATE_LEAD(u) && i + 1 < length && U16_IS_TRAIL(text[i + 1])) {
      size += 4;
      ++i;
    } else {
      size += 3;
    }
  }
  return size;
}

// out = `prefixBytes` bytes already converted, then the UTF-8 of the units from `from` to
// `length`. Converted once through scratch on the stack: text of one piece copied into an output
// of exactly its size, longer text measured first and then appended piece by piece to room of
// that size.
void FromUtf16(std::string& out, const WChar* text, size_t from, size_t length, const char* prefix,
               size_t prefixBytes) {
  char bytes[3 * (kShortScan + kPiece)];
  assert(prefixBytes <= 3 * kShortScan);  // a prefix comes from the short scan alone
  if (length - from <= kPiece) {
    std::copy(prefix, prefix + prefixBytes, bytes);
    AssignUnits(out, bytes,
                prefixBytes + EncodeUtf8(text + from, length - from, bytes + prefixBytes));
    return;
  }
  out.clear();
  out.reserve(prefixBytes + Utf8Size(text + from, length - from));
  if (prefixBytes > 0) out.append(prefix, prefixBytes);
  while (from < length) {
    size_t end = std::min(from + kPiece, length);
    if (end < length && U16_IS_LEAD(text[end - 1])) --end;  // a pair stays in one piece
    out.append(bytes, EncodeUtf8(text + from, end - from, bytes));
    from = end;
  }
}

// out = the UTF-8 of zero-ended wide text of at most `count` units. Short text is encoded while
// its end is looked for, with no length scan of its own; a longer one goes on from there once the
// length of the rest is known.
void Utf16TextToUtf8(std::string& out, const WChar* text, size_t count) {
  const size_t limit = std::min(count, kShortScan);
  char scratch[3 * kShortScan];
  auto* bytes = reinterpret_cast<uint8_t*>(scratch);
  size_t i = 0, n = 0;
  while (i < limit) {
    const uint32_t c = text[i];
    if (c < 0x80) {
      if (c == 0) break;
      bytes[n++] = static_cast<uint8_t>(c);
      ++i;
      continue;
    }
    // A zero unit is no trail, so no unit past the zero is read.
    ++i;
    n = PutUtf8(c, text, i, limit, bytes, n);
  }
  if (i < limit || i == count) {
    AssignUnits(out, scratch, n);
    return;
  }
  // The limit may have parted a pair: its lead is encoded again with the rest.
  if (U16_IS_LEAD(text[limit - 1])) {
    i = limit - 1;
    n -= 3;
  }
  FromUtf16(out, text, i, limit + TextLength(text + limit, count - limit), scratch, n);
}

bool FromWide(std::string& out, uint32_t codePage, const WChar* text, size_t length) {
  out.clear();
  if (length == 0) return true;
  if (codePage == platform::kCodePageUtf8) {
    FromUtf16(out, text, 0, length, nullptr, 0);
    return true;
  }
  const size_t size = platform::WideCharToMultiByte(codePage, text, length, nullptr, 0);
  if (size == 0) return false;
  out.resize(size);
  const size_t n = platform::WideCharToMultiByte(codePage, text, length, out.data(), size);
  out.resize(n);
  return n != 0;
}

WChar* ToWideBuffer(WChar* buffer, uint32_t codePage, const char* text, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  size_t n = 0;
  if (text != nullptr && *text != '\0') {
    n = platform::MultiByteToWideChar(codePage, text, std::strlen(text), buffer, size - 1);
  }
  buffer[n] = 0;
  return buffer;
}

KovraneStatus BoundedUnitCopy(WChar* dest, size_t destSize, const WChar* source, size_t count) {
  if (dest == nullptr) {
    KOVRANE_INVALID_PARAMETER(dest);
    return KovraneStatus::ERROR;
  }
  const size_t n = source == nullptr ? 0 : TextLength(source, count);
  if (n + 1 > destSize) {
    if (destSize > 0) dest[0] = 0;
    KOVRANE_INVALID_PARAMETER(destSize);
    return KovraneStatus::ERROR;
  }
  if (n > 0) std::memcpy(dest, source, n * sizeof(WChar));
  dest[n] = 0;
  return KovraneStatus::SUCCESS;
}

}  // namespace

int KvStringUtilities::Snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = KvVsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

int KvStringUtilities::Vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  return KvVsnprintf(buffer, size, format, args);
}

int KvStringUtilities::Snwprintf(WChar* buffer, size_t size, const WChar* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = KvVsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

int KvStringUtilities::Vsnwprintf(WChar* buffer, size_t size, const WChar* format, va_list args) {
  return KvVsnprintf(buffer, size, format, args);
}

KovraneStatus KvStringUtilities::WCharToUtf8(Utf8String& out, const WChar* text, size_t count) {
  if (text == nullptr || count == 0) {
    out.clear();
    return KovraneStatus::SUCCESS;
  }
  Utf16TextToUtf8(out, text, count);
  return KovraneStatus::SUCCESS;
}

KovraneStatus KvStringUtilities::Utf8ToWChar(WString& out, const char* text, size_t count) {
  if (text == nullptr) {
    out.clear();
    return KovraneStatus::SUCCESS;
  }
  Utf8TextToWide(out, text, count, 0);
  return KovraneStatus::SUCCESS;
}

WChar* KvStringUtilities::Utf8ToWChar(WChar* buffer, const char* text, size_t size) {
  return ToWideBuffer(buffer, platform::kCodePageUtf8, text, size);
}

KovraneStatus KvStringUtilities::Utf16ToUtf8(Utf8String& out, const Utf16Char* text, size_t count) {
  WCharToUtf8(out, text, count);
  return KovraneStatus::SUCCESS;
}

KovraneStatus KvStringUtilities::Utf8ToUtf16(Utf16Buffer& out, const char* text, size_t count) {
  if (text == nullptr) {
    out.clear();
    return KovraneStatus::SUCCESS;
  }
  Utf8TextToWide(out, text, count, 1);
  return KovraneStatus::SUCCESS;
}

KovraneStatus KvStringUtilities::WCharToUtf16(Utf16Buffer& out, const WChar* text, size_t count) {
  const size_t n = text == nullptr ? 0 : TextLength(text, count);
  out.clear();
  out.reserve(n + 1);
  out.assign(text, text + n);
  out.push_back(0);
  return KovraneStatus::SUCCESS;
}

KovraneStatus KvStringUtilities::Utf16ToWChar(WString& out, const Utf16Char* text, size_t count) {
  if (text == nullptr)
    out.clear();
  else
    out.assign(text, TextLength(text, count));
  return KovraneStatus::SUCCESS;
}

KovraneStatus KvStringUtilities::Utf16ToWChar(WChar* dest, size_t destSize, const Utf16Char* source,
                                              size_t count) {
  return BoundedUnitCopy(dest, destSize, source, count);
}

KovraneStatus KvStringUtilities::WCharToUtf16(Utf16Char* dest, size_t destSize, const WChar* source,
                                              size_t count) {
  return BoundedUnitCopy(dest, destSize, source, count);
}

void KvStringUtilities::CopyUtf16(Utf16Char* dest, size_t destSize, const Utf16Char* source) {
  if (dest == nullptr || destSize == 0) return;
  const size_t n = source == nullptr ? 0 : TextLength(source, destSize - 1);
  if (n > 0) std::memcpy(dest, source, n * sizeof(Utf16Char));
  dest[n] = 0;
}

size_t KvStringUtilities::Utf16Len(const Utf16Char* text) {
  return text == nullptr ? 0 : TextLength(text, kWholeText);
}

int KvStringUtilities::CompareUtf16(const Utf16Char* a, const Utf16Char* b) {
  if (a == nullptr) a = u"";
  if (b == nullptr) b = u"";
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  const auto x = static_cast<uint16_t>(*a), y = static_cast<uint16_t>(*b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int KvStringUtilities::CompareUtf16WChar(const Utf16Char* a, const WChar* b) {
  return CompareUtf16(a, b);
}

size_t KvStringUtilities::ComputeNumLogicalChars(const WChar* text, size_t count) {
  if (text == nullptr) return 0;
  size_t chars = 0;
  for (size_t i = 0; i < count && text[i] != 0;) {
    if (U16_IS_SURROGATE(text[i])) {
      if (i + 1 >= count || text[i + 1] == 0) break;  // the pair is cut by the end
      i += 2;
    } else {
      ++i;
    }
    ++chars;
  }
  return chars;
}

size_t KvStringUtilities::ComputeByteOffsetOfLogicalChar(const char* text, size_t n) {
  if (text == nullptr) return 0;
  size_t offset = 0;
  for (size_t k = 0; k < n && text[offset] != '\0'; ++k) {
    const auto lead = static_cast<uint8_t>(text[offset]);
    size_t step = 1;
    if ((lead & 0xE0) == 0xC0)
      step = 2;
    else if ((lead & 0xF0) == 0xE0)
      step = 3;
    else if ((lead & 0xF8) == 0xF0)
      step = 4;
    for (size_t j = 0; j < step && text[offset] != '\0'; ++j) ++offset;
  }
  return offset;
}

KovraneStatus KvStringUtilities::LocaleCharToWChar(WString& out, const char* text,
                                                   LangCodePage codePage, size_t count) {
  if (text == nullptr) {
    out.clear();
    return KovraneStatus::SUCCESS;
  }
  ToWide(out, static_cast<uint32_t>(codePage), text, TextLength(text, count));
  return KovraneStatus::SUCCESS;
}

WChar* KvStringUtilities::LocaleCharToWChar(WChar* buffer, const char* text, LangCodePage codePage,
                                            size_t size) {
  return ToWideBuffer(buffer, static_cast<uint32_t>(codePage), text, size);
}

KovraneStatus KvStringUtilities::CurrentLocaleCharToWChar(WString& out, const char* text) {
  return LocaleCharToWChar(out, text, static_cast<LangCodePage>(platform::GetSystemCodePage()));
}

WChar* KvStringUtilities::CurrentLocaleCharToWChar(WChar* buffer, const char* text, size_t size) {
  return ToWideBuffer(buffer, platform::GetSystemCodePage(), text, size);
}

KovraneStatus KvStringUtilities::WCharToLocaleChar(AString& out, LangCodePage codePage,
                                                   const WChar* text, size_t count) {
  if (text == nullptr || count == 0) {
    out.clear();
    return KovraneStatus::SUCCESS;
  }
  if (!FromWide(out, static_cast<uint32_t>(codePage), text, TextLength(text, count))) {
    out.clear();
    return KovraneStatus::ERROR;
  }
  return KovraneStatus::SUCCESS;
}

KovraneStatus KvStringUtilities::WCharToCurrentLocaleChar(AString& out, const WChar* text) {
  return WCharToLocaleChar(out, static_cast<LangCodePage>(platform::GetSystemCodePage()), text);
}

char* KvStringUtilities::WCharToCurrentLocaleChar(char* buffer, const WChar* text, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  const uint32_t codePage = platform::GetSystemCodePage();
  AString converted;
  if (WCharToLocaleChar(converted, static_cast<LangCodePage>(codePage), text) !=
      KovraneStatus::SUCCESS) {
    buffer[0] = '\0';
    return buffer;
  }
  size_t cut = std::min(size - 1, converted.size());
  if (cut < converted.size()) {
    if (codePage == platform::kCodePageUtf8) {
      // Never end inside a character: step back over continuation bytes to the lead byte.
      while (cut > 0 && (static_cast<uint8_t>(converted[cut]) & 0xC0) == 0x80) --cut;
    } else {
      // Multi-byte code pages: keep the longest run of whole characters that fits.
      const size_t length = TextLength(text, kWholeText);
      size_t units = 0, bytes = 0;
      while (units < length) {
        const size_t step =
            (U16_IS_LEAD(text[units]) && units + 1 < length && U16_IS_TRAIL(text[units + 1])) ? 2
                                                                                              : 1;
        const size_t n = platform::WideCharToMultiByte(codePage, text + units, step, nullptr, 0);
        if (bytes + n > size - 1) break;
        bytes += n;
        units += step;
      }
      cut = bytes;
    }
  }
  std::memcpy(buffer, converted.data(), cut);
  buffer[cut] = '\0';
  return buffer;
}

KovraneStatus KvStringUtilities::GetCurrentCodePage(LangCodePage& codePage) {
  codePage = static_cast<LangCodePage>(platform::GetSystemCodePage());
  return KovraneStatus::SUCCESS;
}

bool KvStringUtilities::IsValidCodePage(LangCodePage codePage) {
  return platform::IsValidCodePage(static_cast<uint32_t>(codePage));
}

KovraneStatus KvStringUtilities::GetDecimalSeparator(WString& separator) {
  std::u16string value;
  const bool ok = platform::GetUserDecimalSeparator(value);
  separator = value;
  return ok ? KovraneStatus::SUCCESS : KovraneStatus::ERROR;
}

bool KvStringUtilities::IsInvalidUtf8Sequence(const char* text) {
  if (text == nullptr) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  const size_t length = std::strlen(text);
  int64_t i = 0;
  const auto n = static_cast<int64_t>(length);
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return true;
  }
  return false;
}

void KvStringUtilities::Initialize(const WString& icuDataFolder) {
  u_setDataDirectory(platform::ToHostPath(std::u16string_view(icuDataFolder)).c_str());
}
