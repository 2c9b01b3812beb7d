/*
 * Fills the library's string types from text in other encodings and from printf-style formats.
 * Conversions go through KvStringUtilities, which writes into the string handed to it, and
 * formatting goes through KvFormatString. The Sprintf and VSprintf methods turn a negative count
 * into ERROR, while the printf-string constructors and CreateFromVaList drop the count and so
 * report no failure.
 */
#include <kovrane/base/strings.h>

#include <kovrane/base/printf.h>
#include <kovrane/base/string_utilities.h>

WString::WString(const char* text, KovraneCharEncoding encoding) {
  // Every encoding other than Utf8 takes the current-locale path.
  if (encoding == KovraneCharEncoding::Utf8)
    AssignUtf8(text);
  else
    AssignA(text);
}

WString::WString(const char* text, bool isUtf8)
    : WString(text, isUtf8 ? KovraneCharEncoding::Utf8 : KovraneCharEncoding::Locale) {}

Utf8String ToUtf8(const WChar* text) {
  Utf8String out;
  KvStringUtilities::WCharToUtf8(out, text);
  return out;
}

WString Widen(const char* utf8) {
  WString out;
  KvStringUtilities::Utf8ToWChar(out, utf8);
  return out;
}

WString& WString::AssignUtf8(const char* text) {
  KvStringUtilities::Utf8ToWChar(*this, text);
  return *this;
}

WString& WString::AssignA(const char* text) {
  KvStringUtilities::CurrentLocaleCharToWChar(*this, text);
  return *this;
}

WString& WString::AssignUtf16(const char16_t* text) {
  // A null pointer gives an empty string; assign would read through it.
  if (text == nullptr)
    clear();
  else
    assign(text);
  return *this;
}

AString::AString(const WChar* text) {
  // A constructor has no status to return, so a failed conversion shows up as an empty string,
  // with no partial text left behind.
  if (KvStringUtilities::WCharToCurrentLocaleChar(*this, text) != KovraneStatus::SUCCESS) clear();
}

namespace {

template <typename Str, typename Ch>
KovraneStatus VSprintfInto(Str& out, const Ch* format, va_list args) {
  const int n = KvFormatString(out, format, args);
  // The sign is tested first, because a negative n cast to size_t would become a huge length. A
  // string shorter than the reported count is an error too: n = 10 with a size of 7 returns ERROR.
  if (n < 0 || out.size() < static_cast<size_t>(n)) return KovraneStatus::ERROR;
  return KovraneStatus::SUCCESS;
}

}  // namespace

KovraneStatus Utf8String::Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = KvFormatString(*this, format, args);
  va_end(args);
  return n < 0 ? KovraneStatus::ERROR : KovraneStatus::SUCCESS;
}

// The caller keeps ownership of args: it calls va_end itself and should treat the list as used up
// afterwards.
KovraneStatus Utf8String::VSprintf(const char* format, va_list args) {
  return VSprintfInto(*this, format, args);
}

KovraneStatus WString::Sprintf(const WChar* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = KvFormatString(*this, format, args);
  va_end(args);
  return n < 0 ? KovraneStatus::ERROR : KovraneStatus::SUCCESS;
}

KovraneStatus WString::VSprintf(const WChar* format, va_list args) {
  return VSprintfInto(*this, format, args);
}

Utf8PrintfString::Utf8PrintfString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  KvFormatString(*this, format, args);
  va_end(args);
}

Utf8PrintfString Utf8PrintfString::CreateFromVaList(const char* format, va_list args) {
  Utf8PrintfString result;
  KvFormatString(result, format, args);
  return result;
}

WPrintfString::WPrintfString(const WChar* format, ...) {
  va_list args;
  va_start(args, format);
  KvFormatString(*this, format, args);
  va_end(args);
}

WPrintfString::WPrintfString(const WChar* format, va_list args) {
  KvFormatString(*this, format, args);
}
