// The text type of the point-cloud library and its helpers.
//
// `String` is UTF-16 text passed by value. There is no separate null state: the text "__null__"
// (Strings::NULL_STRING) stands for the null string, and the codec writes it as the count -1.
#pragma once

#include <cstdint>
#include <string>

namespace halvorn_system_runtime {

using String = std::u16string;

class Strings {
 public:
  // The one marker text of the null string.
  static const String NULL_STRING;

  static String fromBoolean(bool value);
  static int length(const String& text);
  // The caller keeps the index within 0 and length - 1.
  static char16_t charAt(const String& text, int index);
  static bool equals(const String& a, const String& b);
  // Each code unit lower-cased as the "C" locale does: A to Z become a to z, the rest stays.
  static String toLowerCase(const String& text);
  static bool equalsIgnoreCase(const String& a, const String& b);
  static bool isNull(const String& text);
  static String appendChar(const String& text, char16_t unit);
  static String fromInt(int value);
  static String fromLong(int64_t value);
  static String fromUnsignedLong(uint64_t value);
  // printf "%f" under the current C locale.
  static String fromDouble(double value);
  // printf "%.<decimals>f"; a negative count means the default of six decimals.
  static String fromDoubleFixed(double value, int decimals);
  // 8-bit ASCII or UTF-8 text as a String (for literals built in code).
  static String fromUtf8(const std::string& text);
  // UTF-8 form of a String for output; unpaired surrogates become U+FFFD.
  static std::string toUtf8(const String& text);
};

}  // namespace halvorn_system_runtime
