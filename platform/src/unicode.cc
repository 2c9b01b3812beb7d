/*
 * Converts text between UTF-16 and UTF-8 through ICU and tests UTF-8 for well-formedness. Both
 * converters call ICU twice, first without a buffer to learn the length and then into a string of
 * that size. Ill-formed input does not fail a conversion: it is replaced by U+FFFD.
 */
#include <kovrane/platform/unicode.h>

#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace platform {

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  if (text.empty()) return out;
  UErrorCode err = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8WithSub(nullptr, 0, &length, reinterpret_cast<const UChar*>(text.data()),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  // With no buffer to write to, the sizing call reports an overflow whenever there is output, so
  // that code is the expected one here.
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return out;
  out.resize(static_cast<size_t>(length));
  // ICU functions return at once if the code passed in already holds a failure, so the overflow
  // must be cleared first.
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), length, &length, reinterpret_cast<const UChar*>(text.data()),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  // The text fills the buffer with no room for a null; ICU reports that as a warning, which
  // U_FAILURE does not count.
  if (U_FAILURE(err)) out.clear();
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  if (text.empty()) return out;
  UErrorCode err = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return out;
  out.resize(static_cast<size_t>(length));
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), length, &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) out.clear();
  return out;
}

bool IsValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT has moved i past the sequence and gives a negative c if it was ill-formed. Empty
    // text never enters the loop and is valid.
    if (c < 0) return false;
  }
  return true;
}

}  // namespace platform
