// KvStringUtilities: conversions between UTF-8, UTF-16, wide text, UTF-32 and code pages, and
// bounded printf-style formatting into caller buffers.
//
// Counts of input characters: an operation reads at most `count` units and stops earlier at a
// terminating zero; kWholeText (all bits set) means up to the terminating zero. Null text counts
// as empty text. Conversions to and from code pages replace what cannot be converted (U+FFFD for
// invalid UTF-8, "?" for characters the code page lacks) instead of failing, except where an error
// result is stated. All operations are reentrant.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/strings.h"
#include "base/types.h"

using Utf16Char = char16_t;
using Utf16Buffer = std::vector<Utf16Char>;

struct KvStringUtilities {
  static constexpr size_t kWholeText = SIZE_MAX;

  // Bounded formatting (base/printf.h, KvVsnprintf): the length when everything fitted, -1 when
  // the text was cut or the format rejected.
  static int Snprintf(char* buffer, size_t size, const char* format, ...);
  static int Vsnprintf(char* buffer, size_t size, const char* format, va_list args);
  static int Snwprintf(WChar* buffer, size_t size, const WChar* format, ...);
  static int Vsnwprintf(WChar* buffer, size_t size, const WChar* format, va_list args);

  // out = the UTF-8 form (a lone surrogate becomes U+FFFD); error and empty out when the
  // conversion fails.
  static KovraneStatus WCharToUtf8(Utf8String& out, const WChar* text, size_t count = kWholeText);
  // out = the wide form; always success.
  static KovraneStatus Utf8ToWChar(WString& out, const char* text, size_t count = kWholeText);
  // Fills `buffer` (size units) with the terminated wide form; text that does not fit leaves empty
  // text. A null buffer or size 0 is left untouched. Returns the buffer.
  static WChar* Utf8ToWChar(WChar* buffer, const char* text, size_t size);
  // As WCharToUtf8, always success.
  static KovraneStatus Utf16ToUtf8(Utf8String& out, const Utf16Char* text, size_t count = kWholeText);
  // out = the units followed by one zero unit; empty for empty text.
  static KovraneStatus Utf8ToUtf16(Utf16Buffer& out, const char* text, size_t count = kWholeText);
  // out = the first min(length, count) units and one zero unit.
  static KovraneStatus WCharToUtf16(Utf16Buffer& out, const WChar* text, size_t count = kWholeText);
  // out = the first min(length, count) units.
  static KovraneStatus Utf16ToWChar(WString& out, const Utf16Char* text, size_t count = kWholeText);
  // Bounded, terminated copy of min(length, count) units. When they and the terminator do not fit,
  // `dest` is set to empty text, the invalid-parameter report is raised and error returned.
  static KovraneStatus Utf16ToWChar(WChar* dest, size_t destSize, const Utf16Char* source,
                                    size_t count);
  static KovraneStatus WCharToUtf16(Utf16Char* dest, size_t destSize, const WChar* source,
                                    size_t count);
  // Copies `source`, cut to destSize - 1 units when it does not fit; terminated when destSize > 0.
  static void CopyUtf16(Utf16Char* dest, size_t destSize, const Utf16Char* source);
  static size_t Utf16Len(const Utf16Char* text);
  // Unit-by-unit comparison as unsigned 16-bit numbers: -1, 0 or 1.
  static int CompareUtf16(const Utf16Char* a, const Utf16Char* b);
  static int CompareUtf16WChar(const Utf16Char* a, const WChar* b);
  // Code points in the first `count` units; a surrogate takes the next unit with it, and a pair cut
  // by the end is not counted.
  static size_t ComputeNumLogicalChars(const WChar* text, size_t count);
  // Byte offset of code point `n`, stepping by the lengths that lead bytes announce; never steps
  // over the terminating zero.
  static size_t ComputeByteOffsetOfLogicalChar(const char* text, size_t n);

  // out = the wide form of text in `codePage`; always success (unknown code page: empty).
  static KovraneStatus LocaleCharToWChar(WString& out, const char* text, LangCodePage codePage,
                                         size_t count = kWholeText);
  static WChar* LocaleCharToWChar(WChar* buffer, const char* text, LangCodePage codePage,
                                  size_t size);
  static KovraneStatus CurrentLocaleCharToWChar(WString& out, const char* text);
  static WChar* CurrentLocaleCharToWChar(WChar* buffer, const char* text, size_t size);
  // out = the text in `codePage`; error and empty out when the conversion fails.
  static KovraneStatus WCharToLocaleChar(AString& out, LangCodePage codePage, const WChar* text,
                                         size_t count = kWholeText);
  static KovraneStatus WCharToCurrentLocaleChar(AString& out, const WChar* text);
  // Fills `buffer` (size bytes) with as much of the text in the system code page as fits, cut at a
  // character boundary, terminated; empty text when the conversion fails. Returns the buffer.
  static char* WCharToCurrentLocaleChar(char* buffer, const WChar* text, size_t size);

  static KovraneStatus GetCurrentCodePage(LangCodePage& codePage);
  static bool IsValidCodePage(LangCodePage codePage);
  // The decimal separator of the user's locale; "." and error when it cannot be told.
  static KovraneStatus GetDecimalSeparator(WString& separator);
  // True when ICU's UTF-8 decoder finds an invalid sequence in the text.
  static bool IsInvalidUtf8Sequence(const char* text);

  // Converts `inputSize` bytes from the encoding `sourceEncoding` to `targetEncoding` (ICU names,
  // compared exactly; "UTF-8" and "CP65001" both name UTF-8), replacing `out`. The pairs of UTF-8,
  // "UTF-32LE" and "UTF-16LE" (and UTF-8 to "UTF-16", little-endian without a byte-order mark) are
  // converted directly and fail on the first invalid sequence; every other pair goes through ICU.
  static KovraneStatus TranscodeStringDirect(std::vector<uint8_t>& out, const char* targetEncoding,
                                             const uint8_t* input, size_t inputSize,
                                             const char* sourceEncoding);

  // Hands the folder (Windows form) to ICU as its data folder. Call at start-up only.
  static void Initialize(const WString& icuDataFolder);
};
