// The system's string types: UTF-8 text in Utf8String, wide (UTF-16) text in WString, text in the
// system code page in AString, and the printf-built Utf8PrintfString and WPrintfString.
//
// Null text handed to a constructor or an Assign member counts as empty text. Formatting follows
// base/printf.h.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <kovrane/base/types.h>

// How 8-bit text handed to a WString constructor is read: Utf8 (1) as UTF-8, any other value as
// text in the system code page.
enum class KovraneCharEncoding : int {
  Locale = 0,
  SystemCodePage = Locale,
  Utf8 = 1,
};

// A Windows code-page number.
enum class LangCodePage : uint32_t {
  Unknown = 0,
  Latin1 = 1252,
  Utf8 = 65001,
};

class Utf8String : public std::string {
 public:
  using std::string::string;
  Utf8String() = default;
  Utf8String(const char* text) : std::string(text != nullptr ? text : "") {}
  Utf8String(const std::string& text) : std::string(text) {}
  Utf8String(std::string&& text) noexcept : std::string(std::move(text)) {}

  // Replace the contents by the formatted text; error for a rejected format (the string is then
  // empty). VSprintf also reports error when the result held a zero character (the text ends
  // before it).
  KovraneStatus Sprintf(const char* format, ...);
  KovraneStatus VSprintf(const char* format, va_list args);

  // Searches, by bytes. An empty text is contained; a null text counts as empty.
  bool Contains(const Utf8String& text) const;
  bool Contains(const char* text) const;
  // Both sides lower-cased (see ToUpper), then a byte search.
  bool ContainsI(const Utf8String& text) const;
  bool ContainsI(const char* text) const;
  // A null or empty prefix or suffix gives false, except EndsWith of an empty Utf8String (true).
  bool StartsWith(const char* prefix) const;
  bool StartsWithI(const char* prefix) const;
  bool StartsWithIAscii(const char* prefix) const;
  bool EndsWith(const Utf8String& suffix) const;
  bool EndsWith(const char* suffix) const;
  bool EndsWithI(const char* suffix) const;
  bool EndsWithIAscii(const char* suffix) const;
  // True when no byte before the first zero byte is 0x80 or above.
  bool IsAscii() const;
  // Replaces every match of `from` by `to`, never searching the inserted text again; returns the
  // number of replacements (0 for a null or empty `from` or a null `to`).
  size_t ReplaceAll(const char* from, const char* to);
  // Upper-cases in place: byte by byte for ASCII text, else each UTF-16 unit of the wide form under
  // the current locale.
  Utf8String& ToUpper();
  // Remove from both ends the bytes found in `characters`, or white space (isspace).
  Utf8String& Trim(const char* characters);
  Utf8String& Trim();
  Utf8String& TrimEnd();
  // Removes Unicode white space (u_isspace) from both ends.
  Utf8String& TrimUtf8();
};

// Lower-cases in place, by the rule of Utf8String::ToUpper; returns the string.
Utf8String& ToLowerUtf8(Utf8String& text);

class WString : public std::basic_string<WChar> {
 public:
  using Base = std::basic_string<WChar>;
  using Base::Base;
  WString() = default;
  WString(const WChar* text) : Base(text != nullptr ? text : u"") {}
  WString(const Base& text) : Base(text) {}
  WString(Base&& text) noexcept : Base(std::move(text)) {}
  // 8-bit text read as UTF-8 (KovraneCharEncoding::Utf8, or isUtf8) or in the system code page.
  WString(const char* text, KovraneCharEncoding encoding);
  WString(const char* text, bool isUtf8);

  // Replace the contents by the wide form of UTF-8 text, of text in the system code page, or by a
  // copy of UTF-16 text; return the string.
  WString& AssignUtf8(const char* text);
  WString& AssignA(const char* text);
  WString& AssignUtf16(const char16_t* text);

  KovraneStatus Sprintf(const WChar* format, ...);
  KovraneStatus VSprintf(const WChar* format, va_list args);

  // Searches, by units. An empty text is contained; a null text counts as empty. The ...I forms
  // lower-case both sides unit by unit (towlower under the current locale).
  bool Contains(const WString& text) const;
  bool Contains(const WChar* text) const;
  bool ContainsI(const WString& text) const;
  bool ContainsI(const WChar* text) const;
  // Position of the first match ignoring case (an empty text is found at 0), or npos.
  size_t FindI(const WChar* text) const;
  // A null or empty prefix or suffix gives false.
  bool StartsWith(const WChar* prefix) const;
  bool StartsWithI(const WChar* prefix) const;
  bool EndsWith(const WChar* suffix) const;
  bool EndsWithI(const WChar* suffix) const;
  // Pad with `character` to `length` units at the front or the end; longer strings stay.
  WString& PadLeft(size_t length, WChar character);
  WString& PadRight(size_t length, WChar character);
  // As Utf8String::ReplaceAll.
  size_t ReplaceAll(const WChar* from, const WChar* to);
  // Replaces the first match of FindI(from) by `to`; false when there is none or either is null.
  bool ReplaceI(const WChar* from, const WChar* to);
  // Remove from both ends the units found in `characters`, or white space (iswspace).
  WString& Trim(const WChar* characters);
  WString& Trim();
};

// The UTF-8 form of wide text (a null text as empty; empty when the text cannot be converted)
// and the wide form of UTF-8 text (a null text as empty).
Utf8String ToUtf8(const WChar* text);
inline Utf8String ToUtf8(const std::u16string& text) { return ToUtf8(text.c_str()); }
WString Widen(const char* utf8);
inline WString Widen(const std::string& utf8) { return Widen(utf8.c_str()); }

// Text in the system code page.
class AString : public std::string {
 public:
  using std::string::string;
  AString() = default;
  AString(const char* text) : std::string(text != nullptr ? text : "") {}
  // The wide text converted to the system code page; empty when that fails.
  explicit AString(const WChar* text);
};

// A Utf8String built by formatting at construction; empty when the format is rejected.
class Utf8PrintfString : public Utf8String {
 public:
  explicit Utf8PrintfString(const char* format, ...);
  static Utf8PrintfString CreateFromVaList(const char* format, va_list args);

 private:
  Utf8PrintfString() = default;
};

// A WString built by formatting at construction; empty when the format is rejected.
class WPrintfString : public WString {
 public:
  explicit WPrintfString(const WChar* format, ...);
  WPrintfString(const WChar* format, va_list args);
};

namespace KovraneR0200 {
using ::AString;
using ::KovraneCharEncoding;
using ::LangCodePage;
using ::ToLowerUtf8;
using ::Utf8PrintfString;
using ::Utf8String;
using ::WPrintfString;
using ::WString;
}  // namespace KovraneR0200

KOVRANE_EXPORTS_END
