// KvStringUtilities: conversions between UTF-8, UTF-16, wide text, UTF-32 and code pages, and
// bounded printf-style formatting into caller buffers.
//
// Counts of input characters: an operation reads at most `count` units and stops earlier at a
// terminating zero; kWholeText (all bits set) means up to the terminating zero. Null text counts
// as empty text. Conversions to and from code pages replace what cannot be converted (U+FFFD for
// invalid UTF-8, "?" for characters the code page lacks) instead of failing, except where an error
// result is stated. All operations are reentrant.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <kovrane/base/strings.h>
#include <kovrane/base/types.h>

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
  static KovraneStatus Utf16ToUtf8(Utf8String& out, const Utf16Char* text,
                                   size_t count = kWholeText);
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

  // --- C-string helpers. A null text counts as empty text.

  // Case-insensitive comparison: ASCII folding when neither text holds a byte of 0x80 or above,
  // else both converted from UTF-8 and compared as Wcsicmp does. Negative, 0 or positive.
  static int Stricmp(const char* a, const char* b);
  // A to Z folded only; the difference of the first differing folded bytes as signed 8-bit values.
  static int StricmpAscii(const char* a, const char* b);
  // As Stricmp over at most n bytes (ASCII) or n UTF-16 units (otherwise).
  static int Strnicmp(const char* a, const char* b, size_t n);
  // Lower- or upper-case UTF-8 text in place (ASCII bytes, else the UTF-16 units); text whose case
  // form would be longer in bytes stays unchanged. Return the text.
  static char* Strlwr(char* text);
  static char* Strupr(char* text);
  // Bounded copies in the manner of strncpy_s/wcsncpy_s: with count kWholeText what fits is copied
  // and the rest cut; with another count, min(length, count) units must fit with the terminator,
  // else the destination is left empty and the invalid-parameter report raised. Always terminated
  // when size > 0. Return the destination.
  static char* Strncpy(char* dest, size_t size, const char* source, size_t count);
  static WChar* Wcsncpy(WChar* dest, size_t size, const WChar* source, size_t count);
  // Heap copies; free with kovraneAllocator_free. Null for null text.
  static char* Strdup(const char* text);
  static WChar* Wcsdup(const WChar* text);
  // Reverse bytes (units) in place; return the text.
  static char* Strrev(char* text);
  static WChar* Wcsrev(WChar* text);
  // Reentrant tokenisers (strtok_s, wcstok_s): pass the text first, then null with the same
  // context. Return the next token or null.
  static char* Strtok(char* text, const char* delimiters, char** context);
  static WChar* Wcstok(WChar* text, const WChar* delimiters, WChar** context);
  // Wide comparison ignoring case (towlower per UTF-16 unit under the current locale); the
  // difference of the first differing folded units.
  static int Wcsicmp(const WChar* a, const WChar* b);
  static int Wcsnicmp(const WChar* a, const WChar* b, size_t n);
  static WChar* Wcslwr(WChar* text);
  static WChar* Wcsupr(WChar* text);
  // Bounded copies (memcpy_s, memmove_s, wmemcpy_s, wmemmove_s). Count 0 succeeds. On failure errno
  // is ERANGE (destination too small) or EINVAL (a null pointer), the invalid-parameter report is
  // raised and error returned; Memcpy and Wmemcpy zero-fill a given destination first (except when
  // the destination is null), the moves never do.
  static KovraneStatus Memcpy(void* dest, size_t size, const void* source, size_t count);
  static KovraneStatus Memmove(void* dest, size_t size, const void* source, size_t count);
  static KovraneStatus Wmemcpy(WChar* dest, size_t size, const WChar* source, size_t count);
  static KovraneStatus Wmemmove(WChar* dest, size_t size, const WChar* source, size_t count);

  // --- Splitting, joining, natural order.

  // Splits a command line by the Windows rules (backslashes and double quotes) at space, tab and
  // the extra delimiters; appends the arguments to `out`.
  static void ParseArguments(std::vector<Utf8String>& out, const char* text,
                             const char* extraDelimiters = nullptr);
  static void ParseArguments(std::vector<WString>& out, const WChar* text,
                             const WChar* extraDelimiters = nullptr);
  // Splits with space and tab and assigns argument i to the i-th non-null pointer, for i below
  // maxCount and the number of arguments; returns the final i.
  static uint32_t ParseArguments(const WChar* text, uint32_t maxCount, ...);
  // As the wide ParseArguments with exactly the given delimiters (null: space and tab).
  static void ParseDelimitedString(std::vector<WString>& out, const WChar* text,
                                   const WChar* delimiters);
  // Tokens between runs of delimiters, each trimmed, appended to `out`. With escape characters, a
  // token follows on directly to the previous element this call appended when that element ends in
  // an escape character that is not itself escaped.
  static void Split(const char* text, const char* delimiters, const char* escapes,
                    std::vector<Utf8String>& out);
  static void Split(const WChar* text, const WChar* delimiters, const WChar* escapes,
                    std::vector<WString>& out);
  static Utf8String Join(const std::vector<const char*>& parts, const char* separator);
  static Utf8String Join(const std::vector<Utf8String>& parts, const char* separator);
  // Natural order: digit runs compare by value ("file2" < "file10"), letters ignoring case.
  static int LexicographicCompare(const WChar* a, const WChar* b);

  // --- Numbers.

  enum HexFormatOptions : uint32_t {
    HEX_LEFT_JUSTIFY = 1,
    HEX_PREFIX = 2,     // "0x" in front of a non-zero value
    HEX_UPPERCASE = 4,  // upper-case digits and "0X"
    HEX_LEADING_ZEROS = 8,
    HEX_USE_PRECISION = 16,
  };
  // The digits of `value` in radix 2, 10 or 16 (lower-case), terminated; another radix writes
  // nothing. The buffer holds at least 65 units.
  static void FormatUInt64(char* buffer, uint64_t value, uint8_t radix);
  static void FormatUInt64(WChar* buffer, uint64_t value, uint8_t radix);
  // Hexadecimal with options; width at most 18, precision at most 16. Returns the length of the
  // whole text (0 for a null buffer or size 0); the buffer gets at most size - 1 units of it and a
  // terminator.
  static int FormatUInt64(char* buffer, size_t size, uint64_t value, uint32_t options,
                          uint8_t width, uint8_t precision);
  static int FormatUInt64(WChar* buffer, size_t size, uint64_t value, uint32_t options,
                          uint8_t width, uint8_t precision);
  // _itow_s: the digits of `value` in `radix` (2 to 36; negative only in radix 10), terminated.
  static KovraneStatus Itow(WChar* buffer, int value, size_t size, int radix);
  // Decimal digits, or "0x"/"0X" and hexadecimal digits. Error and 0 for empty text, a character
  // that is not a digit, or a value above 2^64 - 1. `status` may be null.
  static uint64_t ParseUInt64(const char* text, KovraneStatus* status);
  // Hexadecimal digits after an optional "0x"/"0X"; error and 0 as for ParseUInt64.
  static uint64_t ParseHex(const char* text, KovraneStatus* status);
  // The pointer whose value the text gives in hexadecimal; null when nothing can be read.
  static void* Utf8ToPointer(const char* text);
  static void* WCharToPointer(const WChar* text);
  // The C library's number parsers for UTF-16 text, under the current locale. A radix other
  // than 0 or 2 to 36 gives 0 with errno EINVAL and the invalid-parameter report, and *end at
  // the start of the text.
  static double Wcstod(const WChar* text, WChar** end);
  static long Wcstol(const WChar* text, WChar** end, int radix);
  static unsigned long Wcstoul(const WChar* text, WChar** end, int radix);
  static double Wtof(const WChar* text);
  static int Wtoi(const WChar* text);

  // --- URI encoding.

  // Letters and digits stay; every other byte becomes "%" and two upper-case hexadecimal digits.
  static Utf8String UriEncode(const char* text);
  // "+" becomes a space and "%XY" the byte XY; a "%" without two hexadecimal digits stays as it is.
  static Utf8String UriDecode(const char* text);
  static Utf8String UriDecode(const char* begin, const char* end);

  // The Windows-form path of a "file:" URI, percent escapes decoded ("C:\a b\x.txt" for
  // "file:///C:/a%20b/x.txt", "\\srv\share\x" for "file:////srv/share/x" or "file://srv/share/x");
  // empty for null or empty text and for any other scheme. `second` is accepted and never read.
  // Lives with KvFileName::GetUri (file_name.cc).
  static WString ParseFileURI(const WChar* uri, const WChar* second);
};

// A plain byte copy that allows unaligned addresses.
void UnalignedMemcpy(void* dest, const void* source, size_t count);

// The text form of a 64-bit id: "0", or "0x" and 1 to 16 lower-case hexadecimal digits without
// leading zeros, where a text of more than 10 digits does not end in 10 zero digits.
struct KvInt64Id {
  static bool IsWellFormedString(const Utf8String& text);
};

namespace KovraneR0200 {
using ::KvInt64Id;
using ::KvStringUtilities;
using ::UnalignedMemcpy;
using ::Utf16Buffer;
using ::Utf16Char;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
